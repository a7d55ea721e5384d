#include "tools/render/render_clock.h"

#include "util/clock_advance.h"
#include "util/thread_role.h"

#include <asio/io_context.hpp>

namespace qarn::render {

render_clock::~render_clock()
{
	release();
}

void render_clock::hold()
{
	hold_clocks();
	held_ = true;
	moved_to_ = 0;
	stalled_ = false;
	busy_since_ = std::chrono::steady_clock::now();
}

void render_clock::release()
{
	if (!std::exchange(held_, false))
		return;
	release_clocks();
}

bool render_clock::step()
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (!held_)
		return false;
	// Timers the last move made due are no posted work: they run now, so
	// the player's work of this moment is all done before the next one.
	app_.get_loop().get_io_context().poll();
	// The tick mostly ends without the application thread; a short wait
	// lets the loop run whatever the tick posts to it.
	const bool ticked = moved_to_ == 0 || wait_clock_tick(moved_to_, TICK_WAIT);
	const auto now = std::chrono::steady_clock::now();
	if (ticked && held_clock_work_count() == 0) {
		stalled_ = false;
	} else {
		if (!stalled_ && now - busy_since_ < STALL_LIMIT)
			return false;
		stalled_ = true;
		++forced_moves_;
	}
	output_.play_tick();
	advance_clocks(TICK);
	moved_to_ = steady_now();
	busy_since_ = now;
	return true;
}

} // namespace qarn::render
