#pragma once

// The catalogue fetches of every collection of the registry, begun as one
// queue: a few at once, the next as one ends, in the order their runs
// started, so that a change on every collection of a large zone (a start,
// a bulk edit, a content provider's change) is a stream of requests at the
// rate the request queue takes them instead of a burst it refuses.
// Application loop only (asserted); no locks.

#include "util/ret_value.h"

#include <absl/functional/any_invocable.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace qarn {

class qarn_promise;

class collection_fetch_queue final : public std::enable_shared_from_this<collection_fetch_queue> {
public:
	// Fetches in flight at once: each is one catalogue request at a time, a
	// small share of the request layer's parallel limit.
	static constexpr size_t IN_FLIGHT = 8;

	// Begins the fetch under the promise given; its immediate result.
	using begin_fn = absl::AnyInvocable<ret_t(qarn_promise *)>;

	// Hangs the fetch below parent and begins it now when there is room,
	// else once the fetches ahead of it have ended: at the back, or at the
	// front when the player waits for it (a collection's first user).
	// parent completes when the fetch does.
	void enter(qarn_promise *parent, bool first, begin_fn begin);
	// The fetches that wait end with why, unbegun (a clear, the quit).
	void cancel_waiting(const ret_t &why);
	// The request queue freed a slot: fetches begin again after one that
	// the full queue refused.
	void room_freed();

	size_t in_flight() const noexcept { return in_flight_; }
	size_t waiting() const noexcept { return waiting_.size(); }
	bool held_for_room() const noexcept { return held_for_room_; }
	// Begun since the start.
	uint64_t begun() const noexcept { return begun_; }

private:
	struct waiter {
		// Pending while the fetch waits; the fetch hangs below it.
		qarn_promise *slot = nullptr;
		begin_fn begin;
	};

	void begin_while_room();
	void begin_one(waiter w);
	void ended(const ret_t &result);

	std::deque<waiter> waiting_;
	size_t in_flight_ = 0;
	uint64_t begun_ = 0;
	// Set while begin_while_room runs: a fetch that ends at once (refused
	// before its request) makes room in that loop, not by a nested call.
	bool beginning_ = false;
	// The request queue refused a fetch: none begins until it frees a slot.
	bool held_for_room_ = false;
};

} // namespace qarn
