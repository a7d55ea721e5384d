#pragma once

// Threads: the loop the downloads run on; the token and the sign-in's state
// are read through the authentication module's any-thread getters. Locks:
// none of its own.

#include "util/clock.h"

#include <optional>

namespace qarn {

class qarn_auth_interface;
class qarn_select;

// Holds track downloads back while sign-in has not brought the access token
// they are sent with: at a start the engine asks for a track before the
// first sign-in has answered, and a download refused for want of a token
// would fail its track. The wait follows the sign-in itself: a download
// waits while one is under way or its retry is due (a request that timed
// out, no connection, a server error: none of them is the sign-in's
// failure), and goes at once once the back end has refused the device, to
// meet the request layer's refusal as before. The wait is shared by the
// engine's downloads and bounded from the first download that found no
// token, so that none waits for ever: by the ceiling while a sign-in is
// awaited, by the patience while nothing is known of one.
class track_token_gate {
public:
	// A sign-in answers within seconds on a working network.
	static constexpr duration_ns SIGN_IN_PATIENCE = 10 * NS_PER_SEC;
	// A sign-in awaited this long has met the longest delay after a refused
	// token (120 s) and its request's time-out (30 s), or two time-outs and
	// the retry between them: the back end is out of reach, and a download
	// goes to meet its own failure.
	static constexpr duration_ns SIGN_IN_CEILING = 180 * NS_PER_SEC;
	// How often a held download looks for the token.
	static constexpr duration_ns POLL = 100 * NS_PER_MS;

	// Without auth nothing waits.
	track_token_gate(qarn_auth_interface *auth, qarn_select &loop, duration_ns patience = SIGN_IN_PATIENCE)
		: auth_(auth), loop_(loop), patience_(patience)
	{
	}

	// Whether a download asked for at now (steady clock) waits.
	bool holds(time_point_ns now);
	qarn_select &loop() const noexcept { return loop_; }

private:
	qarn_auth_interface *const auth_;
	qarn_select &loop_;
	const duration_ns patience_;
	// When the first download found no token; none while one is held.
	std::optional<time_point_ns> first_wait_;
};

} // namespace qarn
