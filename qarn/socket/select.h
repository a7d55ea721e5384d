#pragma once

#include "util/clock.h"
#include "util/ffl.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"
#include "util/thread_role.h"

#include <absl/functional/any_invocable.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

namespace asio {
class io_context;
}

namespace qarn {

class qarn_diskio_interface;
class qarn_promise;
class qarn_select_timer;
class qarn_ssl_context;

// Work handed to a loop; small captures live inside the callable.
using select_job = absl::AnyInvocable<void()>;
// Work whose result a waiting thread receives.
using select_wait_fn = absl::AnyInvocable<ret_t()>;
// Work that hangs its asynchronous steps under the root promise it is given.
using select_promise_fn = absl::AnyInvocable<void(qarn_promise *)>;

// Objects listed in a loop's JSON view while they are active on it (sockets,
// name lookups); the loop keeps them alive until they remove themselves.
class qarn_select_poll_interface {
public:
	virtual ~qarn_select_poll_interface() = default;
	virtual json_ptr to_json() = 0;
};

// The single-threaded event loop: posted jobs, timer expiries, socket and disk
// completions all run on the one thread that drives it, so the state they
// share needs no locks. Sequence: construct, init on the loop's thread,
// run_for repeatedly, dispose, destroy.
class qarn_select {
public:
	enum state_t : int32_t { CREATED = 0, RUNNING = 1, DISPOSED = 2 };
	// Ready jobs that run before a due timer gets its turn.
	static constexpr int32_t JOBS_BEFORE_TIMER = 64;

	qarn_select();
	~qarn_select();
	qarn_select(const qarn_select &) = delete;
	qarn_select &operator=(const qarn_select &) = delete;

	// Binds the loop to the calling thread, which takes role (left again
	// when the loop is destroyed on that thread), and starts its disk worker.
	void init(thread_role role = thread_role::NONE);

	// Runs at most one handler (a due timer, or a job or completion),
	// waiting for one at most d.
	[[nodiscard]] ret_t run_for(const duration_ns &d);
	// Runs every handler that is ready, due timers included, without
	// waiting.
	void poll();

	// Any thread. Never runs the job inside the call.
	[[nodiscard]] ret_t post(select_job job, qarn_ffl ffl);
	// Runs the job at once when called from a handler of this loop.
	[[nodiscard]] ret_t dispatch(select_job job, qarn_ffl ffl);

	// Any thread but the loop's own: run fn on the loop and wait for it.
	[[nodiscard]] ret_t post_and_wait(select_wait_fn fn, qarn_ffl ffl);
	[[nodiscard]] ret_t post_and_wait_with_timeout(select_wait_fn fn, qarn_ffl ffl, duration_ns timeout);
	[[nodiscard]] ret_t post_and_wait_for_promise(select_promise_fn fn, qarn_ffl ffl, duration_ns timeout);

	// On the loop's thread: stops the disk worker (its queued work still
	// runs) and refuses further jobs.
	void dispose();

	bool is_executing_thread() const noexcept;
	// No socket, no armed timer, no unfinished job and an idle disk worker.
	bool is_empty() const;
	json_ptr to_json() const;

	state_t get_state() const noexcept { return static_cast<state_t>(state_.load()); }
	int32_t get_runnable_count() const noexcept { return runnable_count_.load(); }

	// The TLS context every TLS socket of this loop shares.
	qarn_ssl_context &get_ssl();
	qarn_diskio_interface &get_diskio();
	asio::io_context &get_io_context() noexcept;

	// Registries, changed on the loop's thread only by the objects that
	// register themselves: sockets and lookups while active, timers while
	// they live.
	void add_socket(std::shared_ptr<qarn_select_poll_interface> socket);
	void remove_socket(qarn_select_poll_interface *socket);
	void add_timer(qarn_select_timer *timer);
	void remove_timer(qarn_select_timer *timer);
	// The queue of armed timers, by expiry; it holds each armed timer.
	// Loop thread only, like the timers. A loop being torn down takes none
	// (false).
	bool queue_timer(std::shared_ptr<qarn_select_timer> timer, time_point_ns at);
	// The queue lets go of the timer on the loop's next pass, never inside
	// the call: a timer may stop itself from its last owner's hands.
	void unqueue_timer(qarn_select_timer &timer);
	const std::unordered_set<std::shared_ptr<qarn_select_poll_interface>> &get_sockets() const noexcept
	{
		return sockets_;
	}
	const std::unordered_set<qarn_select_timer *> &get_timers() const noexcept { return timers_; }

private:
	struct impl;
	struct posted_job;

	[[nodiscard]] ret_t post_and_wait_with_timeout_internal(select_wait_fn fn, qarn_ffl ffl,
						  std::optional<duration_ns> timeout);
	// Whether the earliest timer's expiry has come.
	bool timer_due() const;
	// Fires the earliest timer when it is due; false when none is.
	bool fire_due_timer();
	// The real time the loop may sleep before it looks at its timers again.
	duration_ns until_next_timer(duration_ns limit) const;
	// Tells held clocks the expiry of the earliest timer.
	void publish_next_due() noexcept;

	std::unordered_set<std::shared_ptr<qarn_select_poll_interface>> sockets_;
	std::unordered_set<qarn_select_timer *> timers_;
	std::atomic<int32_t> runnable_count_{0};
	std::atomic<int32_t> state_{CREATED};
	thread_role role_ = thread_role::NONE;
	std::unique_ptr<impl> impl_;
};

// Runs fn with a loop of its own on the calling thread, then runs that loop
// until everything fn started has finished. Returns what fn returned.
[[nodiscard]] ret_t run_in_private_select(const std::function<ret_t(qarn_select *)> &fn);

} // namespace qarn
