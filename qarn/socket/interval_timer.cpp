#include "qarn/socket/interval_timer.h"

#include "qarn/log/log.h"
#include "util/clock_advance.h"
#include "util/panic.h"
#include "util/time.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

namespace qarn {

std::shared_ptr<qarn_interval_timer> qarn_interval_timer::create(qarn_select &loop, std::string name,
								 qarn_ffl ffl)
{
	return std::make_shared<qarn_interval_timer>(loop, std::move(name), ffl);
}

qarn_interval_timer::qarn_interval_timer(qarn_select &loop_, std::string name_, qarn_ffl ffl_)
	: qarn_select_timer(loop_, std::move(name_), ffl_)
{
}

qarn_interval_timer::~qarn_interval_timer()
{
	if (!handler_)
		return;
	timer_handler handler = std::move(handler_);
	handler_ = nullptr;
	handler(QARN_RET(FAIL_SHUTTING_DOWN, ""));
}

void qarn_interval_timer::async_wait(time_t_clock::time_point at, timer_handler handler)
{
	if (at.time_since_epoch().count() <= 0)
		qarn_panic(QARN_FFL, "unspecified expire time when calling qarn_interval_timer::async_wait");
	if (!handler)
		qarn_panic(QARN_FFL, "unspecified handler calling qarn_interval_timer::async_wait");
	const time_t_clock::time_point now = time_t_clock::now();
	expiry = at;
	std::swap(handler_, handler);
	const duration_ns remaining = (at - now).count();
	start_wait(at);
	QARN_LOG(LOG_SELECT, log_severity::INFO)
		.append_string(fmt::sprintf("Will fire '%s (%s)' timer in: %s", name, ffl.to_string(),
					    format_duration_seconds(remaining)));
}

void qarn_interval_timer::async_wait_interval(duration_ns interval, timer_handler handler)
{
	interval_ = interval;
	async_wait(time_t_clock::after(interval), std::move(handler));
}

void qarn_interval_timer::cancel()
{
	if (handler_) {
		log_timer("Timer '%s (%s)' was canceled");
		handler_ = nullptr;
		stop_wait();
	}
	interval_ = 0;
}

json_ptr qarn_interval_timer::to_json()
{
	json_ptr obj = base_json(is_attached());
	json_object_object_add(obj.get(), "interval",
			       json_object_new_string(format_duration_seconds(interval_).c_str()));
	return obj;
}

void qarn_interval_timer::fire()
{
	if (!handler_)
		return;
	timer_handler handler = std::move(handler_);
	handler_ = nullptr;
	log_timer("Timer '%s (%s)' is fired");
	handler(ret_t{});
	// The period counts from the end of the handler; a handler that
	// cancelled the timer has set the interval to 0. Held clocks stand still
	// through the handler, so the period from its expiry is the same one,
	// and a host moving them on while the handler ends cannot make a
	// period slip.
	if (interval_ == 0)
		return;
	log_timer("Timer '%s (%s)' will be rescheduled");
	async_wait(clocks_held() ? expiry + time_t_clock::duration(interval_) : time_t_clock::after(interval_),
		   std::move(handler));
}

} // namespace qarn
