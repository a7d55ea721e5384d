#pragma once

// The session fixture with the health modules' tasks run one at a time to
// their end, on the task clock the test steps.

#include "tests/qarn/session/session_fixture.h"

#include <string>

namespace qarn::test {

class health_fixture : public session_fixture {
protected:
	// How long after now the task runs next.
	duration_ns next_run_in(const std::string &name)
	{
		std::shared_ptr<qarn_task> task = tm->get_concrete_task(name);
		return task != nullptr ? task->next_run - clock.steady : -1;
	}
};

} // namespace qarn::test
