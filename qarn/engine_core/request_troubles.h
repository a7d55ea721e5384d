#pragma once

// Threads: the playback thread, where the pipes finish their requests.
// Locks: none.

#include "util/ret_value.h"

#include <cstdint>
#include <functional>
#include <utility>

namespace qarn {

// The track requests of one pipe that failed in a row. From the fourth on,
// each failure asks for the health checks to run again at once, so the
// troubles list soon says what keeps the tracks from coming.
class request_troubles {
public:
	static constexpr int32_t RERUN_FROM = 4;

	explicit request_troubles(std::function<void()> rerun_checks) : rerun_checks_(std::move(rerun_checks)) {}

	// A request of the pipe ended; one cancelled or cut by the shutdown
	// tells nothing of the network and leaves the count.
	void on_request_done(const ret_t &result)
	{
		if (!result) {
			failures_ = 0;
			return;
		}
		if (ret_has_code(result, FAIL_CANCEL) || ret_has_code(result, FAIL_SHUTTING_DOWN))
			return;
		if (++failures_ >= RERUN_FROM && rerun_checks_)
			rerun_checks_();
	}

	int32_t failures_in_a_row() const noexcept { return failures_; }

private:
	std::function<void()> rerun_checks_;
	int32_t failures_ = 0;
};

} // namespace qarn
