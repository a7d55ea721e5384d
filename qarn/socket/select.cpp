#include "qarn/socket/select.h"

#include "qarn/log/log.h"
#include "qarn/socket/diskio.h"
#include "qarn/socket/select_timer.h"
#include "qarn/socket/ssl_context.h"
#include "util/clock_advance.h"
#include "util/panic.h"

#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <fmt/printf.h>
#include <json-c/json_object.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <limits>
#include <thread>
#include <utility>

namespace qarn {

struct qarn_select::impl final : clock_move_listener {
	explicit impl(qarn_select &owner) : loop(owner) {}

	qarn_select &loop;
	std::atomic<std::thread::id> thread{};
	asio::io_context io_context;
	asio::executor_work_guard<asio::io_context::executor_type> work{io_context.get_executor()};
	std::unique_ptr<qarn_ssl_context> ssl;
	std::unique_ptr<qarn_diskio_interface> diskio;
	std::multimap<time_point_ns, std::shared_ptr<qarn_select_timer>> timers;
	bool tearing_down = false;
	// Jobs run one after the other while a timer may be due.
	int32_t jobs_since_timer = 0;
	// The earliest expiry in timers, for the thread that moves held clocks.
	std::atomic<time_point_ns> next_due{std::numeric_limits<time_point_ns>::max()};
	std::atomic<bool> wake_posted{false};

	// Held clocks that reach a timer's expiry wake the loop with a job that
	// fires every timer due, counted as held work until they have all run:
	// the clocks move on only after them. A loop with nothing due is left
	// asleep.
	void on_clocks_moved() override
	{
		if (steady_now() < next_due.load() || wake_posted.exchange(true))
			return;
		asio::post(io_context, [this, work = held_clock_work{}] {
			wake_posted.store(false);
			while (loop.fire_due_timer()) {
			}
		});
	}
};

// The operation queued on the io_context. When the io_context is destroyed
// with it still queued, the job is destroyed unrun and the count stays.
struct qarn_select::posted_job {
	qarn_select *loop;
	select_job job;
	qarn_ffl ffl;
	// Under held clocks the host waits for the job before it moves them on.
	held_clock_work work{};

	void operator()()
	{
		job();
		loop->runnable_count_.fetch_sub(1);
	}
};

namespace {

[[nodiscard]] ret_t make_disposed_ret(qarn_ffl ffl)
{
	return qarn_make_ret(FAIL_SHUTTING_DOWN, ffl, "the qarn_select has been disposed");
}

} // namespace

qarn_select::qarn_select() : impl_(std::make_unique<impl>(*this))
{
	QARN_LOG(LOG_CORVO, log_severity::DEBUG)
		.append_string(fmt::sprintf("qarn_select:%p construct.", static_cast<void *>(this)));
}

qarn_select::~qarn_select()
{
	// The thread keeps its role past the dispose: an application's calls
	// after its shutdown still come from its thread.
	if (is_executing_thread())
		leave_thread_role(role_);
	QARN_LOG(LOG_CORVO, log_severity::DEBUG)
		.append_string(fmt::sprintf("qarn_select:%p destruct.", static_cast<void *>(this)));
	if (state_.load() == RUNNING) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("qarn_select:%p should not be running before destructed",
						    static_cast<void *>(this)));
	}
	remove_clock_move_listener(impl_.get());
	impl_->work.reset();
	// A worker that was never disposed stops the program here.
	impl_->diskio.reset();
	impl_->ssl.reset();
	// Timers still armed die with the queue; what their handlers do then
	// arms nothing.
	impl_->tearing_down = true;
	{
		auto doomed = std::move(impl_->timers);
		impl_->timers.clear();
	}
	// Destroys what is still queued without running it; timers that die with
	// their pending waits still find the registry.
	impl_.reset();
	timers_.clear();
	sockets_.clear();
}

void qarn_select::add_socket(std::shared_ptr<qarn_select_poll_interface> socket)
{
	sockets_.insert(std::move(socket));
}

void qarn_select::remove_socket(qarn_select_poll_interface *socket)
{
	// A non-owning key: the set compares and hashes by address.
	sockets_.erase(std::shared_ptr<qarn_select_poll_interface>(std::shared_ptr<void>(), socket));
}

void qarn_select::add_timer(qarn_select_timer *timer)
{
	timers_.insert(timer);
}

void qarn_select::remove_timer(qarn_select_timer *timer)
{
	timers_.erase(timer);
}

bool qarn_select::queue_timer(std::shared_ptr<qarn_select_timer> timer, time_point_ns at)
{
	if (impl_->tearing_down)
		return false;
	impl_->timers.emplace(at, std::move(timer));
	publish_next_due();
	return true;
}

void qarn_select::unqueue_timer(qarn_select_timer &timer)
{
	const auto [first, last] = impl_->timers.equal_range(timer.pending_expiry());
	for (auto it = first; it != last; ++it) {
		if (it->second.get() != &timer)
			continue;
		std::shared_ptr<qarn_select_timer> held = std::move(it->second);
		impl_->timers.erase(it);
		publish_next_due();
		if (!impl_->tearing_down)
			asio::post(impl_->io_context, [held = std::move(held)] {});
		return;
	}
}

bool qarn_select::timer_due() const
{
	const auto &timers = impl_->timers;
	return !timers.empty() && timers.begin()->first <= steady_now();
}

bool qarn_select::fire_due_timer()
{
	if (!timer_due())
		return false;
	auto &timers = impl_->timers;
	const std::shared_ptr<qarn_select_timer> timer = std::move(timers.begin()->second);
	timers.erase(timers.begin());
	publish_next_due();
	timer->expired();
	return true;
}

duration_ns qarn_select::until_next_timer(duration_ns limit) const
{
	if (impl_->timers.empty())
		return limit;
	const time_t_clock::time_point at{time_t_clock::duration(impl_->timers.begin()->first)};
	return std::min(limit, time_t_wait_traits::to_wait_duration(at).count());
}

void qarn_select::publish_next_due() noexcept
{
	impl_->next_due.store(impl_->timers.empty() ? std::numeric_limits<time_point_ns>::max()
						     : impl_->timers.begin()->first);
}

void qarn_select::init(thread_role role)
{
	if (is_executing_thread())
		leave_thread_role(role_);
	impl_->thread.store(std::this_thread::get_id());
	role_ = role;
	enter_thread_role(role_);
	state_.store(RUNNING);
	if (!impl_->diskio)
		impl_->diskio = std::make_unique<qarn_diskio>(*this);
	remove_clock_move_listener(impl_.get());
	add_clock_move_listener(impl_.get());
}

ret_t qarn_select::run_for(const duration_ns &d)
{
	// No time given, nothing runs.
	if (d <= 0)
		return {};
	// Jobs already posted go ahead of a timer that is due, as they go ahead
	// of a reactor's look at its timers; a steady stream of them still lets
	// a due timer fire after JOBS_BEFORE_TIMER of them.
	if (timer_due()) {
		if (impl_->jobs_since_timer < JOBS_BEFORE_TIMER && impl_->io_context.poll_one() > 0) {
			++impl_->jobs_since_timer;
			return {};
		}
		impl_->jobs_since_timer = 0;
		(void)fire_due_timer();
		return {};
	}
	impl_->jobs_since_timer = 0;
	if (impl_->io_context.run_one_for(std::chrono::nanoseconds(until_next_timer(d))) > 0)
		return {};
	// A wait that ended at a timer's expiry fires it in the same pass: a
	// tick costs the loop one wait, not a wait and then a look for jobs.
	(void)fire_due_timer();
	return {};
}

void qarn_select::poll()
{
	for (;;) {
		const bool ran = impl_->io_context.poll() > 0;
		if (!fire_due_timer() && !ran)
			return;
	}
}

ret_t qarn_select::post(select_job job, qarn_ffl ffl)
{
	if (state_.load() == DISPOSED)
		return make_disposed_ret(QARN_FFL);
	runnable_count_.fetch_add(1);
	asio::post(impl_->io_context, posted_job{this, std::move(job), ffl});
	return {};
}

ret_t qarn_select::dispatch(select_job job, qarn_ffl ffl)
{
	if (state_.load() == DISPOSED) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("Dispatch job after disposed at %s", ffl.to_string()));
		return make_disposed_ret(QARN_FFL);
	}
	runnable_count_.fetch_add(1);
	asio::dispatch(impl_->io_context, posted_job{this, std::move(job), ffl});
	return {};
}

void qarn_select::dispose()
{
	if (state_.load() != RUNNING)
		return;
	remove_clock_move_listener(impl_.get());
	QARN_LOG(LOG_CORVO, log_severity::DEBUG)
		.append_string(fmt::sprintf("qarn_select:%p start disposing.", static_cast<void *>(this)));
	if (impl_->ssl) {
		QARN_LOG(LOG_SELECT, log_severity::DEBUG).append_cstr("Disposing ssl");
		impl_->ssl.reset();
	}
	if (impl_->diskio) {
		QARN_LOG(LOG_SELECT, log_severity::DEBUG).append_cstr("Disposing diskio");
		// Work still queued runs now and posts its results here.
		impl_->diskio->dispose_and_wait();
		impl_->diskio.reset();
	}
	impl_->work.reset();
	QARN_LOG(LOG_CORVO, log_severity::DEBUG)
		.append_string(fmt::sprintf("qarn_select:%p end disposing.", static_cast<void *>(this)));
	state_.store(DISPOSED);
}

bool qarn_select::is_executing_thread() const noexcept
{
	return impl_->thread.load() == std::this_thread::get_id();
}

bool qarn_select::is_empty() const
{
	return sockets_.empty() && timers_.empty() && runnable_count_.load() == 0 &&
	       (!impl_->diskio || impl_->diskio->is_idle());
}

json_ptr qarn_select::to_json() const
{
	json_ptr obj{json_object_new_object()};
	json_object_object_add(obj.get(), "runnable_count", json_object_new_int64(runnable_count_.load()));
	json_object_object_add(obj.get(), "socket_count",
			       json_object_new_int64(static_cast<int64_t>(sockets_.size())));
	json_object *socket_list = json_object_new_array();
	for (const auto &socket : sockets_)
		json_object_array_add(socket_list, socket->to_json().release());
	json_object_object_add(obj.get(), "sockets", socket_list);
	json_object_object_add(obj.get(), "timer_count",
			       json_object_new_int64(static_cast<int64_t>(timers_.size())));
	json_object *timer_list = json_object_new_array();
	for (qarn_select_timer *timer : timers_)
		json_object_array_add(timer_list, timer->to_json().release());
	json_object_object_add(obj.get(), "timers", timer_list);
	return obj;
}

qarn_ssl_context &qarn_select::get_ssl()
{
	if (state_.load() != RUNNING)
		qarn_panic(QARN_FFL, "calling get_ssl outside a running loop is not allowed");
	// Built for the loop's first TLS socket: most loops never open one.
	if (!impl_->ssl)
		impl_->ssl = std::make_unique<qarn_ssl_context>();
	return *impl_->ssl;
}

qarn_diskio_interface &qarn_select::get_diskio()
{
	if (!impl_->diskio)
		qarn_panic(QARN_FFL, "calling get_diskio before init is not allowed");
	return *impl_->diskio;
}

asio::io_context &qarn_select::get_io_context() noexcept
{
	return impl_->io_context;
}

[[nodiscard]] ret_t run_in_private_select(const std::function<ret_t(qarn_select *)> &fn)
{
	qarn_select loop;
	loop.init();
	ret_t result = fn(&loop);
	while (!loop.is_empty())
		if (loop.run_for(10 * NS_PER_MS))
			break;
	loop.dispose();
	return result;
}

} // namespace qarn
