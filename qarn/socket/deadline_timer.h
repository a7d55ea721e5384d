#pragma once

#include "qarn/socket/select_timer.h"
#include "util/ret_value.h"

#include <absl/functional/any_invocable.h>

namespace qarn {

// Receives success when the timer fires, FAIL_SHUTTING_DOWN when the timer
// dies with the handler still pending.
using timer_handler = absl::AnyInvocable<void(const ret_t &)>;

// Runs a handler once, on its loop's thread, at a point of the steady clock.
class qarn_deadline_timer final : public qarn_select_timer {
public:
	qarn_deadline_timer(qarn_select &loop, std::string name, qarn_ffl ffl);
	~qarn_deadline_timer() override;

	// Re-arming replaces the expiry and drops the earlier handler uncalled.
	void async_wait(time_t_clock::time_point expiry, timer_handler handler);
	void async_wait_after(duration_ns d, timer_handler handler);

	// Drops the pending handler uncalled.
	void cancel() override;
	json_ptr to_json() override;

	bool is_attached() const noexcept { return static_cast<bool>(handler_); }

private:
	void fire() override;

	timer_handler handler_;
};

std::shared_ptr<qarn_deadline_timer> make_deadline_timer(qarn_select &loop, std::string name,
							 qarn_ffl ffl);

} // namespace qarn
