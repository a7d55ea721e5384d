#pragma once

// The peer's messages of one kind that the player refuses (a live update
// that does not read, a value it cannot take), told once per interval
// rather than once each: the interval's first refusal in full, by its
// caller, the rest as one count when the interval is over or the count
// ends. The sibling of peer_frame_count, for messages that did call for
// something; the connection's message budget ends a flood of them.
// Threads: its owner's (the application loop); no locks.

#include "qarn/log/log_tags.h"
#include "util/clock.h"

#include <cstddef>
#include <string>
#include <utility>

namespace qarn {

class peer_refusal_count {
public:
	static constexpr duration_ns RECORD_INTERVAL = 60 * NS_PER_SEC;

	// kind names the message in the count's record: "Volume updates
	// refused: 41 more in 12.0 s".
	peer_refusal_count(std::string kind, log_tag tag) : kind_(std::move(kind)), tag_(tag) {}
	peer_refusal_count(const peer_refusal_count &) = delete;
	peer_refusal_count &operator=(const peer_refusal_count &) = delete;
	~peer_refusal_count();

	// One more refused at now. True when it is its interval's first, which
	// the caller tells in full; the count of an interval that is over is
	// told first.
	[[nodiscard]] bool add(time_point_ns now);
	// The refusals after the interval's first, in one record, and a new
	// interval.
	void record(time_point_ns now);

private:
	std::string kind_;
	log_tag tag_;
	size_t count_ = 0;
	time_point_ns since_ = 0;
};

} // namespace qarn
