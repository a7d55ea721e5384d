#pragma once

// The render host's clock. It holds the player's clocks and moves them one
// playback tick on at a time, each time the player has done everything it
// had to do at the current moment: the tick of that moment has run and no
// posted job or disk operation is left anywhere. The player thus meets the
// same moments with the same work done at each, however loaded the machine
// is; only the real time a render takes changes.

#include "qarn/app.h"
#include "tools/render/render_audio.h"

#include <chrono>
#include <cstdint>

namespace qarn::render {

class render_clock {
public:
	static constexpr duration_ns TICK = render_output::TICK;
	// Real time the player may stay busy at one moment before the clock
	// moves on all the same; until the player is idle again the clock then
	// waits no longer for it, so a player that hangs runs into the host's
	// time limit instead of hanging the host.
	static constexpr std::chrono::seconds STALL_LIMIT{5};
	// Real time the clock waits for a tick before it looks at the
	// application loop again.
	static constexpr duration_ns TICK_WAIT = NS_PER_MS;

	render_clock(qarn_application &app, render_output &output) : app_(app), output_(output) {}
	// The clocks follow the system's again.
	~render_clock();
	render_clock(const render_clock &) = delete;
	render_clock &operator=(const render_clock &) = delete;

	void hold();
	void release();
	// Application thread, between its loop's handlers (it runs the ones
	// that are ready first): moves the clock one tick on when the player is
	// idle. False when it is still busy.
	bool step();
	// Moves made only because the player stayed busy past STALL_LIMIT.
	int64_t forced_moves() const noexcept { return forced_moves_; }

private:
	qarn_application &app_;
	render_output &output_;
	bool held_ = false;
	// The moment the clock was last moved to, whose tick has to run before
	// the next move; 0 before the first.
	time_point_ns moved_to_ = 0;
	std::chrono::steady_clock::time_point busy_since_{};
	bool stalled_ = false;
	int64_t forced_moves_ = 0;
};

} // namespace qarn::render
