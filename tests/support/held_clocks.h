#pragma once

// Held for a scope: the clocks move only by advance_clocks, and a test that
// fails halfway still lets them go.

#include "util/clock_advance.h"

namespace qarn::test {

class held_clocks {
public:
	held_clocks() { hold_clocks(); }
	~held_clocks() { release_clocks(); }
	held_clocks(const held_clocks &) = delete;
	held_clocks &operator=(const held_clocks &) = delete;
};

} // namespace qarn::test
