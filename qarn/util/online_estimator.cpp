/*
 * Keeps an online/offline estimate that follows reported outcomes only after enough time or enough
 * repeats. report_status records each observation, then flips the estimate if either threshold is
 * met; change_online_state overrides it and restarts the count. Both feed the same per-state
 * report times and run counter, guarded by one mutex that the public methods take and the private
 * tests expect to be held already.
 */
#include "qarn/util/online_estimator.h"

#include "qarn/log/log.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

namespace qarn {
namespace {

online_state opposite(online_state state) noexcept
{
	return state == online_state::online ? online_state::offline : online_state::online;
}

const char *true_false(bool value) noexcept
{
	return value ? "true" : "false";
}

} // namespace

std::string_view online_state_to_string(online_state state) noexcept
{
	return state == online_state::online ? "online" : "offline";
}

json_ptr online_state_to_json(online_state state)
{
	const std::string_view text = online_state_to_string(state);
	// The length is passed along because a string_view promises no terminator.
	return json_ptr{json_object_new_string_len(text.data(), int(text.size()))};
}

std::ostream &operator<<(std::ostream &out, online_state state)
{
	return out << online_state_to_string(state);
}

online_estimator::online_estimator(duration_ns time_threshold, int32_t repeat_threshold,
				   online_state initial)
	: state_(initial), time_threshold_(time_threshold), repeat_threshold_(repeat_threshold),
	  last_report_time_{{initial, 0}}
{
}

std::optional<online_state> online_estimator::report_status(online_state status,
							     time_point_ns time, qarn_ffl place)
{
	const std::lock_guard lock{mutex_};

	const time_point_ns last_same = last_report_time_[status];
	const time_point_ns last_other = last_report_time_[opposite(status)];
	// The run goes on while the reported state is also the one seen last. After online at 100,
	// offline reports at 200, 300 and 400 give counts 0, 1 and 2, so a repeat threshold of 2 flips
	// on the third. A state never reported reads as time 0.
	if (last_same >= last_other) {
		if (run_count_ < INT32_MAX)
			++run_count_;
	} else
		run_count_ = 0;
	// Stored only after the comparison above, which needs the previous time of this state.
	last_report_time_[status] = time;

	if (status != state_ &&
	    (should_change_according_to_time(time, status) || should_change_according_to_repeats())) {
		state_ = status;
		first_report_done_ = true;
		return state_;
	}

	// Reached when the first report leaves the estimate as it is; the caller still learns the
	// starting state.
	if (!first_report_done_) {
		first_report_done_ = true;
		return state_;
	}

	QARN_LOG(LOG_ONLINE, log_severity::INFO)
		.append_string(fmt::sprintf("report_status status:%s triggered from ffl:%s",
					    status == online_state::online ? "succeeded" : "failed",
					    place.to_string()));
	return std::nullopt;
}

online_state online_estimator::change_online_state(online_state state, time_point_ns time,
						   qarn_ffl place)
{
	const std::lock_guard lock{mutex_};

	QARN_LOG(LOG_ONLINE, log_severity::INFO)
		.append_string(fmt::sprintf(
			"change_online_state from online:%s to online:%s triggered from ffl:%s",
			true_false(state_ == online_state::online),
			true_false(state == online_state::online), place.to_string()));
	state_ = state;
	// Counts as a report of the forced state, so the time threshold for leaving it runs from here.
	last_report_time_[state] = time;
	run_count_ = 0;
	return state_;
}

online_state online_estimator::get_state() const
{
	const std::lock_guard lock{mutex_};
	return state_;
}

void online_estimator::set_time_threshold(duration_ns time_threshold)
{
	// Nothing is re-evaluated now; the new threshold first matters at the next report.
	const std::lock_guard lock{mutex_};
	time_threshold_ = time_threshold;
}

void online_estimator::set_repeat_threshold(int32_t repeat_threshold)
{
	const std::lock_guard lock{mutex_};
	repeat_threshold_ = repeat_threshold;
}

bool online_estimator::should_change_according_to_time(time_point_ns time, online_state status)
{
	// The time since the current estimate was last confirmed; saturated, as
	// times from a confused clock must not overflow.
	duration_ns since_other;
	// Subtraction overflows only when the signs differ, so the sign of time tells which end to
	// saturate to.
	if (__builtin_sub_overflow(time, last_report_time_[opposite(status)], &since_other))
		since_other = time < 0 ? INT64_MIN : INT64_MAX;
	// Reaching the threshold exactly is enough: with 10 s and a last confirmation at 100 s, a
	// report at 109 s fails and one at 110 s passes.
	if (since_other < time_threshold_)
		return false;
	QARN_LOG(LOG_ONLINE, log_severity::INFO).append_cstr("Should change according to time");
	return true;
}

bool online_estimator::should_change_according_to_repeats() const
{
	if (run_count_ < repeat_threshold_)
		return false;
	QARN_LOG(LOG_ONLINE, log_severity::INFO).append_cstr("Should change according to repeats");
	return true;
}

} // namespace qarn
