#include "qarn/socket/select_timer.h"

#include "qarn/log/log.h"
#include "qarn/socket/select.h"
#include "util/panic.h"
#include "util/time.h"

#include <asio/basic_waitable_timer.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <fmt/printf.h>
#include <json-c/json_object.h>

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
	constexpr time_t_clock::duration one_second{NS_PER_SEC};
	constexpr time_t_clock::duration poll_step{10 * NS_PER_MS};
	if (d > one_second)
		return d - one_second;
	if (d > time_t_clock::duration::zero())
		return poll_step;
	return time_t_clock::duration::zero();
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

struct qarn_select_timer::wait_state {
	explicit wait_state(asio::io_context &io_context) : timer(io_context) {}

	asio::basic_waitable_timer<time_t_clock, time_t_wait_traits> timer;
};

qarn_select_timer::qarn_select_timer(qarn_select &loop_, std::string name_, qarn_ffl ffl_)
	: name(std::move(name_)), ffl(ffl_), loop(&loop_),
	  wait_(std::make_unique<wait_state>(loop_.get_io_context()))
{
}

qarn_select_timer::~qarn_select_timer()
{
	detach();
	// Only reached with a wait pending while the loop's io_context is being
	// torn down; its operations are destroyed there without running.
	wait_->timer.cancel();
}

void qarn_select_timer::start_wait(duration_ns d)
{
	// Fails with bad_weak_ptr for a timer that no shared pointer owns.
	std::shared_ptr<qarn_select_timer> self = shared_from_this();
	arm_stamp_ = ++arm_count_;
	// Setting the expiry also aborts a wait that is still pending.
	wait_->timer.expires_at(time_t_clock::after(d));
	attach();
	wait_->timer.async_wait([self = std::move(self), stamp = arm_stamp_](const std::error_code &error) {
		self->on_wait_done(stamp, error);
	});
}

void qarn_select_timer::stop_wait()
{
	arm_stamp_ = 0;
	wait_->timer.cancel();
	detach();
}

void qarn_select_timer::on_wait_done(uint64_t stamp, const std::error_code &error)
{
	if (stamp != arm_stamp_) {
		QARN_LOG(LOG_SELECT, log_severity::INFO)
			.append_cstr("The qarn_select_timer is triggered with a canceled callback");
		return;
	}
	detach();
	if (error == asio::error::operation_aborted)
		return;
	if (error)
		qarn_panic(QARN_FFL, fmt::sprintf("error handler: %s %s (%d)", name, error.message(),
						  error.value()));
	fire();
}

void qarn_select_timer::log_timer(const char *format) const
{
	QARN_LOG(LOG_SELECT, log_severity::INFO)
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
