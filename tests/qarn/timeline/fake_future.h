#pragma once

// The scheduler as its users see it: a future the test fills,
// whether that future may stand in for the timeline, and the requests for a
// new one, each with its delay.

#include "qarn/timeline/scheduler_interface.h"

#include <atomic>
#include <vector>

namespace qarn::test {

class fake_future_provider final : public qarn_scheduler_interface {
public:
	fake_future_provider() : qarn_scheduler_interface(MODULE_SCHEDULER, "scheduler") {}

	std::string get_last_result_text() override { return {}; }
	int32_t get_num_rewinds() override { return 0; }
	channel_state get_channel_state_now() override { return channel_state::unknown; }
	std::string get_channel_id() override { return {}; }
	ret_t abort_and_reschedule(qarn_ffl) override { return {}; }
	bool is_schedulable(const qarn_track &) override { return true; }
	void set_schedule_step_delay(duration_ns) override {}
	void set_entry_decorator(std::unique_ptr<qarn_timeline_entry_decorator>) override {}
	qarn_timeline_entries &get_future() override { return future; }
	bool is_future_ready() override { return true; }
	bool is_future_applicable(int32_t) override { return applicable.load(); }
	ret_t request_new_future(qarn_ffl, double delay_seconds) override
	{
		requested_delays.push_back(delay_seconds);
		return {};
	}

	qarn_timeline_entries future{50, "future_timeline"};
	std::atomic<bool> applicable{true};
	std::vector<double> requested_delays;
};

inline ret_t make_fake_future_provider(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<fake_future_provider>();
	return {};
}

inline const qarn_module_descriptor fake_future_provider_descriptor{"scheduler", MODULE_SCHEDULER,
								    make_fake_future_provider};

} // namespace qarn::test
