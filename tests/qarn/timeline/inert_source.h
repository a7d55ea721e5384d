#pragma once

// A source that answers "nothing" to every question the scheduler asks it.
// The picks every source shares read only its id, name, type and modules,
// so the tests and benchmarks of those picks hand them one of these.

#include "qarn/app.h"
#include "qarn/timeline/schedulable_source.h"
#include "qarn/timeline/scheduling_session.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline_entry.h"
#include "qarn/track_db/track_db_interface.h"

#include <string>
#include <utility>

namespace qarn::test {

class inert_source final : public qarn_schedulable_source {
public:
	// The application's track database and scheduler, as a module would hand
	// them over.
	inert_source(qarn_application *app, qarn_source_type type, std::string id, std::string name)
		: qarn_schedulable_source(peers_of(app), type), id_(std::move(id)), name_(std::move(name))
	{
	}

	const std::string &get_id() const override { return id_; }
	std::string get_name() const override { return name_; }
	bool has_ondemand() const override { return false; }
	void clear_ondemand() override {}
	qarn_play_context *get_play_context_for_rewind(const qarn_rewind_context &) override { return nullptr; }
	ret_t get_track_to_prefetch(const std::string &, qarn_prefetch_entry *, int32_t *, play_mode_setting,
				    time_point_ns) override
	{
		return {};
	}
	qarn_track_choice calculate_track_to_play_at(qarn_scheduling_session &, time_point_ns, int32_t,
						     play_mode_setting, int64_t, qarn_timeline_entry &) override
	{
		return {};
	}
	ret_t prepare_schedule() override { return {}; }

private:
	static schedulable_source_peers peers_of(qarn_application *app)
	{
		if (app == nullptr)
			return {};
		return {app, app->find<qarn_track_db_interface>(), app->find<qarn_scheduler_interface>()};
	}

	std::string id_;
	std::string name_;
};

} // namespace qarn::test
