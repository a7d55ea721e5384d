#include "tools/render/render_clock.h"

#include "util/thread_role.h"

namespace qarn::render {

render_clock::~render_clock()
{
	release();
}

void render_clock::hold()
{
	const std::lock_guard lock(mutex_);
	hold_clocks();
	held_ = true;
	moved_to_ = 0;
	stalled_ = false;
	moved_at_ = std::chrono::steady_clock::now();
	set_clock_mover(this);
}

void render_clock::release()
{
	const std::lock_guard lock(mutex_);
	if (!std::exchange(held_, false))
		return;
	set_clock_mover(nullptr);
	release_clocks();
}

void render_clock::on_player_idle()
{
	const std::lock_guard lock(mutex_);
	// Looked at again under the lock: work may have come since the caller
	// found none, and another thread may have moved the clock already.
	if (!held_ || held_clock_work_count() != 0 || (moved_to_ != 0 && last_clock_tick() < moved_to_))
		return;
	stalled_ = false;
	move_locked();
}

bool render_clock::check_stall()
{
	QARN_ASSERT_APPLICATION_THREAD();
	const std::lock_guard lock(mutex_);
	if (!held_)
		return false;
	if (!stalled_ && std::chrono::steady_clock::now() - moved_at_ < STALL_LIMIT)
		return false;
	stalled_ = true;
	++forced_moves_;
	move_locked();
	return true;
}

int64_t render_clock::forced_moves()
{
	const std::lock_guard lock(mutex_);
	return forced_moves_;
}

void render_clock::move_locked()
{
	output_.play_tick();
	advance_clocks(TICK);
	moved_to_ = steady_now();
	moved_at_ = std::chrono::steady_clock::now();
}

} // namespace qarn::render
