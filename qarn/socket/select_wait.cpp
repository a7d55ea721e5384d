// The blocking calls into a loop. A waiter and its job share one state under
// one mutex; a waiter that gives up marks the state abandoned under that
// mutex, so a job that runs later does nothing at all, and a job that has
// started finishes before the waiter can leave.

#include "qarn/log/log.h"
#include "qarn/util/promise.h"
#include "qarn/socket/select.h"
#include "util/time.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qarn {
namespace {

using steady_tp = std::chrono::steady_clock::time_point;

// A waiter without a time limit looks this often whether its loop has been
// disposed with the job still queued.
constexpr std::chrono::milliseconds disposed_check_period{100};

struct wait_state {
	std::mutex mutex;
	std::condition_variable condition;
	ret_t result;
	bool done = false;
	bool abandoned = false;

	// Caller holds the mutex.
	void finish(ret_t r)
	{
		result = std::move(r);
		done = true;
		condition.notify_all();
	}
};

// Owns the shared state while queued; when the loop destroys it unrun (the
// loop is torn down with the job still queued) the waiter learns of it.
class wait_job_base {
public:
	explicit wait_job_base(std::shared_ptr<wait_state> state) : state_(std::move(state)) {}
	wait_job_base(wait_job_base &&) noexcept = default;
	wait_job_base &operator=(wait_job_base &&) noexcept = default;

	~wait_job_base()
	{
		if (!state_)
			return;
		std::lock_guard lock(state_->mutex);
		if (!state_->done && !state_->abandoned)
			state_->finish(qarn_make_ret(FAIL_SHUTTING_DOWN, QARN_FFL,
						     "the qarn_select has been disposed"));
	}

protected:
	std::shared_ptr<wait_state> state_;
};

class wait_job : public wait_job_base {
public:
	wait_job(std::shared_ptr<wait_state> state, select_wait_fn fn, qarn_ffl ffl)
		: wait_job_base(std::move(state)), fn_(std::move(fn)), ffl_(ffl)
	{
	}

	void operator()()
	{
		std::lock_guard lock(state_->mutex);
		if (state_->abandoned)
			return;
		ret_t result = fn_();
		if (result)
			result = ret_chain(result,
					   qarn_make_ret(ret_code(result), ffl_, "Post job failed"));
		state_->finish(std::move(result));
	}

private:
	select_wait_fn fn_;
	qarn_ffl ffl_;
};

class promise_job : public wait_job_base {
public:
	promise_job(std::shared_ptr<wait_state> state, select_promise_fn fn, qarn_ffl ffl)
		: wait_job_base(std::move(state)), fn_(std::move(fn)), ffl_(ffl)
	{
	}

	void operator()()
	{
		std::unique_lock lock(state_->mutex);
		if (state_->abandoned)
			return;
		auto *root = new qarn_root_promise(
			[state = state_](qarn_root_promise *, const ret_t &result) {
				std::lock_guard callback_lock(state->mutex);
				if (!state->abandoned)
					state->finish(result);
			},
			ffl_);
		fn_(root);
		// From here the root's callback owns the outcome and takes the
		// mutex itself; the job no longer signals when it dies.
		std::shared_ptr<wait_state> state = std::move(state_);
		lock.unlock();
		root->resolve({});
	}

private:
	select_promise_fn fn_;
	qarn_ffl ffl_;
};

// Waits with the mutex held by lock. Returns true when the job finished.
bool wait_until_done(wait_state &state, std::unique_lock<std::mutex> &lock, steady_tp deadline)
{
	while (!state.done) {
		state.condition.wait_until(lock, deadline);
		if (state.done)
			return true;
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
	}
	return true;
}

} // namespace

ret_t qarn_select::post_and_wait(select_wait_fn fn, qarn_ffl ffl)
{
	return post_and_wait_with_timeout_internal(std::move(fn), ffl, std::nullopt);
}

ret_t qarn_select::post_and_wait_with_timeout(select_wait_fn fn, qarn_ffl ffl, duration_ns timeout)
{
	return post_and_wait_with_timeout_internal(std::move(fn), ffl, timeout);
}

ret_t qarn_select::post_and_wait_with_timeout_internal(select_wait_fn fn, qarn_ffl ffl,
							std::optional<duration_ns> timeout)
{
	if (timeout && *timeout <= 0)
		return QARN_RET(FAIL_PARAM, "Invalid timeout %s", format_duration_seconds(*timeout));
	if (is_executing_thread())
		return QARN_RET(FAIL_UNSUPPORTED,
				"Can't run post_and_wait from the executing thread. Called from %s",
				ffl.to_string());
	QARN_ASSERT_MAY_BLOCK();

	auto state = std::make_shared<wait_state>();
	// Posted before the lock is taken: a job refused or destroyed inside
	// post signals through the same mutex.
	if (ret_t posted = post(wait_job(state, std::move(fn), ffl), ffl))
		return posted;

	std::unique_lock lock(state->mutex);
	if (!timeout) {
		while (!state->done) {
			state->condition.wait_for(lock, disposed_check_period);
			// The job holds the state and is destroyed before its loop
			// is: while it is not done the loop is still there to ask.
			if (!state->done && get_state() == DISPOSED) {
				state->abandoned = true;
				return qarn_make_ret(FAIL_SHUTTING_DOWN, QARN_FFL,
						     "the qarn_select has been disposed");
			}
		}
		return state->result;
	}

	const steady_tp deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(*timeout);
	if (wait_until_done(*state, lock, deadline))
		return state->result;
	QARN_LOG(LOG_CORVO, log_severity::NOTICE)
		.append_cstr("post_and_wait_timeout timed out after ")
		.append_kv({"qarn_duration", format_duration_seconds(*timeout)})
		.append_cstr(" at ")
		.append_kv({"ffl", ffl.to_string()});
	state->abandoned = true;
	return qarn_make_ret(FAIL_TIMEOUT, ffl, "post_and_wait_with_timeout timed out");
}

ret_t qarn_select::post_and_wait_for_promise(select_promise_fn fn, qarn_ffl ffl, duration_ns timeout)
{
	if (is_executing_thread())
		return QARN_RET(FAIL_UNSUPPORTED,
				"Can't run post_and_wait_for_promise from the executing thread. Called from %s",
				ffl.to_string());
	QARN_ASSERT_MAY_BLOCK();

	auto state = std::make_shared<wait_state>();
	if (ret_t posted = post(promise_job(state, std::move(fn), ffl), ffl))
		return ret_chain(posted, qarn_make_ret(ret_code(posted), ffl, "Post job failed"));

	std::unique_lock lock(state->mutex);
	const steady_tp deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout);
	if (wait_until_done(*state, lock, deadline))
		return state->result;
	QARN_LOG(LOG_CORVO, log_severity::NOTICE)
		.append_cstr("post_and_wait_for_promise timed out after ")
		.append_kv({"qarn_duration", format_duration_seconds(timeout)})
		.append_cstr(" at ")
		.append_kv({"ffl", ffl.to_string()});
	state->abandoned = true;
	return qarn_make_ret(FAIL_TIMEOUT, ffl, "post_and_wait_for_promise timed out");
}

} // namespace qarn
