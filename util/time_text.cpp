#include "util/time_text.h"

#include <fmt/printf.h>

#include <ctime>

namespace qarn {

std::string format_duration_seconds(duration_ns d)
{
	return fmt::sprintf("%.4f seconds", static_cast<double>(d) / static_cast<double>(NS_PER_SEC));
}

std::string format_time_utc(time_point_ns t)
{
	if (t == 0)
		return {};
	// Whole seconds round toward minus infinity, so -1 ns is still 1969.
	time_t seconds = static_cast<time_t>(t / NS_PER_SEC);
	if (t % NS_PER_SEC < 0)
		--seconds;
	tm parts{};
	gmtime_r(&seconds, &parts);
	char text[64];
	const size_t n = std::strftime(text, sizeof(text), "UTC:%a %b %e %H:%M:%S %Y", &parts);
	return std::string(text, n);
}

} // namespace qarn
