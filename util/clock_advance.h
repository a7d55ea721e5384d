#pragma once

#include "util/clock.h"

#include <cstdint>
#include <utility>

namespace qarn {

// A host that plays faster than real time (the render host) runs the
// player's clocks at the pace of its audio. None of this is used on the
// device, where both clocks read the system's at the cost of two relaxed
// loads and a fence more each.

// Moves qarn_now() and steady_now() forward together by d (> 0).
void advance_clocks(duration_ns d) noexcept;

// From here on both clocks stand still at their current readings and move
// only by advance_clocks, so no moment of the player depends on how fast
// the machine ran. release_clocks lets them follow the system's again; they
// move forward by the real time spent held, never back.
void hold_clocks() noexcept;
void release_clocks() noexcept;
bool clocks_held() noexcept;

// A loop whose timers wait in real time is told each time the clocks are
// moved, so that its timers see the new moment at once. Called on the
// thread that moves the clocks; listening ends before the listener goes.
class clock_move_listener {
public:
	virtual void on_clocks_moved() = 0;

protected:
	~clock_move_listener() = default;
};
void add_clock_move_listener(clock_move_listener *listener);
void remove_clock_move_listener(clock_move_listener *listener);

// One piece of queued work (a posted job, a disk operation, a timer's
// handler), counted while it lives and only when the clocks were held as it
// was made. A host that holds the clocks moves them on only once none is
// left: what a tick's work set going has finished before the next tick.
class held_clock_work {
public:
	held_clock_work() noexcept;
	held_clock_work(held_clock_work &&other) noexcept : counted_(std::exchange(other.counted_, false)) {}
	held_clock_work &operator=(held_clock_work &&) = delete;
	~held_clock_work();

private:
	bool counted_;
};

int64_t held_clock_work_count() noexcept;

// The player's pace-maker (the playback thread's tick) reports the steady
// time of each tick it has run, so the host knows the tick of the moment it
// moved the clocks to is done.
void report_clock_tick() noexcept;
time_point_ns last_clock_tick() noexcept;

// The host's part in moving held clocks. The player may be idle at any
// moment on any of its threads: the thread whose work ends last, or that
// reports the tick while no work is left, tells the mover at once, on its
// own thread and holding none of the player's locks. The mover looks again
// under its own lock (more may have come meanwhile) and may move the clocks
// on from there, so a render that needs nothing of the host at a moment
// goes on without waking it. Set while the clocks are held; setting it
// anew or to null waits for no call under way.
class clock_mover {
public:
	virtual void on_player_idle() = 0;

protected:
	~clock_mover() = default;
};
void set_clock_mover(clock_mover *mover) noexcept;

} // namespace qarn
