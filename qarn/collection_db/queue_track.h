#pragma once

#include "qarn/module.h"
#include "util/ret_value.h"

#include <string>
#include <vector>

namespace qarn {

class qarn_cmd_interface;
class qarn_collection_db_interface;
class qarn_playback_interface;
class qarn_playback_plan_interface;
class qarn_session_interface;

// Tracks queued by hand (module "queue_track", id 38), from the state
// services and, through "queue_tracks" and "clear_queued_tracks", from the
// web interface and the push channel.
class qarn_queue_track_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_QUEUE_TRACK;
	using qarn_module_instance::qarn_module_instance;

	[[nodiscard]] virtual ret_t add_to_queue(const std::vector<std::string> &track_ids, bool first_as_immediate) = 0;
	[[nodiscard]] virtual ret_t clear_queue() = 0;
	[[nodiscard]] virtual ret_t set_queue(const std::vector<std::string> &track_ids, bool first_as_immediate) = 0;
};

// Hands every change to the playback plan while the plan is in charge
// (configuration "target_playback_plan_version" below 2, asked at every
// call), else to the local queue collection. Queuing to play at once also
// resumes paused playback. Keeps no state of its own.
class qarn_queue_track final : public qarn_queue_track_interface {
public:
	qarn_queue_track();

	ret_t qarn_init(qarn_application *app) override;

	ret_t add_to_queue(const std::vector<std::string> &track_ids, bool first_as_immediate) override;
	ret_t clear_queue() override;
	ret_t set_queue(const std::vector<std::string> &track_ids, bool first_as_immediate) override;

private:
	bool plan_in_charge() const;
	// Null: the application has no command table.
	void register_commands(qarn_cmd_interface *cmds);

	qarn_collection_db_interface *collection_db = nullptr;
	qarn_playback_interface *playback = nullptr;
	qarn_playback_plan_interface *playback_plan = nullptr;
	qarn_session_interface *session = nullptr;
};

extern const qarn_module_descriptor queue_track_module_descriptor;

} // namespace qarn
