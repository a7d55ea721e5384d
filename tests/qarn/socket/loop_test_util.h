#pragma once

#include "qarn/socket/select.h"
#include "util/clock.h"

#include <functional>

namespace qarn::test {

// Runs the loop in short steps until done() holds; gives up after a bound
// that only a hang reaches. Returns done().
inline bool run_until(qarn_select &loop, const std::function<bool()> &done,
		      duration_ns bound = 10 * NS_PER_SEC)
{
	const time_point_ns give_up = steady_now() + bound;
	while (!done() && steady_now() < give_up)
		EXPECT_FALSE(loop.run_for(10 * NS_PER_MS));
	return done();
}

} // namespace qarn::test
