#pragma once

#include "qarn/socket/deadline_timer.h"

namespace qarn {

// Runs a handler again and again on its loop's thread, each time one
// interval after the previous run returned; lateness is not made up.
class qarn_interval_timer final : public qarn_select_timer {
public:
	static std::shared_ptr<qarn_interval_timer> create(qarn_select &loop, std::string name,
							   qarn_ffl ffl);

	qarn_interval_timer(qarn_select &loop, std::string name, qarn_ffl ffl);
	~qarn_interval_timer() override;

	// Keeps the interval it already has: with 0 the timer fires once.
	void async_wait(time_t_clock::time_point expiry, timer_handler handler);
	void async_wait_interval(duration_ns interval, timer_handler handler);

	// Drops the pending handler uncalled and stops the repetition, also
	// when called from the handler itself.
	void cancel() override;
	json_ptr to_json() override;

	bool is_attached() const noexcept { return static_cast<bool>(handler_); }
	duration_ns get_interval() const noexcept { return interval_; }

private:
	void fire() override;

	timer_handler handler_;
	duration_ns interval_ = 0;
};

} // namespace qarn
