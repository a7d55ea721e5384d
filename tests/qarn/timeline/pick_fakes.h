#pragma once

// The scheduler as the picks of a source ask it: the test says which tracks
// may be scheduled. The track database is the in-memory one.

#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline_entries.h"
#include "tests/qarn/track_db/memory_track_db.h"

#include <map>
#include <set>
#include <string>

namespace qarn::test {

class pick_scheduler final : public qarn_scheduler_interface {
public:
	pick_scheduler() : qarn_scheduler_interface(MODULE_SCHEDULER, "scheduler") {}
	std::string get_last_result_text() override { return {}; }
	int32_t get_num_rewinds() override { return 0; }
	channel_state get_channel_state_now() override { return channel_state::unknown; }
	std::string get_channel_id() override { return {}; }
	ret_t abort_and_reschedule(qarn_ffl) override { return {}; }
	bool is_schedulable(const qarn_track &track) override { return !blocked.contains(std::string(track.id.view())); }
	void set_schedule_step_delay(duration_ns) override {}
	void set_entry_decorator(std::unique_ptr<qarn_timeline_entry_decorator>) override {}
	qarn_timeline_entries &get_future() override { return future; }
	bool is_future_ready() override { return true; }
	bool is_future_applicable(int32_t) override { return false; }
	ret_t request_new_future(qarn_ffl, double) override
	{
		++reschedules;
		return {};
	}

	std::set<std::string> blocked;
	int reschedules = 0;
	qarn_timeline_entries future{0, "future_timeline"};
};

} // namespace qarn::test
