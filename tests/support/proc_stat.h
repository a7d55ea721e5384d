#pragma once

// The CPU a process or one of its threads has used, read from the text of
// its /proc stat file (/proc/PID/stat, /proc/PID/task/TID/stat).

#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>

namespace qarn::test {

// User and system CPU-seconds; none when the text is not a stat file's.
inline std::optional<double> stat_cpu_seconds(const std::string &text)
{
	// The name may hold spaces and parentheses: the fields count from
	// its last ')'.
	const size_t close = text.rfind(')');
	if (close == std::string::npos || close + 2 > text.size())
		return std::nullopt;
	std::istringstream fields(text.substr(close + 2));
	std::string skip;
	for (int i = 3; i < 14; ++i)
		fields >> skip;
	double utime = 0, stime = 0;
	fields >> utime >> stime;
	return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace qarn::test
