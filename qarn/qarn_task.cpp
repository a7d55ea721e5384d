// The task engine: scheduling a task, running it, and computing its next run
// from the result, with the back-off after failures.

#include "qarn/qarn_task_manager.h"

#include "qarn/app.h"
#include "qarn/event.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/log/log.h"
#include "qarn/util/promise.h"
#include "qarn/slow_timer.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/trace.h"
#include "qarn/util/random.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qarn {
namespace {

// Caps the retry multiplier: with a retry of 10 seconds the delay stops growing at 300 seconds,
// jitter apart.
constexpr uint32_t max_backoff = 30;
constexpr duration_ns slow_run = 10 * NS_PER_SEC;

// Overflow can only go the way d points, so the sign of d alone picks the bound. A wrapped sum
// would turn a run far in the future into one long past.
time_point_ns add_saturating(time_point_ns t, duration_ns d)
{
	time_point_ns sum;
	if (__builtin_add_overflow(t, d, &sum))
		return d > 0 ? std::numeric_limits<time_point_ns>::max() : std::numeric_limits<time_point_ns>::min();
	return sum;
}

// Jitter factor x moves a delay by x times the whole seconds of half of it,
// so delays under two seconds keep their length.
duration_ns with_jitter(duration_ns delay, double x)
{
	if (x == 0)
		return delay;
	// Whole steps of two seconds: a delay of 5 seconds gives 2, so x = 0.5 makes it 6 seconds and
	// x = -1 makes it 3. With x in [-1, 1] a positive delay keeps at least half its length.
	const auto half_seconds = static_cast<double>(delay / (2 * NS_PER_SEC));
	return add_saturating(delay, static_cast<duration_ns>(std::trunc(half_seconds * x * 1e9)));
}

log_kv task_kv(const qarn_task &task)
{
	return {"task_name", task.def.name};
}

// The sites every task shares bound each task apart, by its name: a shop's
// thousands of collections each schedule their own, and only a task that
// repeats itself is held.
constexpr size_t TASK_LOG_KEYS = 4096;

uint64_t task_log_key(const qarn_task &task) noexcept
{
	return log_name_key(task.def.name);
}

#define QARN_LOG_TASK(task, severity)                                                                      \
	QARN_LOG_KEYED(QARN_LOG_KEYED_SITE_BOUND(TASK_LOG_KEYS), task_log_key(task), QARN_FFL, LOG_TASK, \
		       severity)

} // namespace

qarn_task_def make_task_def(std::string name, duration_ns period, duration_ns retry, qarn_task_fn fn,
			    int32_t error_code, int32_t error_threshold, const ret_code_t *ignored_codes,
			    size_t ignored_count)
{
	qarn_task_def def;
	// Copied before name is moved from; the other way round the label would come from a moved-from
	// string.
	def.metric_name = name;
	def.name = std::move(name);
	def.period = period;
	def.retry = retry;
	def.fn = std::move(fn);
	def.error_code = error_code;
	def.error_threshold = error_threshold;
	// A null list leaves ignored_codes empty, whatever the count says.
	if (ignored_codes != nullptr)
		def.ignored_codes.assign(ignored_codes, ignored_codes + ignored_count);
	return def;
}

task_clock system_task_clock()
{
	return {steady_now, qarn_now, [] { return global_random().next_double(); }};
}

// next_run gets a time one period ahead, but no timer is armed here. The manager is kept as a
// plain pointer, so it must outlive the task, even one that only a running promise still holds.
qarn_task::qarn_task(qarn_task_manager &manager_, qarn_task_def def_)
	: manager(&manager_), def(std::move(def_)),
	  next_run(add_saturating(manager_.clock_.steady(), def.period)),
	  timer(make_deadline_timer(*manager_.get_loop(), def.name, QARN_FFL))
{
}

qarn_task::~qarn_task()
{
	timer->cancel();
	if (promise != nullptr) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("Found unresolved promise: '%s'", promise_to_string(promise)));
	}
}

void qarn_task::set_next_period(duration_ns period)
{
	// The flag beside the value lets 0 count as an override: a period of 0 asks for a run at once,
	// not for the default period.
	next.period = true;
	next.period_value = period;
}

void qarn_task::set_next_delays(duration_ns period, duration_ns retry)
{
	set_next_period(period);
	next.retry = true;
	next.retry_value = retry;
}

void qarn_task::set_next_delays_and_jitter(duration_ns period, duration_ns retry, double jitter)
{
	set_next_delays(period, retry);
	// Jitter 0 makes the next delay exact; without this override task_done_callback draws one at
	// random.
	next.jitter = true;
	next.jitter_value = jitter;
}

void qarn_task_manager::do_schedule_next_run(qarn_task &task, time_point_ns time, qarn_ffl ffl)
{
	// Also stops the run that was still going when its task was unregistered: its end comes
	// through here and must not arm the timer again.
	if (task.shut_down)
		return;
	// A time already past fires without delay, while next_run below keeps the time as it was
	// asked.
	const duration_ns until = std::max<duration_ns>(time - clock_.steady(), 0);
	QARN_LOG_TASK(task, log_severity::INFO)
		.append_cstr("Task '")
		.append_kv(task_kv(task))
		.append_cstr("' scheduled to run in ")
		.append_kv({"time_until", to_seconds(until)})
		.append_cstr(" seconds (scheduled by: ")
		.append_kv({"ffl", ffl.to_string()});
	// Written even while the task runs: task_done_callback sees that it differs from the value at
	// the run's start and keeps it.
	task.next_run = time;
	task.scheduled_by = ffl;
	// A running task is armed again when its run completes.
	if (task.is_running())
		return;
	// The task owns its timer and the timer holds this callback, so a shared pointer here would
	// keep both alive for good.
	std::weak_ptr<qarn_task> weak = task.shared_from_this();
	task.timer->async_wait_after(until, [weak](const ret_t &fired) {
		std::shared_ptr<qarn_task> self = weak.lock();
		// A timer destroyed while armed reports a failure: nothing to run.
		if (fired || !self)
			return;
		qarn_task_manager &manager = *self->manager;
		// execute_task may have been called directly since the timer was armed. The busy refusal
		// is then dropped, as the end of that run arms the timer again.
		ret_t result = ret_drop_code_copy(manager.execute_task(*self, manager.clock_.wall()), FAIL_BUSY);
		if (!result)
			return;
		QARN_LOG_TASK(*self, log_severity::NOTICE)
			.append_cstr("Task: ")
			.append_kv({"message", fmt::sprintf("Task:%s last_run:%s and next_run:%s ", self->def.name,
							    format_time_utc(manager.to_wall(self->last_run)),
							    format_time_utc(manager.to_wall(self->next_run)))})
			.append_cstr(" ret_string: ")
			.append_kv({"ret_string", result->get_message()});
	});
}

ret_t qarn_task_manager::execute_task(qarn_task &task, time_point_ns wall)
{
	if (task.is_running())
		return QARN_RET(FAIL_BUSY, "Task %s is already running, or waiting for promise result!", task.def.name);
	QARN_LOG_TASK(task, log_severity::DEBUG)
		.append_cstr("Running task ")
		.append_kv(task_kv(task))
		.append_cstr(". (scheduled by: ")
		.append_kv({"from", task.scheduled_by.to_string()})
		.append_cstr(")");

	// The root's callback holds this pointer, so a task unregistered during its run lives until
	// the run is done.
	std::shared_ptr<qarn_task> self = task.shared_from_this();
	const time_point_ns started_next_run = task.next_run;
	auto *root = new qarn_root_promise(
		[self, started_next_run](qarn_root_promise *, const ret_t &result) {
			self->manager->task_done_callback(*self, result, started_next_run);
		},
		QARN_FFL);
	// Set before the task function is called: from here is_running is true, and a task that
	// reschedules itself only changes next_run.
	task.promise = root;
	note_run_started(task);
	task.run_started = clock_.steady();
	task.run_due_at = started_next_run;
	// Only a run still due at the very time run_paced asked for starts a new gap; one moved since
	// by another call has a different next_run.
	if (task.paced_at != 0 && started_next_run == task.paced_at)
		task.paced_started = task.run_started;
	// Moved aside because a reschedule during the run writes scheduled_by anew, while the failure
	// report still needs to name who asked for this run.
	task.run_scheduled_by = task.scheduled_by;
	task.scheduled_by = {};
	// The task's address pairs this start event with the end event in task_done_callback; the task
	// lives through the run, so no other task can have it meanwhile.
	const auto trace_id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&task));
	if (trace_is_active())
		trace_event("task", task.def.name, 'S', trace_id);

	// A missing function gives a failed result too, which then takes the same way through
	// completion and back-off.
	ret_t immediate;
	{
		// Ends with the block, so neither resolve nor the asynchronous steps that follow count
		// against slow_run.
		qarn_timer slow(QARN_FFL, slow_run, task.def.name);
		if (task.def.fn)
			immediate = task.def.fn(&task, root, wall);
		else
			immediate = QARN_RET(FAIL, "Task %s has no function", task.def.name);
	}
	// May complete the tree, and with it the run, inside this call.
	root->resolve(immediate);
	// Null when the run completed inside resolve. self keeps the task alive for this look even if
	// its own function unregistered it.
	if (task.promise != nullptr) {
		QARN_LOG_TASK(task, log_severity::DEBUG)
			.append_cstr("Task ")
			.append_kv(task_kv(task))
			.append_cstr(" executed, waiting for promise: \n")
			.append_kv({"promise", promise_to_string(task.promise)});
	}
	// Success says only that the run was started; its outcome goes to task_done_callback.
	return {};
}

void qarn_task_manager::clear_device_error(const qarn_task &task)
{
	if (task.def.error_code == 0 || error_set_ == nullptr)
		return;
	if (ret_t r = error_set_->do_clear_error(task.def.error_code, ""))
		log_ret(r, LOG_CORVO, log_severity::ERROR, QARN_FFL);
}

void qarn_task_manager::count_failure_for_device_error(qarn_task &task, const ret_t &result,
							 const ret_t &filtered, time_point_ns previous_last_run)
{
	const std::string last_run_text = format_time_utc(to_wall(previous_last_run));
	ret_t failure = QARN_RET(FAIL,
				 "Task '%s' returned failure last_run: %s last_successful_took: %0.3f. "
				 "Scheduled from '%s'",
				 task.def.name, last_run_text, to_seconds(task.last_successful_took),
				 task.last_run_scheduled_by.to_string());
	log_ret(ret_chain_move(ret_clone(result), std::move(failure)), LOG_CORVO, log_severity::ERROR,
		QARN_FFL);
	task.ignored = false;
	// Without an error code failure_count is not kept; the back-off alone follows such failures.
	if (task.def.error_code == 0)
		return;
	// Tested before the count grows: with a threshold of 2 the first two failures see 0 and 1, and
	// the third sees 2 and sets the error. Each further failure sets it again with a new message.
	if (task.failure_count >= task.def.error_threshold && error_set_ != nullptr) {
		const std::string message = fmt::sprintf(
			"Task '%s' returned failure code [%s] last_run: %s last_successful_took: %s", task.def.name,
			ret_to_string(filtered, false), last_run_text, format_duration_seconds(task.last_successful_took));
		if (ret_t r = error_set_->set_error(task.def.error_code, message))
			log_ret(r, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	}
	++task.failure_count;
}

void qarn_task_manager::task_done_callback(qarn_task &task, const ret_t &result, time_point_ns started_next_run)
{
	if (trace_is_active())
		trace_event("task", task.def.name, 'F', static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&task)));
	const time_point_ns now = clock_.steady();
	const time_point_ns previous_last_run = task.last_run;
	// Covers the asynchronous steps as well, not just the call of the task function.
	task.last_took = now - task.run_started;
	task.last_run_scheduled_by = task.run_scheduled_by;
	task.run_started = 0;
	task.run_scheduled_by = {};
	task.last_result = result;
	update_queue_wait(task, result);

	// Stays empty after a success and when all codes were ignored ones. The failure counter and
	// the back-off go by it, while last_result keeps every code.
	ret_t filtered;
	if (!result) {
		clear_device_error(task);
		task.failure_count = 0;
		task.ignored = false;
	} else {
		filtered = ret_drop_codes_copy(result, {task.def.ignored_codes.data(), task.def.ignored_codes.size()});
		if (!filtered) {
			clear_device_error(task);
			task.failure_count = 0;
			task.ignored = true;
		} else {
			count_failure_for_device_error(task, result, filtered, previous_last_run);
		}
	}

	if (auto found = histograms_.find(task.def.metric_name); found != histograms_.end())
		found->second->Observe(to_seconds(task.last_took));
	if (auto found = failure_counters_.find(task.def.metric_name); filtered && found != failure_counters_.end())
		found->second->Increment();
	// Goes by result, not filtered: a run with ignored codes does not count as successful here.
	if (!result)
		task.last_successful_took = task.last_took;

	if (ret_t r = app_->fire_event(qarn_event{TASK_DONE, clock_.wall(), QARN_FFL, task.def.name}))
		log_ret(r, LOG_CORVO, log_severity::ERROR, QARN_FFL);

	// Somebody who rescheduled the task during its run has the last word.
	if (task.next_run == started_next_run) {
		// Overrides count only in this branch; a reschedule during the run beats them.
		const duration_ns period = task.next.period ? task.next.period_value : task.def.period;
		const duration_ns retry = task.next.retry ? task.next.retry_value : task.def.retry;
		// Maps [0, 1) to [-1, 1): a draw of 0.75 gives 0.5.
		const double jitter = task.next.jitter ? task.next.jitter_value : 2 * clock_.random() - 1;
		// Ignored codes are no failure: they neither grow the back-off nor
		// hold the task back beyond its period.
		task_update_next_run(task, period, jitter, retry, filtered);
	}
	task.last_run = now;
	QARN_LOG_TASK(task, log_severity::INFO)
		.append_cstr("Task '")
		.append_kv(task_kv(task))
		.append_cstr("' done returned ")
		.append_kv({"buf", result ? ret_to_string(result, false) : std::string("T_OK")})
		.append_cstr(", took ")
		.append_kv({"last_took", to_seconds(task.last_took)})
		.append_cstr("s. Rescheduled in ")
		.append_kv({"next_run", to_seconds(task.next_run - now)})
		.append_cstr(" seconds.");
	// Has to come before do_schedule_next_run, which arms no timer for a task that still has a
	// promise; the task would otherwise never run again by itself.
	task.promise = nullptr;
	// Cleared even if a reschedule won, so that no override reaches a second run.
	task.next = {};
	do_schedule_next_run(task, task.next_run, QARN_FFL);
}

void qarn_task_manager::task_update_next_run(qarn_task &task, duration_ns period, double jitter,
					     duration_ns retry, const ret_t &result)
{
	duration_ns delay;
	if (!result) {
		// A success halves the multiplier instead of clearing it: 30 goes to 15, 7, 3, 1 and 0, so
		// a failure soon after a bad spell still waits long.
		task.backoff >>= 1;
		delay = with_jitter(period, jitter);
	} else {
		// The back end asking for less traffic backs off twice as fast.
		const uint32_t step = ret_has_any_code(result, {T_FAIL_TOO_MANY_REQUESTS, T_FAIL_SERVER_ERROR}) ? 2 : 1;
		// From 3, an ordinary failure goes to 4 and a request to slow down to 5: with a retry of
		// 10 seconds, 40 or 50 seconds before jitter. The first ordinary failure waits one plain
		// retry.
		task.backoff = std::min(task.backoff + step, max_backoff);
		// Jitter goes in before the multiplication and so grows with the back-off: 10 seconds at
		// jitter 1 become 15, and four times that is 60.
		const duration_ns base = with_jitter(retry, jitter);
		if (__builtin_mul_overflow(base, static_cast<duration_ns>(task.backoff), &delay))
			delay = std::numeric_limits<duration_ns>::max();
		QARN_LOG_TASK(task, log_severity::INFO)
			.append_cstr("Task failed '")
			.append_kv(task_kv(task))
			.append_cstr("', delayed ")
			.append_kv({"delay", to_seconds(delay)})
			.append_cstr(" seconds");
	}
	task.next_run = add_saturating(clock_.steady(), delay);
}

} // namespace qarn
