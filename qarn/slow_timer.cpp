#include "qarn/slow_timer.h"

#include "qarn/log/log.h"
#include "util/time.h"

namespace qarn {

qarn_timer::qarn_timer(qarn_ffl ffl, duration_ns expected, std::string context)
	: ffl_(ffl), expected_(expected), context_(std::move(context)), start_(steady_now())
{
}

qarn_timer::qarn_timer(qarn_ffl ffl, duration_ns expected, context_fn context)
	: ffl_(ffl), expected_(expected), context_(std::move(context)), start_(steady_now())
{
}

qarn_timer::~qarn_timer()
{
	const duration_ns elapsed = steady_now() - start_;
	if (elapsed <= expected_)
		return;
	try {
		report(ffl_, expected_, context_text());
	} catch (...) {
	}
}

std::string qarn_timer::context_text() const
{
	if (const auto *text = std::get_if<std::string>(&context_))
		return *text;
	const auto &fn = std::get<context_fn>(context_);
	return fn ? fn() : std::string();
}

void qarn_timer::report(qarn_ffl ffl, duration_ns expected, const std::string &context) const
{
	const duration_ns elapsed = steady_now() - start_;
	if (elapsed <= expected)
		return;
	// Written whatever the enabled-tag mask says: the handlers' own filters
	// decide where a slow step is seen.
	log_builder(LOG_CORVO, log_severity::NOTICE, ffl)
		.append_kv({"message", "Slow timer"})
		.append_cstr(", ")
		.append_kv({"qarn_duration", format_duration_seconds(elapsed)})
		.append_cstr(", ")
		.append_cstr("context: ")
		.append_kv({"context", context})
		.append_cstr(", expected: ")
		.append_string(format_duration_seconds(expected));
}

} // namespace qarn
