#pragma once

#include "util/clock.h"
#include "util/ffl.h"

#include <functional>
#include <string>
#include <variant>

namespace qarn {

// Scoped stopwatch: slow work is reported, not aborted. When the timer is
// destroyed after a step that took longer than expected, it writes one
// NOTICE "Slow timer" record at the place of the step. The context may be
// given as a function, so a text that is formatted per call is only built
// when the record is written.
class qarn_timer {
public:
	using context_fn = std::function<std::string()>;

	qarn_timer(qarn_ffl ffl, duration_ns expected, std::string context);
	qarn_timer(qarn_ffl ffl, duration_ns expected, context_fn context);
	~qarn_timer();

	qarn_timer(const qarn_timer &) = delete;
	qarn_timer &operator=(const qarn_timer &) = delete;

	// Writes the record now when the time since construction exceeds expected.
	void report(qarn_ffl ffl, duration_ns expected, const std::string &context) const;

private:
	std::string context_text() const;

	qarn_ffl ffl_;
	duration_ns expected_;
	std::variant<std::string, context_fn> context_;
	time_point_ns start_;
};

} // namespace qarn
