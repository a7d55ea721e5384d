#include "qarn/socket/deadline_timer.h"

#include "qarn/log/log.h"
#include "util/panic.h"
#include "util/time.h"

#include <fmt/printf.h>

namespace qarn {

qarn_deadline_timer::qarn_deadline_timer(qarn_select &loop_, std::string name_, qarn_ffl ffl_)
	: qarn_select_timer(loop_, std::move(name_), ffl_)
{
}

qarn_deadline_timer::~qarn_deadline_timer()
{
	if (!handler_)
		return;
	timer_handler handler = std::move(handler_);
	handler_ = nullptr;
	handler(QARN_RET(FAIL_SHUTTING_DOWN, ""));
}

std::shared_ptr<qarn_deadline_timer> make_deadline_timer(qarn_select &loop, std::string name,
							 qarn_ffl ffl)
{
	return std::make_shared<qarn_deadline_timer>(loop, std::move(name), ffl);
}

void qarn_deadline_timer::async_wait(time_t_clock::time_point at, timer_handler handler)
{
	if (at.time_since_epoch().count() <= 0)
		qarn_panic(QARN_FFL, "unspecified expire time when calling qarn_deadline_timer::async_wait");
	if (!handler)
		qarn_panic(QARN_FFL, "unspecified handler calling qarn_deadline_timer::async_wait");
	const time_t_clock::time_point now = time_t_clock::now();
	expiry = at;
	// A handler still pending goes back into the argument and dies with it.
	std::swap(handler_, handler);
	const duration_ns remaining = (at - now).count();
	start_wait(at);
	QARN_LOG_KEYED(QARN_LOG_KEYED_SITE_BOUND(LOG_KEYS), log_key(), QARN_FFL, LOG_SELECT, log_severity::INFO)
		.append_string(fmt::sprintf("Will fire '%s (%s)' timer in: %s", name, ffl.to_string(),
					    format_duration_seconds(remaining)));
}

void qarn_deadline_timer::async_wait_after(duration_ns d, timer_handler handler)
{
	async_wait(time_t_clock::after(d), std::move(handler));
}

void qarn_deadline_timer::cancel()
{
	if (!handler_)
		return;
	log_timer("Timer '%s (%s)' was canceled");
	handler_ = nullptr;
	stop_wait();
}

json_ptr qarn_deadline_timer::to_json()
{
	return base_json(is_attached());
}

void qarn_deadline_timer::fire()
{
	if (!handler_)
		return;
	timer_handler handler = std::move(handler_);
	handler_ = nullptr;
	log_timer("Timer '%s (%s)' is fired");
	handler(ret_t{});
}

} // namespace qarn
