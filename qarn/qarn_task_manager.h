#pragma once

// Periodic work of every module: named tasks that the task manager runs on
// the application loop, one period after a success and after a growing
// back-off after a failure.

#include "qarn/module.h"
#include "util/clock.h"
#include "util/ffl.h"
#include "util/ret_value.h"

#include <absl/container/inlined_vector.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qarn {

class qarn_application;
class qarn_cmd_interface;
class qarn_config;
class qarn_deadline_timer;
class qarn_error_set_interface;
class qarn_interval_timer;
class qarn_metric_collector_interface;
class qarn_promise;
class qarn_select;
class qarn_session_interface;
class qarn_task_interface;
class qarn_task_manager;

// Receives the task, the root promise of the run (hang asynchronous steps
// under it, never resolve it) and the wall-clock time; returns the run's
// immediate result.
using qarn_task_fn = std::function<ret_t(qarn_task_interface *, qarn_promise *, time_point_ns)>;

struct qarn_task_def {
	// "module::task"; the key of every look-up.
	std::string name;
	// Delay after a successful run.
	duration_ns period = 0;
	// Base delay after a failed run, multiplied by the back-off count.
	duration_ns retry = 0;
	qarn_task_fn fn;
	// Device error that repeated failures set; 0 for none.
	int32_t error_code = 0;
	// Consecutive failures that pass before the device error is set.
	int32_t error_threshold = 0;
	// Result codes that count neither for the device error nor as a failure
	// in the metrics; the back-off still grows.
	absl::InlinedVector<ret_code_t, 12> ignored_codes;
	// Label of the task's metrics; tasks of one kind may share it.
	std::string metric_name;
};

// metric_name becomes the name.
qarn_task_def make_task_def(std::string name, duration_ns period, duration_ns retry, qarn_task_fn fn,
			    int32_t error_code, int32_t error_threshold, const ret_code_t *ignored_codes,
			    size_t ignored_count);

// One task, as its function and other modules see it.
class qarn_task_interface {
public:
	virtual ~qarn_task_interface() = default;

	// One-shot overrides for the next computation of the next run, meant for
	// the task function during its run.
	virtual void set_next_period(duration_ns period) = 0;
	virtual void set_next_delays(duration_ns period, duration_ns retry) = 0;
	// jitter in [-1, 1]: the share of half the delay's whole seconds added.
	virtual void set_next_delays_and_jitter(duration_ns period, duration_ns retry, double jitter) = 0;

	// Steady-clock times; 0 when not set.
	virtual time_point_ns get_next_run() const = 0;
	virtual time_point_ns get_last_run() const = 0;
	[[nodiscard]] virtual ret_t get_last_result() const = 0;
	virtual bool is_running() const = 0;
};

// Where the task manager reads the clocks and the jitter. Tests step time
// with their own instead of waiting.
struct task_clock {
	std::function<time_point_ns()> steady;
	std::function<time_point_ns()> wall;
	// Uniform in [0, 1).
	std::function<double()> random;
};

task_clock system_task_clock();

// A registered task. Touched on the application loop only, by the manager
// and its status views.
class qarn_task final : public qarn_task_interface, public std::enable_shared_from_this<qarn_task> {
public:
	qarn_task(qarn_task_manager &manager, qarn_task_def def);
	~qarn_task() override;
	qarn_task(const qarn_task &) = delete;
	qarn_task &operator=(const qarn_task &) = delete;

	void set_next_period(duration_ns period) override;
	void set_next_delays(duration_ns period, duration_ns retry) override;
	void set_next_delays_and_jitter(duration_ns period, duration_ns retry, double jitter) override;
	time_point_ns get_next_run() const override { return next_run; }
	time_point_ns get_last_run() const override { return last_run; }
	[[nodiscard]] ret_t get_last_result() const override { return last_result; }
	bool is_running() const override { return promise != nullptr; }

	qarn_task_manager *manager;
	const qarn_task_def def;
	// Of the last completed run, as the function returned it.
	ret_t last_result;
	time_point_ns run_started = 0;
	// next_run as the current run started: a different one was asked for
	// during the run.
	time_point_ns run_due_at = 0;
	// The run that run_paced asked for last, and the start of the last run
	// it asked for; 0 when none.
	time_point_ns paced_at = 0;
	time_point_ns paced_started = 0;
	qarn_ffl run_scheduled_by;
	time_point_ns next_run = 0;
	// Cleared when a run starts.
	qarn_ffl scheduled_by;
	time_point_ns last_run = 0;
	qarn_ffl last_run_scheduled_by;
	duration_ns last_took = 0;
	duration_ns last_successful_took = 0;
	// Consecutive failures counted for the device error.
	int32_t failure_count = 0;
	// Multiplier of the retry interval, 0 to 30.
	uint32_t backoff = 0;
	// The last failure consisted only of ignored codes.
	bool ignored = false;
	// The root of the current run; set while running, not owned.
	qarn_promise *promise = nullptr;
	std::shared_ptr<qarn_deadline_timer> timer;
	// Unregistered or shut down: never scheduled again.
	bool shut_down = false;
	// Its place among the tasks that wait for room in the request queue
	// (the order of their first refusal); 0 when it does not wait.
	uint64_t queue_wait_place = 0;
	// Woken by a freed request slot and not started since.
	bool woken_for_slot = false;

	struct override_t {
		bool period = false;
		bool retry = false;
		bool jitter = false;
		duration_ns period_value = 0;
		duration_ns retry_value = 0;
		double jitter_value = 0;
	} next;
};

class qarn_task_manager_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_LOOP;
	using qarn_module_instance::qarn_module_instance;

	// Scheduling: FAIL_NOT_FOUND for an unknown name; after shutdown they
	// succeed and do nothing.
	[[nodiscard]] virtual ret_t run_in(std::string_view name, duration_ns delay, qarn_ffl ffl) = 0;
	// Only when the last run succeeded.
	[[nodiscard]] virtual ret_t run_in_if_not_failed(std::string_view name, duration_ns delay, qarn_ffl ffl) = 0;
	[[nodiscard]] virtual ret_t run_now(std::string_view name, qarn_ffl ffl) = 0;
	[[nodiscard]] virtual ret_t run_now_if_not_failed(std::string_view name, qarn_ffl ffl) = 0;
	// Only when the last run failed.
	[[nodiscard]] virtual ret_t run_now_if_failed(std::string_view name, qarn_ffl ffl) = 0;
	// Only moves a run earlier.
	[[nodiscard]] virtual ret_t run_in_if_sooner(std::string_view name, duration_ns delay, qarn_ffl ffl) = 0;
	// A run that takes a change within delay: a run due by then keeps its
	// time; while the task runs (it took what it writes as it began), one
	// more after it.
	[[nodiscard]] virtual ret_t run_within(std::string_view name, duration_ns delay, qarn_ffl ffl) = 0;
	// A run that a peer's message asks for (a pushed change, a live update):
	// in delay, but no sooner than PACED_GAP after the last such run began;
	// while a run is due by then, nothing more (one due later, a forced
	// poll's draw within the hour say, is brought forward to it). One
	// run at most waits while one runs, so no rate of messages becomes the
	// same rate of requests. unless_failed: as run_in_if_not_failed, a run
	// whose failure holds the back-off is not brought forward.
	static constexpr duration_ns PACED_GAP = 5 * NS_PER_SEC;
	[[nodiscard]] virtual ret_t run_paced(std::string_view name, duration_ns delay, bool unless_failed,
					      qarn_ffl ffl) = 0;
	// Empty for an unknown name.
	virtual std::shared_ptr<qarn_task_interface> get_task(std::string_view name) = 0;
	// The task is made unscheduled: it runs once a scheduling call asks.
	virtual void register_task(const qarn_task_def &def) = 0;
	// A run still going completes, and is not rescheduled.
	virtual void unregister_task(std::string_view name) = 0;
	virtual std::ostream &tasks_to_html(std::ostream &out) = 0;
};

// The task manager, module "loop".
class qarn_task_manager final : public qarn_task_manager_interface {
public:
	explicit qarn_task_manager(qarn_application *app);
	~qarn_task_manager() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_shutdown(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	[[nodiscard]] ret_t qarn_reset(qarn_application *app) override;
	json_ptr get_json() override;
	bool is_finished() override;

	[[nodiscard]] ret_t run_in(std::string_view name, duration_ns delay, qarn_ffl ffl) override;
	[[nodiscard]] ret_t run_in_if_not_failed(std::string_view name, duration_ns delay, qarn_ffl ffl) override;
	[[nodiscard]] ret_t run_now(std::string_view name, qarn_ffl ffl) override;
	[[nodiscard]] ret_t run_now_if_not_failed(std::string_view name, qarn_ffl ffl) override;
	[[nodiscard]] ret_t run_now_if_failed(std::string_view name, qarn_ffl ffl) override;
	[[nodiscard]] ret_t run_in_if_sooner(std::string_view name, duration_ns delay, qarn_ffl ffl) override;
	[[nodiscard]] ret_t run_within(std::string_view name, duration_ns delay, qarn_ffl ffl) override;
	[[nodiscard]] ret_t run_paced(std::string_view name, duration_ns delay, bool unless_failed,
				      qarn_ffl ffl) override;
	std::shared_ptr<qarn_task_interface> get_task(std::string_view name) override;
	void register_task(const qarn_task_def &def) override;
	void unregister_task(std::string_view name) override;
	std::ostream &tasks_to_html(std::ostream &out) override;

	// The definition of the first task of that name; null when unknown.
	const qarn_task_def *get_def(std::string_view name);
	std::shared_ptr<qarn_task> get_concrete_task(std::string_view name);

	// One run now, whatever the schedule: FAIL_BUSY while the task runs.
	[[nodiscard]] ret_t execute_task(qarn_task &task, time_point_ns wall);
	// The periodic check: reports runs older than ten minutes as a device error.
	[[nodiscard]] ret_t check_task_status(time_point_ns lap_time);
	// Room in the request queue: the tasks that last met a full queue are
	// woken, oldest first, as many as there is room for less those woken
	// before and not started yet.
	void wake_for_request_slots(int64_t room);

	void set_clock(task_clock clock) { clock_ = std::move(clock); }
	const task_clock &get_clock() const noexcept { return clock_; }
	qarn_select *get_loop() const noexcept { return loop_; }
	// In name order.
	std::vector<std::shared_ptr<qarn_task>> get_tasks() const;
	size_t queue_waiting_count() const noexcept { return queue_waiters_.size(); }

private:
	friend class qarn_task;

	[[nodiscard]] ret_t get_concrete_task_if_active(std::string_view name, qarn_ffl ffl, std::shared_ptr<qarn_task> &out);
	void do_schedule_next_run(qarn_task &task, time_point_ns time, qarn_ffl ffl);
	void task_done_callback(qarn_task &task, const ret_t &result, time_point_ns started_next_run);
	// A run started: it no longer holds a freed slot it was woken for.
	void note_run_started(qarn_task &task);
	// After a run: a refusal of the full request queue keeps (or gives) the
	// task its place among the waiters; anything else takes it out.
	void update_queue_wait(qarn_task &task, const ret_t &result);
	void forget_queue_wait(qarn_task &task);
	void task_update_next_run(qarn_task &task, duration_ns period, double jitter, duration_ns retry,
				  const ret_t &result);
	void count_failure_for_device_error(qarn_task &task, const ret_t &result, const ret_t &filtered,
					    time_point_ns previous_last_run);
	void clear_device_error(const qarn_task &task);
	void create_metrics(const std::string &metric_name);
	[[nodiscard]] ret_t late_prepare();
	void stop_all_tasks();
	// Null: the application has no command table.
	void register_commands(qarn_cmd_interface *cmds);
	// Steady time as wall time for the status views.
	time_point_ns to_wall(time_point_ns steady) const;
	json_ptr task_to_json(const qarn_task &task) const;

	qarn_application *app_;
	qarn_error_set_interface *error_set_ = nullptr;
	qarn_metric_collector_interface *metric_collector_ = nullptr;
	qarn_session_interface *session_ = nullptr;
	qarn_select *loop_;
	bool trigger_panic_loop_ = false;
	// Steady time of the first check made with the panic switch on.
	time_point_ns panic_armed_at_ = 0;
	time_point_ns last_lap_time_ = 0;
	std::shared_ptr<qarn_interval_timer> check_timer_;
	// By name: every scheduling call finds its task here.
	std::map<std::string, std::shared_ptr<qarn_task>, std::less<>> tasks_;
	// The tasks waiting for room in the request queue, by place.
	std::map<uint64_t, std::weak_ptr<qarn_task>> queue_waiters_;
	uint64_t last_queue_wait_place_ = 0;
	// Woken for a freed slot and not started yet.
	int64_t woken_for_slots_ = 0;
	bool active_ = true;
	std::vector<std::string> pending_metric_names_;
	std::unordered_map<std::string, prometheus::Histogram *> histograms_;
	std::unordered_map<std::string, prometheus::Counter *> failure_counters_;
	prometheus::Family<prometheus::Histogram> *histogram_family_ = nullptr;
	prometheus::Family<prometheus::Counter> *counter_family_ = nullptr;
	task_clock clock_;
};

extern const qarn_module_descriptor task_manager_module_descriptor;

} // namespace qarn
