#pragma once

// The messages a connection's peer sends on its own, whatever their kind,
// against what the service it stands for ever sends unasked: a burst after
// a quiet spell, then a sustained rate. Its answers to the connection's own
// requests (one answer a request) are the box's own traffic and never
// counted, so the bound holds however many requests the box makes: only the
// owner, where requests and their answers meet, can tell one from the
// other. A kind that calls for something (an update, a web request) costs
// the loop as much as one that calls for nothing, so the bound is the
// connection's, not the kind's. One record per interval; past the bound the
// FAIL_LIMIT for the connection to end with.
// Threads: its owner's (the application loop); no locks.

#include "qarn/log/log_tags.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstddef>

namespace qarn {

// What the peer may send: burst messages at once, then one every spacing.
struct peer_message_budget {
	size_t burst;
	duration_ns spacing;
};

class peer_message_rate {
public:
	static constexpr duration_ns RECORD_INTERVAL = 60 * NS_PER_SEC;

	peer_message_rate(peer_message_budget budget, log_tag tag) noexcept : budget_(budget), tag_(tag) {}

	// One more message at now. Past the budget the flood's FAIL_LIMIT, once
	// told at WARN; the owner ends the connection. channels: how many
	// channels the peer pushes changes on, each of which it may change at
	// once beyond the burst (a change that touches every one of them).
	[[nodiscard]] ret_t add(time_point_ns now, size_t channels = 0);
	// The interval's count in one record, if there is one, and a new interval.
	void record(time_point_ns now);

private:
	peer_message_budget budget_;
	log_tag tag_;
	// The moment the budget would be whole again; at most burst spacings
	// after now. A new connection's rate starts with its whole burst.
	time_point_ns full_at_ = 0;
	bool started_ = false;
	size_t count_ = 0;
	time_point_ns since_ = 0;
	bool flooded_ = false;
};

} // namespace qarn
