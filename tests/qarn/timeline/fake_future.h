#pragma once

// The sources of the future as their users see them: a future the test
// fills, whether that future may stand in for the timeline, and the requests
// for a new one, each with its delay. fake_future_provider is the scheduler
// module; fake_playback_plan the playback plan module, with the playback
// session it reports.

#include "qarn/interfaces/playback_plan_interface.h"
#include "qarn/timeline/scheduler_interface.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace qarn::test {

template <typename Base> class future_fake : public Base {
public:
	using Base::Base;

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

class fake_future_provider final : public future_fake<qarn_scheduler_interface> {
public:
	fake_future_provider() : future_fake(MODULE_SCHEDULER, "scheduler") {}

	std::string get_last_result_text() override { return {}; }
	int32_t get_num_rewinds() override { return 0; }
	channel_state get_channel_state_now() override { return channel_state::unknown; }
	std::string get_channel_id() override { return {}; }
	ret_t abort_and_reschedule(qarn_ffl) override { return {}; }
	bool is_schedulable(const qarn_track &) override { return true; }
	void set_schedule_step_delay(duration_ns) override {}
};

inline ret_t make_fake_future_provider(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<fake_future_provider>();
	return {};
}

inline const qarn_module_descriptor fake_future_provider_descriptor{"scheduler", MODULE_SCHEDULER,
								    make_fake_future_provider};

class fake_playback_plan final : public qarn_module_instance, public qarn_playback_plan_interface {
public:
	fake_playback_plan() : qarn_module_instance(MODULE_PLAYBACK_PLAN, "playback_plan") {}

	ret_t queue_tracks(const std::vector<std::string> &, bool) override { return {}; }
	ret_t clear_queue() override { return {}; }
	ret_t set_queue(const std::vector<std::string> &, bool) override { return {}; }
	qarn_future_provider &get_future_provider() noexcept override { return provider; }
	std::optional<std::string> get_playback_session_id() const override { return session_id; }
	std::optional<std::vector<play_mode_setting>> get_available_play_modes() override { return offered; }

	future_fake<qarn_future_provider> provider;
	// The play modes the session offers, when it offers any.
	std::optional<std::vector<play_mode_setting>> offered;
	// Set before the application starts; read on the application thread.
	std::optional<std::string> session_id;
};

inline ret_t make_fake_playback_plan(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<fake_playback_plan>();
	return {};
}

inline const qarn_module_descriptor fake_playback_plan_descriptor{"playback_plan", MODULE_PLAYBACK_PLAN,
								  make_fake_playback_plan};

} // namespace qarn::test
