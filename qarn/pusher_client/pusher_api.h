#pragma once

// Module "pusher_api" (id 34): one compact JSON document of the player's
// state for the back end (paused or playing, play mode, volume, progress,
// current and upcoming entries, what the zone plays from), its JSON view.
// Threads: get_json on the caller's thread (the application loop); the
// playback values are atomics. Locks: the timeline lock, tried briefly,
// held only while entries are copied; JSON is built after it is released.

#include "qarn/module.h"
#include "qarn/timeline/timeline_entry.h"
#include "util/clock.h"

#include <optional>
#include <string>
#include <vector>

namespace qarn {

class qarn_channel_store_interface;
class qarn_playback_interface;
class qarn_scheduler_interface;
class qarn_session_interface;
class qarn_soundzone_interface;
class qarn_timeline_interface;

class qarn_pusher_api_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_PUSHER_API;
	using qarn_module_instance::qarn_module_instance;
};

// The modules the document reads, found once at start-up; any may be null.
struct pusher_api_peers {
	qarn_playback_interface *playback = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_timeline_interface *timeline = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_channel_store_interface *channel_store = nullptr;
	qarn_scheduler_interface *scheduler = nullptr;
};

class qarn_pusher_api final : public qarn_pusher_api_interface {
public:
	// The playback thread holds the timeline lock for short steps only: a
	// longer wait means it is busy, and the document says what else it knows.
	static constexpr duration_ns TIMELINE_LOCK_TIMEOUT = 50 * NS_PER_MS;

	// What the document shows of one timeline entry, copied under the lock.
	struct entry_summary {
		uint32_t timeline_hash = 0;
		time_point_ns playback_start = 0;
		std::string track_id;
		std::string collection_id;
		std::string channel_id;
		qarn_channel_type channel_type = qarn_channel_type::NONE;

		static entry_summary of(const qarn_timeline_entry &entry);
	};
	struct current_and_upcoming {
		// The lock was obtained.
		bool available = false;
		std::optional<entry_summary> current;
		std::vector<entry_summary> upcoming;
	};

	qarn_pusher_api();

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	json_ptr get_json() override;

	current_and_upcoming get_current_and_upcoming();
	static json_ptr get_entry_json(const entry_summary &entry);
	json_ptr get_play_from_json();
	static json_ptr make_time_json(time_point_ns t);

	duration_ns timeline_lock_timeout = TIMELINE_LOCK_TIMEOUT;

private:
	pusher_api_peers peers_;
	qarn_application *app_ = nullptr;
};

extern const qarn_module_descriptor pusher_api_module_descriptor;

} // namespace qarn
