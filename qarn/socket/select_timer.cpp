#include "qarn/socket/select_timer.h"

#include "qarn/log/log.h"
#include "qarn/socket/select.h"
#include "util/clock_advance.h"
#include "util/panic.h"
#include "util/time.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

#include <algorithm>
#include <limits>

namespace qarn {

time_t_clock::time_point time_t_clock::after(duration_ns d) noexcept
{
	int64_t at;
	if (__builtin_add_overflow(steady_now(), d, &at))
		at = d > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
	return time_point(duration(at));
}

time_t_clock::duration time_t_wait_traits::to_wait_duration(const time_t_clock::duration &d)
{
	return std::max(d, time_t_clock::duration::zero());
}

time_t_clock::duration time_t_wait_traits::to_wait_duration(const time_t_clock::time_point &t)
{
	const int64_t now = time_t_clock::now().time_since_epoch().count();
	int64_t remaining;
	if (__builtin_sub_overflow(t.time_since_epoch().count(), now, &remaining))
		remaining = t.time_since_epoch().count() > 0 ? std::numeric_limits<int64_t>::max()
							     : std::numeric_limits<int64_t>::min();
	return to_wait_duration(time_t_clock::duration(remaining));
}

qarn_select_timer::qarn_select_timer(qarn_select &loop_, std::string name_, qarn_ffl ffl_)
	: name(std::move(name_)), ffl(ffl_), loop(&loop_)
{
}

qarn_select_timer::~qarn_select_timer()
{
	// Only reached unarmed, or with the loop's queue being torn down: the
	// queue holds an armed timer.
	detach();
}

time_point_ns qarn_select_timer::pending_expiry() const noexcept
{
	return armed_ ? armed_at_ : std::numeric_limits<time_point_ns>::max();
}

void qarn_select_timer::start_wait(time_t_clock::time_point at)
{
	// Fails with bad_weak_ptr for a timer that no shared pointer owns.
	std::shared_ptr<qarn_select_timer> self = shared_from_this();
	if (armed_)
		loop->unqueue_timer(*this);
	armed_at_ = at.time_since_epoch().count();
	armed_ = loop->queue_timer(std::move(self), armed_at_);
	if (armed_)
		attach();
}

void qarn_select_timer::stop_wait()
{
	if (armed_)
		loop->unqueue_timer(*this);
	armed_ = false;
	detach();
}

void qarn_select_timer::expired()
{
	// Under held clocks the host waits for the handler, and for the timer
	// it may arm again, before it moves them on.
	const held_clock_work work;
	armed_ = false;
	detach();
	fire();
}

void qarn_select_timer::log_timer(const char *format) const
{
	QARN_LOG_KEYED(QARN_LOG_KEYED_SITE_BOUND(LOG_KEYS), log_key(), QARN_FFL, LOG_SELECT, log_severity::INFO)
		.append_string(fmt::sprintf(format, name, ffl.to_string()));
}

json_ptr qarn_select_timer::base_json(bool attached) const
{
	json_ptr obj{json_object_new_object()};
	json_object_object_add(obj.get(), "name", json_object_new_string(name.c_str()));
	json_object_object_add(obj.get(), "ffl", json_object_new_string(ffl.to_string().c_str()));
	json_object_object_add(obj.get(), "is_attached", json_object_new_boolean(attached));
	const duration_ns remaining = (expiry - time_t_clock::now()).count();
	json_object_object_add(obj.get(), "expiry_time",
			       json_object_new_string(format_duration_seconds(remaining).c_str()));
	return obj;
}

void qarn_select_timer::attach()
{
	loop->add_timer(this);
}

void qarn_select_timer::detach()
{
	loop->remove_timer(this);
}

} // namespace qarn
