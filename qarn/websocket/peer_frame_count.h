#pragma once

// The peer's frames of one kind that call for no answer of their own
// (pings, pongs not asked for, frames the owner does not read), counted
// rather than logged one by one: a peer that floods them would flood the
// log. One record per interval; more than the bound within one interval is
// a flood, for the owner to end the connection with.
// Threads: its owner's (the application loop); no locks.

#include "qarn/log/log_tags.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstddef>

namespace qarn {

// How the records name a kind: "Ping" and "pings" make "Ping flood: 61 pings
// from the peer in 0.4 s" and "Pings from the peer: 2 in 60.0 s". A count
// within the bound is told at severity.
struct peer_frame_kind {
	const char *name;
	const char *plural;
	log_severity severity;
	log_tag tag;
};

class peer_frame_count {
public:
	static constexpr duration_ns RECORD_INTERVAL = 60 * NS_PER_SEC;
	// Each frame costs the loop's core, and a peer that sends them without
	// end would hold it.
	static constexpr size_t MAX_PER_INTERVAL = 60;

	explicit peer_frame_count(peer_frame_kind kind) noexcept : kind_(kind) {}

	// One more at now, after the record of an interval that is over. Past
	// the bound the flood's FAIL_LIMIT.
	[[nodiscard]] ret_t add(time_point_ns now);
	// The interval's count in one record, if there is one, and a new interval.
	void record(time_point_ns now);

private:
	peer_frame_kind kind_;
	size_t count_ = 0;
	time_point_ns since_ = 0;
};

} // namespace qarn
