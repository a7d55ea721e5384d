#pragma once

// Whether the player considers itself online: a hysteresis filter over the
// outcomes of back-end requests, so that one failed request does not take the
// player offline and one lucky request does not bring it back.

#include "util/clock.h"
#include "util/ffl.h"
#include "util/json_ptr.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>

namespace qarn {

enum class online_state : int32_t {
	offline = 0,
	online = 1,
};

// "online" for online, "offline" for every other value.
std::string_view online_state_to_string(online_state state) noexcept;
json_ptr online_state_to_json(online_state state);
std::ostream &operator<<(std::ostream &out, online_state state);

class online_estimator {
public:
	// The time threshold is in nanoseconds.
	online_estimator(duration_ns time_threshold, int32_t repeat_threshold, online_state initial);

	// Feeds one observation. Returns the estimate when it changed, and at the
	// very first report; nothing otherwise.
	std::optional<online_state> report_status(online_state status, time_point_ns time,
						  qarn_ffl place);

	// Forces the estimate; returns it.
	online_state change_online_state(online_state state, time_point_ns time, qarn_ffl place);

	online_state get_state() const;

	// The thresholds may change at any time; the state and its history stay.
	void set_time_threshold(duration_ns time_threshold);
	void set_repeat_threshold(int32_t repeat_threshold);

private:
	// Both under mutex_.
	bool should_change_according_to_time(time_point_ns time, online_state status);
	bool should_change_according_to_repeats() const;

	online_state state_;
	mutable std::mutex mutex_;
	duration_ns time_threshold_;
	int32_t repeat_threshold_;
	// Reports since the reported state last flipped, not counting the first.
	int32_t run_count_ = 0;
	std::map<online_state, time_point_ns> last_report_time_;
	bool first_report_done_ = false;
};

} // namespace qarn
