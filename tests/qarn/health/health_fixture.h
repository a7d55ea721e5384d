#pragma once

// The session fixture with the health modules' tasks run one at a time to
// their end, on the task clock the test steps.

#include "tests/qarn/session/session_fixture.h"

#include <string>

namespace qarn::test {

class health_fixture : public session_fixture {
protected:
	// Runs the task once, as its timer would, until its promise has ended;
	// its result.
	ret_t run_task(const std::string &name)
	{
		std::shared_ptr<qarn_task> task = tm->get_concrete_task(name);
		EXPECT_NE(task, nullptr) << name;
		if (task == nullptr)
			return QARN_RET(FAIL, "no task %s", name.c_str());
		EXPECT_FALSE(tm->execute_task(*task, clock.wall));
		EXPECT_TRUE(run_until([&] { return !task->is_running(); })) << name;
		return task->last_result;
	}

	// How long after now the task runs next.
	duration_ns next_run_in(const std::string &name)
	{
		std::shared_ptr<qarn_task> task = tm->get_concrete_task(name);
		return task != nullptr ? task->next_run - clock.steady : -1;
	}

	template <typename F>
	bool run_until(F done)
	{
		const real_deadline give_up(20 * NS_PER_SEC);
		while (!done() && !give_up.passed())
			EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
		drain();
		return done();
	}
};

} // namespace qarn::test
