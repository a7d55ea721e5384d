#pragma once

// The port the player's web server listens on, as its log says once the
// server is up: the kernel's choice for a "webserver_port" of 0, which a
// test outside the player learns from the log the player writes.

#include "tests/support/socket_peers.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace qarn::test {

// The port of the last launch the log text tells of (a server started
// again may listen on another); 0 when it tells of none.
inline int launched_web_port(const std::string &log)
{
	static constexpr std::string_view LAUNCHED = "Launched webserver on ";
	const size_t at = log.rfind(LAUNCHED);
	return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + LAUNCHED.size());
}

// Waits for the launch in a log file another process writes; 0 when it
// did not come within the bound.
inline int wait_for_launched_web_port(const std::filesystem::path &log, duration_ns bound)
{
	const real_deadline give_up(bound);
	for (;;) {
		if (const int port = launched_web_port(test::read_text(log)); port != 0 || give_up.passed())
			return port;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
}

} // namespace qarn::test
