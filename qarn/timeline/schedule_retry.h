#pragma once

// How the scheduler waits when a run finds nothing it may play: each try
// waits twice as long as the one before, up to the task's period, so that a
// player offline with nothing cached neither spins nor floods its log. Only
// a change of state is worth a log record: finding nothing, finding nothing
// with the network in another state, finding a track again.
// Application thread only; no lock.

#include "util/clock.h"

#include <cstdint>

namespace qarn {

class qarn_schedule_retry {
public:
	static constexpr duration_ns FIRST_DELAY = 5 * NS_PER_SEC;
	static constexpr duration_ns LAST_DELAY = 60 * NS_PER_SEC;

	// A run found nothing to play: the wait before the next try.
	duration_ns on_nothing_found(bool offline) noexcept;
	// A run placed what it wanted.
	void on_found() noexcept;

	bool is_waiting() const noexcept { return tries_ > 0; }
	int32_t get_tries() const noexcept { return tries_; }
	// The last call changed the state: it needs its one log record.
	bool state_changed() const noexcept { return changed_; }

private:
	int32_t tries_ = 0;
	bool offline_ = false;
	duration_ns delay_ = 0;
	bool changed_ = false;
};

} // namespace qarn
