#pragma once

// The troubleshooting page ("/trouble.html") from the facts the troubles
// module gathers. Every text from outside is HTML-escaped; the proxy's
// password is never written. Any thread.

#include "util/clock.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qarn {

// One notification error as the checks table shows it.
struct trouble_check_row {
	std::string title;
	// 0 or less: the check never ran.
	time_point_ns last_checked = 0;
	bool resolved = true;
	std::string info;
};

struct trouble_page_facts {
	// The player's wall clock.
	time_point_ns now = 0;
	// now in the zone of the time zone module, and the zone's name.
	std::string local_time;
	std::string olson;
	// The server-time offset; shown when it is more than 900 s either way.
	duration_ns clock_offset = 0;
	std::vector<trouble_check_row> checks;
	// (key, value), in order; never empty.
	std::vector<std::pair<std::string, std::string>> device_facts;
	// The "proxy_server" setting; empty: no proxy section.
	std::string proxy_server;
	// Shown above the checks, in red; empty: none.
	std::string web_warning;
};

// refresh_seconds above 0 adds a refresh meta line.
std::string format_trouble_page(const trouble_page_facts &facts, int64_t refresh_seconds);

} // namespace qarn
