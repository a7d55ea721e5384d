// The task manager as a module: look-ups, registration, the scheduling
// operations, its life-cycle hooks, the check for stuck tasks and the
// commands that run a task by hand.

#include "qarn/qarn_task_manager.h"

#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/socket/interval_timer.h"
#include "util/panic.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace qarn {
namespace {

// run_now goes through the timer as well, so the task function is run from the loop and not inside
// its caller.
constexpr duration_ns run_now_delay = NS_PER_MS;
constexpr duration_ns check_interval = 60 * NS_PER_SEC;
// With a check each minute, a run is reported between ten and about eleven minutes after it was
// due.
constexpr duration_ns stuck_after = 600 * NS_PER_SEC;
constexpr duration_ns panic_after = 20 * NS_PER_SEC;

[[nodiscard]] ret_t make_task_manager(qarn_application *app, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_task_manager>(app);
	return {};
}

log_kv task_name_kv(std::string_view name)
{
	return {"task_name", std::string(name)};
}

// A next run already set: armed, or asked for during the current run.
bool run_waiting(const qarn_task &task)
{
	// do_schedule_next_run does not arm the timer of a running task, so there a next_run changed
	// since the start is the only sign of a request.
	return task.is_running() ? task.next_run != task.run_due_at : task.timer->is_attached();
}

} // namespace

const qarn_module_descriptor task_manager_module_descriptor{"loop", MODULE_LOOP, make_task_manager};

qarn_task_manager::qarn_task_manager(qarn_application *app)
	: qarn_task_manager_interface(MODULE_LOOP, "qarn_task_manager"), app_(app), loop_(&app->get_loop()),
	  check_timer_(qarn_interval_timer::create(app->get_loop(), "qarn_task_manager", QARN_FFL)),
	  clock_(system_task_clock())
{
}

qarn_task_manager::~qarn_task_manager()
{
	// Covers a manager destroyed without qarn_shutdown; after one, tasks_ is empty and there is
	// nothing left to stop.
	stop_all_tasks();
	check_timer_->cancel();
}

// The pointer leads into the task itself and ends with it, so it must not be kept across
// unregister_task or a shutdown.
const qarn_task_def *qarn_task_manager::get_def(std::string_view name)
{
	if (auto found = tasks_.find(name); found != tasks_.end())
		return &found->second->def;
	QARN_LOG(LOG_TASK, log_severity::INFO)
		.append_cstr("get_def: Unknown task '")
		.append_kv(task_name_kv(name))
		.append_cstr("'");
	return nullptr;
}

std::shared_ptr<qarn_task> qarn_task_manager::get_concrete_task(std::string_view name)
{
	if (auto found = tasks_.find(name); found != tasks_.end())
		return found->second;
	QARN_LOG(LOG_TASK, log_severity::INFO)
		.append_cstr("get_task: Unknown task '")
		.append_kv(task_name_kv(name))
		.append_cstr("'");
	return nullptr;
}

// Hands out owning copies, so the caller may go through them while tasks are registered or
// unregistered.
std::vector<std::shared_ptr<qarn_task>> qarn_task_manager::get_tasks() const
{
	std::vector<std::shared_ptr<qarn_task>> out;
	out.reserve(tasks_.size());
	for (const auto &[name, task] : tasks_)
		out.push_back(task);
	return out;
}

std::shared_ptr<qarn_task_interface> qarn_task_manager::get_task(std::string_view name)
{
	return get_concrete_task(name);
}

// Success has two forms: out set, or out null after shutdown. Callers must test out as well as the
// result before they use the task.
ret_t qarn_task_manager::get_concrete_task_if_active(std::string_view name, qarn_ffl ffl,
						     std::shared_ptr<qarn_task> &out)
{
	out.reset();
	if (!active_) {
		QARN_LOG(LOG_TASK, log_severity::INFO)
			.append_cstr("Task '")
			.append_kv(task_name_kv(name))
			.append_cstr("' is not going to be scheduled after shutdown");
		return {};
	}
	out = get_concrete_task(name);
	if (!out)
		return QARN_RET(FAIL_NOT_FOUND, "Task not found: misspelled? '%s' from %s", std::string(name),
				ffl.to_string());
	return {};
}

ret_t qarn_task_manager::run_in(std::string_view name, duration_ns delay, qarn_ffl ffl)
{
	std::shared_ptr<qarn_task> task;
	if (ret_t r = get_concrete_task_if_active(name, ffl, task))
		return r;
	if (task)
		do_schedule_next_run(*task, clock_.steady() + delay, ffl);
	return {};
}

ret_t qarn_task_manager::run_in_if_not_failed(std::string_view name, duration_ns delay, qarn_ffl ffl)
{
	std::shared_ptr<qarn_task> task;
	if (ret_t r = get_concrete_task_if_active(name, ffl, task))
		return r;
	if (!task)
		return {};
	// A run whose failures were all on the task's ignore list did not fail:
	// a sooner run is taken (a new device error is reported in seconds, not
	// at the end of the period), while a later one leaves the schedule as
	// it was, as the failed run would have. A running task's next_run is
	// still its run's start: the time asked is taken, or the run's end
	// would wait a period.
	if (task->last_result && task->ignored) {
		// For an idle task due in 60 seconds, a delay of 5 brings the run forward and a delay of
		// 90 changes nothing.
		const time_point_ns at = clock_.steady() + delay;
		if (task->is_running() || at < task->next_run)
			do_schedule_next_run(*task, at, ffl);
		return {};
	}
	// The caller gets success although nothing was scheduled: the run that the back-off has
	// planned stays as it is.
	if (task->last_result) {
		QARN_LOG(LOG_TASK, log_severity::INFO)
			.append_cstr("Previous scheduled task '")
			.append_kv({"ret_string", task->def.name})
			.append_cstr("' failed, skipping current request to schedule task. ")
			.append_cstr("Scheduled by: ")
			.append_kv({"ffl", ffl.to_string()});
		return {};
	}
	// Reached after a success and also by a task that has not completed a run yet, whose
	// last_result is empty. The new time replaces the planned one, even when it is later.
	do_schedule_next_run(*task, clock_.steady() + delay, ffl);
	return {};
}

ret_t qarn_task_manager::run_now(std::string_view name, qarn_ffl ffl)
{
	return run_in(name, run_now_delay, ffl);
}

ret_t qarn_task_manager::run_now_if_not_failed(std::string_view name, qarn_ffl ffl)
{
	return run_in_if_not_failed(name, run_now_delay, ffl);
}

ret_t qarn_task_manager::run_now_if_failed(std::string_view name, qarn_ffl ffl)
{
	std::shared_ptr<qarn_task> task;
	if (ret_t r = get_concrete_task_if_active(name, ffl, task))
		return r;
	// last_result keeps ignored codes, so a run that failed only with those counts as failed here,
	// unlike in run_in_if_not_failed.
	if (!task || !task->last_result)
		return {};
	return run_now(name, ffl);
}

ret_t qarn_task_manager::run_in_if_sooner(std::string_view name, duration_ns delay, qarn_ffl ffl)
{
	std::shared_ptr<qarn_task> task;
	if (ret_t r = get_concrete_task_if_active(name, ffl, task))
		return r;
	const time_point_ns now = clock_.steady();
	// For a running task that nobody rescheduled, next_run is the time this run was due, normally
	// past, so a delay of 0 or more changes nothing. run_within is the call that asks for one more
	// run.
	if (task && delay < task->next_run - now)
		do_schedule_next_run(*task, now + delay, ffl);
	return {};
}

ret_t qarn_task_manager::run_within(std::string_view name, duration_ns delay, qarn_ffl ffl)
{
	std::shared_ptr<qarn_task> task;
	if (ret_t r = get_concrete_task_if_active(name, ffl, task))
		return r;
	if (!task)
		return {};
	const time_point_ns at = clock_.steady() + std::max<duration_ns>(delay, 0);
	// A run due in 3 seconds satisfies a delay of 5, while one due in 8 is brought forward to 5. A
	// next_run without a waiting run says nothing, hence the first test.
	if (run_waiting(*task) && task->next_run <= at)
		return {};
	do_schedule_next_run(*task, at, ffl);
	return {};
}

ret_t qarn_task_manager::run_paced(std::string_view name, duration_ns delay, bool unless_failed, qarn_ffl ffl)
{
	std::shared_ptr<qarn_task> task;
	if (ret_t r = get_concrete_task_if_active(name, ffl, task))
		return r;
	// A failure made only of ignored codes does not hold the request back, as it leaves no
	// back-off to respect.
	if (!task || (unless_failed && task->last_result && !task->ignored))
		return {};
	const bool waiting = run_waiting(*task);
	time_point_ns at = clock_.steady() + std::max<duration_ns>(delay, 0);
	// If the last paced run began 2 seconds ago, a delay of 0 becomes 3 seconds and a delay of 10
	// stays 10.
	if (task->paced_started != 0)
		at = std::max(at, task->paced_started + PACED_GAP);
	if (waiting && task->next_run <= at)
		return {};
	do_schedule_next_run(*task, at, ffl);
	// execute_task compares this with next_run to know the paced run when it starts. A waiting run
	// that was kept above does not get the mark, so it starts no new gap unless it had the mark
	// before.
	task->paced_at = at;
	return {};
}

void qarn_task_manager::create_metrics(const std::string &metric_name)
{
	// Both maps are filled together, so looking in one is enough. Tasks that share a label get one
	// pair of metrics, created by the first.
	if (histogram_family_ == nullptr || counter_family_ == nullptr || histograms_.count(metric_name) != 0)
		return;
	const prometheus::Labels labels{{"task", metric_name}};
	// The families own the metrics and the maps hold plain pointers to them, so the registry must
	// live as long as tasks complete.
	histograms_[metric_name] = &histogram_family_->Add(labels, prometheus::Histogram::BucketBoundaries{1, 5, 10});
	failure_counters_[metric_name] = &counter_family_->Add(labels);
}

void qarn_task_manager::register_task(const qarn_task_def &def)
{
	// active_ is true from construction, so modules can register before qarn_init has run; only a
	// shutdown closes this.
	if (!active_) {
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf("Trying to register a new task '%s' while it has been shutdow "
						    "and not active anymore!",
						    def.name));
		return;
	}
	// Until qarn_init finds a collector there are no families, and the label waits in
	// pending_metric_names_. It may stand there twice, since create_metrics passes over a label it
	// already has.
	if (histogram_family_ != nullptr)
		create_metrics(def.metric_name);
	else
		pending_metric_names_.push_back(def.metric_name);
	// A second registration of a name leaves the first in place: every
	// look-up has always found the first.
	if (tasks_.contains(def.name)) {
		QARN_LOG(LOG_TASK, log_severity::INFO)
			.append_cstr("Task '")
			.append_kv(task_name_kv(def.name))
			.append_cstr("' is registered already");
		return;
	}
	// Has to be made as a shared pointer: do_schedule_next_run and execute_task call
	// shared_from_this on it.
	tasks_.emplace(def.name, std::make_shared<qarn_task>(*this, def));
}

void qarn_task_manager::unregister_task(std::string_view name)
{
	const auto found = tasks_.find(name);
	if (found == tasks_.end())
		return;
	qarn_task &task = *found->second;
	if (task.is_running()) {
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf("Trying to delete a task '%s' while it has a promise running!",
						    task.def.name));
	}
	task.next_run = 0;
	task.timer->cancel();
	task.shut_down = true;
	// Without this a task that was woken but never started would count in woken_for_slots_ for
	// good and take a slot from the other waiters.
	forget_queue_wait(task);
	// Must come last: it may destroy the task and with it the name that a caller passed as a view.
	// A running task lives on through its root promise's callback.
	tasks_.erase(found);
}

// The tasks stay in tasks_, as is_finished still has to see the ones that are running. With
// shut_down set, the end of such a run arms no timer.
void qarn_task_manager::stop_all_tasks()
{
	for (const auto &[name, task] : tasks_) {
		task->next_run = 0;
		task->timer->cancel();
		task->shut_down = true;
	}
	queue_waiters_.clear();
	woken_for_slots_ = 0;
}

void qarn_task_manager::forget_queue_wait(qarn_task &task)
{
	// The entry may be gone already, taken out by wake_for_request_slots while the task kept its
	// place; erasing a missing key does nothing.
	if (task.queue_wait_place != 0)
		queue_waiters_.erase(task.queue_wait_place);
	task.queue_wait_place = 0;
	// Reading and clearing the mark in one step lowers the count once for each wake, however the
	// wait ends.
	if (std::exchange(task.woken_for_slot, false))
		--woken_for_slots_;
}

void qarn_task_manager::note_run_started(qarn_task &task)
{
	// queue_wait_place is left alone, so that a new refusal of this run can put the task back
	// where it stood.
	if (std::exchange(task.woken_for_slot, false))
		--woken_for_slots_;
}

void qarn_task_manager::update_queue_wait(qarn_task &task, const ret_t &result)
{
	if (task.shut_down)
		return;
	// Any other result gives up the place, a different failure too: only a full queue makes a task
	// wait for room.
	if (!ret_has_code(result, FAIL_REQUEST_QUEUE_FULL)) {
		forget_queue_wait(task);
		return;
	}
	// A task refused again keeps the place of its first refusal.
	if (task.queue_wait_place == 0)
		task.queue_wait_place = ++last_queue_wait_place_;
	// Tasks at places 1 and 2 wait and the first is woken; if it is refused again it goes back in
	// at 1, still ahead of the second.
	queue_waiters_[task.queue_wait_place] = task.weak_from_this();
}

void qarn_task_manager::wake_for_request_slots(int64_t room)
{
	if (!active_)
		return;
	// Tasks woken earlier will use up room as they start: with room for 3 and one of them not
	// started yet, only 2 more are woken.
	int64_t wake = room - woken_for_slots_;
	while (wake > 0 && !queue_waiters_.empty()) {
		const auto oldest = queue_waiters_.begin();
		std::shared_ptr<qarn_task> task = oldest->second.lock();
		queue_waiters_.erase(oldest);
		// A task that is gone or stopped uses no room, so the loop goes on to the next waiter
		// without lowering wake.
		if (!task || task->shut_down)
			continue;
		// Replaces the time the back-off had set; the back-off count itself is not touched.
		do_schedule_next_run(*task, clock_.steady() + run_now_delay, QARN_FFL);
		// A task woken during a run that was then refused is back among the waiters with its mark
		// still set, and must not be counted twice.
		if (!task->woken_for_slot) {
			task->woken_for_slot = true;
			++woken_for_slots_;
		}
		--wake;
	}
}

void qarn_task_manager::register_commands(qarn_cmd_interface *cmds)
{
	if (cmds == nullptr)
		return;
	// The handlers keep this, so the manager must outlive the command table's use of them.
	const auto run_by_hand = [this](bool only_if_failed) {
		return [this, only_if_failed](qarn_cmd_args args, qarn_cmd_done done) {
			std::string name;
			if (ret_t r = cmd_get_arg(args, 0, "task_name", name))
				return done(r);
			QARN_LOG(LOG_CORVO, log_severity::INFO)
				.append_cstr("executing task '")
				.append_kv(task_name_kv(name))
				.append_cstr("'");
			const qarn_task_def *def = get_def(name);
			if (def == nullptr)
				return done(QARN_RET(FAIL, "TASK %s NOT FOUND", name));
			// Answers as soon as the run is scheduled; the result of the run itself is not
			// reported. With only_if_failed, success also covers a task whose last run succeeded
			// and that was left alone.
			done(only_if_failed ? run_now_if_failed(def->name, QARN_FFL) : run_now(def->name, QARN_FFL));
		};
	};
	const qarn_cmd_arg task_name{CMD_ARG_STRING, "task_name"};
	cmds->register_command("task", run_by_hand(false), CMD_ON_APP_THREAD, task_name);
	cmds->register_command("task_if_failed", run_by_hand(true), CMD_ON_APP_THREAD, task_name);
}

ret_t qarn_task_manager::qarn_init(qarn_application *app)
{
	error_set_ = app->find<qarn_error_set_interface>();
	metric_collector_ = app->find<qarn_metric_collector_interface>();
	session_ = app->find<qarn_session_interface>();
	if (metric_collector_ != nullptr) {
		qarn_metrics &metrics = metric_collector_->get_metrics();
		histogram_family_ =
			&metrics.add_histogram_family("corvo_task_time_histogram", "execution times for corvo tasks");
		counter_family_ = &metrics.add_counter_family("corvo_task_failures_total", "number of times a task fails");
		// Needs both families set first, as create_metrics returns without doing anything while
		// one is null.
		for (const std::string &name : pending_metric_names_)
			create_metrics(name);
		pending_metric_names_.clear();
	}
	register_commands(app->find<qarn_cmd_interface>());
	active_ = true;
	trigger_panic_loop_ =
		session_ != nullptr && session_->get_config().get_bool("trigger_panic", "qarn_loop", nullptr);
	return {};
}

ret_t qarn_task_manager::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	switch (event.type) {
	case L_SESSION_LOADED:
		return late_prepare();
	case REQUEST_QUEUE_RELEASE: {
		// The room the queue had as it released a slot; one slot when the
		// event does not say.
		const int32_t *room = std::get_if<int32_t>(&event.data);
		wake_for_request_slots(room != nullptr ? *room : 1);
		return {};
	}
	case SHUTDOWN_INITIALIZED:
		// From here scheduling calls succeed without effect. Tasks are stopped but kept, so that
		// runs still going can be waited for.
		active_ = false;
		stop_all_tasks();
		check_timer_->cancel();
		return {};
	default:
		return {};
	}
}

ret_t qarn_task_manager::qarn_shutdown(qarn_application *)
{
	check_timer_->cancel();
	stop_all_tasks();
	// Destroys the idle tasks; a running one is held by its promise's callback until its run ends.
	tasks_.clear();
	active_ = false;
	return {};
}

ret_t qarn_task_manager::qarn_reset(qarn_application *)
{
	last_lap_time_ = 0;
	return {};
}

bool qarn_task_manager::is_finished()
{
	for (const auto &[name, task] : tasks_) {
		if (!task->is_running())
			continue;
		QARN_LOG(LOG_TASK, log_severity::INFO)
			.append_string(fmt::sprintf("Waiting for task: '%s'", task->def.name));
		// One running task is enough for the answer, so only the first in name order is logged.
		return false;
	}
	return true;
}

ret_t qarn_task_manager::late_prepare()
{
	if (error_set_ != nullptr) {
		const std::string build = session_ != nullptr ? session_->get_corvo_build() : std::string("unknown");
		if (ret_t r = error_set_->set_error(DEVICE_ERROR_RESTARTED,
						    fmt::sprintf("Started at %s, version %s",
								 format_time_utc(clock_.wall()), build)))
			log_ret(r, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	}
	// The callback keeps this, so the timer has to be cancelled before the manager goes, as the
	// shutdown paths and the destructor do.
	check_timer_->async_wait_interval(check_interval, [this](const ret_t &fired) {
		if (fired) {
			log_ret(fired, LOG_CORVO, log_severity::ERROR, QARN_FFL);
			return;
		}
		if (ret_t r = check_task_status(clock_.wall()))
			log_ret(r, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	});
	return {};
}

ret_t qarn_task_manager::check_task_status(time_point_ns lap_time)
{
	if (!app_->is_initialized())
		return {};
	const time_point_ns now = clock_.steady();
	// The switch exists to test crash reporting of a stalled loop.
	if (trigger_panic_loop_) {
		// The first check only notes the time. The next one comes a check_interval later, which is
		// past panic_after, and panics.
		if (panic_armed_at_ == 0)
			panic_armed_at_ = now;
		else if (now - panic_armed_at_ > panic_after)
			qarn_panic(QARN_FFL, "Explicitly trigger panic after 20 seconds of looping from the qarn config "
					     "- trigger_panic.qarn_loop");
	}
	last_lap_time_ = lap_time;

	// Measured from when the run was due: a task rescheduled into the
	// future while it runs counts only from then.
	std::string stuck;
	for (const auto &[name, task] : tasks_) {
		// A run due 11 minutes ago gives 660 seconds, over the limit of 600, and is reported as 11
		// minutes.
		if (!task->is_running() || now - task->next_run <= stuck_after)
			continue;
		if (!stuck.empty())
			stuck += ", ";
		stuck += fmt::sprintf("Task '%s' has been running for %f minutes", task->def.name,
				      static_cast<double>(now - task->next_run) / NS_PER_MINUTE);
	}
	if (error_set_ == nullptr)
		return {};
	// All stuck tasks share one device error, so their texts are joined, and it is cleared only
	// when no task is stuck any more.
	ret_t r = stuck.empty() ? error_set_->do_clear_error(DEVICE_ERROR_STUCK_TASK, "")
				: error_set_->set_error(DEVICE_ERROR_STUCK_TASK, stuck);
	if (r)
		log_ret(r, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	return {};
}

time_point_ns qarn_task_manager::to_wall(time_point_ns steady) const
{
	// Shifts by the present gap between the clocks: with steady at 160 seconds and wall at 1000, a
	// steady time of 100 becomes 940, a minute ago. 0 means not set and stays 0.
	return steady == 0 ? 0 : steady + clock_.wall() - clock_.steady();
}

} // namespace qarn
