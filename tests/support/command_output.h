#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace qarn::test {

// What a shell command writes to its standard output; status gets pclose's
// value (-1 when the command could not be started).
inline std::string command_output(const std::string &command, int *status = nullptr)
{
	std::string text;
	FILE *pipe = ::popen(command.c_str(), "r");
	if (pipe == nullptr) {
		if (status != nullptr)
			*status = -1;
		return text;
	}
	char buffer[4096];
	size_t n;
	while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
		text.append(buffer, n);
	const int closed = ::pclose(pipe);
	if (status != nullptr)
		*status = closed;
	return text;
}

// What command_output gives, when log is not empty written to that file as
// it comes, for a test that reads it while the command runs.
inline std::string command_output(const std::string &command, const std::string &log, int *status)
{
	if (log.empty())
		return command_output(command, status);
	std::string quoted = "'";
	for (char c : log)
		quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
	(void)command_output("(" + command + ") > " + quoted + "'", status);
	std::ostringstream text;
	text << std::ifstream(log, std::ios::binary).rdbuf();
	return text.str();
}

} // namespace qarn::test
