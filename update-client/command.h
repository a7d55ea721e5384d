// The one way the update client runs an external program: by absolute path
// with an argument list, never through a shell, with a time limit.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorn {

struct command_result {
	bool success = false;
	std::string output; // standard output
	std::string error;  // standard error, or why the program could not run
};

struct command_options {
	// Text written to the program's standard input; without it the input is
	// empty.
	std::optional<std::string> input;
	// The program is killed, with everything it started, after this long;
	// 0 takes the limit for quick tools.
	int timeout_secs = 0;
};

// The options of a tool that may run long (dd, parted, mkfs): the long time
// limit.
command_options long_running();

// extra_env: one "NAME=value" entry appended to the inherited environment,
// or empty for none.
command_result shellRunCommandEx(const std::string &program, const std::string &extra_env,
				 const std::vector<std::string> &args, const command_options &options = {});

// "[a b c]", as argument lists appear in log lines.
std::string format_args(const std::vector<std::string> &args);

} // namespace vorn
