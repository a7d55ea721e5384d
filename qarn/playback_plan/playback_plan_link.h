#pragma once

// The wait before the plan module makes the live connection again after
// its end. A connection that fails before its connection_ack or within a
// minute of it, or that a limit ends (the service flooded it), was no good
// one: the wait grows from the one before, so a service that refuses,
// breaks or floods each connection is tried less and less often. One that
// lasted ten minutes lets the wait start over.
// Threads: the plan module's (the application loop); no locks.

#include "util/clock.h"
#include "util/ret_value.h"

namespace qarn {

class plan_link_back_off {
public:
	// The wait after a connection the client ended itself, or a good one.
	static constexpr duration_ns FIRST_MIN = 5 * NS_PER_SEC;
	static constexpr duration_ns FIRST_MAX = 30 * NS_PER_SEC;
	static constexpr duration_ns MAX_WAIT = 480 * NS_PER_SEC;
	static constexpr duration_ns SHORT_CONNECTION = 60 * NS_PER_SEC;
	static constexpr duration_ns HEALTHY_CONNECTION = 600 * NS_PER_SEC;

	void acknowledged(time_point_ns now) noexcept
	{
		acked_at_ = now;
		service_ended_ = false;
	}
	// The client ends the connection because of what the service did (it
	// ended a subscription): a failure all the same.
	void service_ended() noexcept { service_ended_ = true; }
	// The wait after the end of the connection at now, for reason (none:
	// the client ended it).
	duration_ns ended(time_point_ns now, const ret_t &reason);

private:
	time_point_ns acked_at_ = 0;
	bool service_ended_ = false;
	// The last grown wait; zero for none.
	duration_ns grown_ = 0;
};

} // namespace qarn
