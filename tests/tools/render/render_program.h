#pragma once

// Runs vantrel-render itself, as a user would.

#include "tests/support/command_output.h"

#include <sys/wait.h>

#include <string>
#include <vector>

namespace qarn::test {

struct render_run {
	int exit_code = -1;
	// Standard output and error together.
	std::string output;
};

inline std::string shell_quote(const std::string &text)
{
	std::string out = "'";
	for (char c : text)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

// secret: the cache's vendor secret, handed over in the environment; log:
// a file the output goes to as it is written, for a test that reads it
// while the program runs.
inline render_run run_render(const std::vector<std::string> &args, const std::string &secret = {},
			     const std::string &log = {})
{
	std::string command = secret.empty() ? "" : "VANTREL_RENDER_SECRET=" + shell_quote(secret) + " ";
	command += VANTREL_RENDER_PROGRAM;
	for (const std::string &arg : args)
		command += " " + shell_quote(arg);
	render_run run;
	int status = 0;
	run.output = command_output(command + " 2>&1", log, &status);
	run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return run;
}

} // namespace qarn::test
