#pragma once

#include <cstdio>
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

} // namespace qarn::test
