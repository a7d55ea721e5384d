#pragma once

// The render host's clock. It holds the player's clocks and moves them one
// playback tick on at a time, each time the player has done everything it
// had to do at the current moment: the tick of that moment has run and no
// posted job, timer handler or disk operation is left anywhere. The player
// meets the same moments with the same work done at each, however loaded
// the machine is; only the real time a render takes changes. The move is
// made by the player's thread that finds it idle (clock_mover), so moments
// that need nothing of the host's loop pass without waking it.

#include "tools/render/render_audio.h"
#include "util/clock_advance.h"

#include <chrono>
#include <cstdint>
#include <mutex>

namespace qarn::render {

class render_clock final : public clock_mover {
public:
	static constexpr duration_ns TICK = render_output::TICK;
	// Real time the player may stay busy at one moment before the host
	// moves the clock on all the same; until the player is idle again the
	// host then waits no longer for it, so a player that hangs runs into
	// the host's time limit instead of hanging the host.
	static constexpr std::chrono::seconds STALL_LIMIT{5};

	explicit render_clock(render_output &output) : output_(output) {}
	// The clocks follow the system's again. The player's threads, which
	// may call the mover, have ended before.
	~render_clock();
	render_clock(const render_clock &) = delete;
	render_clock &operator=(const render_clock &) = delete;

	void hold();
	void release();
	// Host thread, at least every few milliseconds while the player runs:
	// forces a move once the clock has stood still for STALL_LIMIT, and at
	// every call after that until the player is idle again. True while so.
	bool check_stall();
	// Moves made only because the player stayed busy past STALL_LIMIT.
	int64_t forced_moves();

	// Any of the player's threads.
	void on_player_idle() override;

private:
	void move_locked();

	render_output &output_;
	std::mutex mutex_;
	bool held_ = false;
	// The moment the clock was last moved to, whose tick has to run before
	// the next move; 0 before the first.
	time_point_ns moved_to_ = 0;
	std::chrono::steady_clock::time_point moved_at_{};
	bool stalled_ = false;
	int64_t forced_moves_ = 0;
};

} // namespace qarn::render
