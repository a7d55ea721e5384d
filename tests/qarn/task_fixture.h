#pragma once

// An application with the framework's own modules (and what a test adds)
// and a task manager on a clock the test steps by hand, so back-off and stuck
// runs need no waiting.

#include "qarn/app.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/session/session_modules.h"
#include "qarn/util/promise.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/socket/deadline_timer.h"
#include "tests/qarn/fake_modules.h"
#include "tests/support/emulation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace qarn::test {

constexpr duration_ns SEC = NS_PER_SEC;

struct manual_clock {
	time_point_ns steady = 5000 * NS_PER_SEC;
	time_point_ns wall = 1700000000 * NS_PER_SEC;
	// 0.5 gives no jitter.
	double random = 0.5;

	void advance(duration_ns d)
	{
		steady += d;
		wall += d;
	}
};

// What a task function returns, run after run; success when the list is out.
struct task_script {
	std::deque<ret_t> results;
	int runs = 0;
	// Set: the run also hangs this child under its root and leaves it pending.
	bool leave_pending = false;
	qarn_promise *pending = nullptr;

	qarn_task_fn fn()
	{
		return [this](qarn_task_interface *, qarn_promise *root, time_point_ns) {
			++runs;
			if (leave_pending)
				pending = new qarn_promise_child(root, QARN_FFL);
			if (results.empty())
				return ret_t{};
			ret_t r = results.front();
			results.pop_front();
			return r;
		};
	}
};

// The framework's own modules: an application without the floors above it.
inline qarn_module_table framework_table()
{
	qarn_module_table table = make_module_table();
	register_session_modules(table);
	register_framework_modules(table);
	register_health_modules(table);
	return table;
}

class task_fixture : public app_fixture {
protected:
	void SetUp() override
	{
		app_fixture::SetUp();
		app = make_app(module_table());
		prepare(*app);
		ASSERT_FALSE(app->start());
		drain();
		// The tests start from an empty manager: the periodic tasks of the
		// built-in modules (the log upload's flush) are taken out again.
		std::vector<std::string> names;
		for (const auto &task : tm->get_tasks())
			names.push_back(task->def.name);
		for (const std::string &name : names)
			tm->unregister_task(name);
	}
	void TearDown() override
	{
		if (app) {
			quit_and_shut_down(*app);
			app.reset();
		}
		app_fixture::TearDown();
	}

	// The modules of the application under test.
	virtual qarn_module_table module_table() { return framework_table(); }

	// Binds the test's pointers and clock before the application starts.
	virtual void prepare(qarn_application &a)
	{
		tm = a.find<qarn_task_manager>();
		errors = a.find<qarn_error_set_interface>();
		metrics = &a.find<qarn_metric_collector_interface>()->get_metrics();
		tm->set_clock({[this] { return clock.steady; }, [this] { return clock.wall; },
			       [this] { return clock.random; }});
	}

	// Runs what has been posted to the application loop so far.
	void drain()
	{
		for (int i = 0; i < 200 && app->get_loop().get_runnable_count() > 0; ++i)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	}

	std::shared_ptr<qarn_task> add_task(const std::string &name, task_script &script, duration_ns period,
					    duration_ns retry, int32_t error_code = 0, int32_t threshold = 0,
					    std::vector<ret_code_t> ignored = {})
	{
		tm->register_task(make_task_def(name, period, retry, script.fn(), error_code, threshold, ignored.data(),
						ignored.size()));
		return tm->get_concrete_task(name);
	}

	// Runs the loop until done() holds, or a bound that only a hang reaches
	// (stretched under the device build's emulator, and in real time, which
	// goes on while a test holds the clocks); whether done() held when the
	// loop ended. The drain that follows may start what comes next (a
	// task's own timer, due at once): that is the next thing to wait for,
	// not a reason to say this one never came.
	template <typename F>
	bool run_until(F done, duration_ns bound = 20 * NS_PER_SEC)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(bound * emulation_slowdown());
		while (!done() && std::chrono::steady_clock::now() < end)
			EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
		const bool reached = done();
		drain();
		return reached;
	}

	// One run of the task to its end, as its timer would start it; the
	// run's result. A run its own timer started already (a task that asks
	// for its next run at once) ends first.
	ret_t run_task(const std::string &name, duration_ns bound = 20 * NS_PER_SEC)
	{
		std::shared_ptr<qarn_task> task = tm->get_concrete_task(name);
		EXPECT_NE(task, nullptr) << name;
		if (task == nullptr)
			return QARN_RET(FAIL, "no task %s", name.c_str());
		EXPECT_TRUE(run_until([&] { return !task->is_running(); }, bound)) << name;
		EXPECT_FALSE(tm->execute_task(*task, clock.wall)) << name;
		EXPECT_TRUE(run_until([&] { return !task->is_running(); }, bound)) << name;
		return task->last_result;
	}

	// One run when the task is due, as its timer would start it.
	void run_due(qarn_task &task)
	{
		if (task.next_run > clock.steady)
			clock.advance(task.next_run - clock.steady);
		ASSERT_FALSE(tm->execute_task(task, clock.wall));
	}

	std::unique_ptr<qarn_application> app;
	qarn_task_manager *tm = nullptr;
	qarn_error_set_interface *errors = nullptr;
	qarn_metrics *metrics = nullptr;
	manual_clock clock;
};

} // namespace qarn::test
