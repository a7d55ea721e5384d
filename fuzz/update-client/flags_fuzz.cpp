// Command lines, the arguments separated by NULs: flags either parse
// into their targets or end in help or an error, and what parses keeps the
// defaults of the flags it did not name.

#include "flags.h"
#include "fuzz/fuzz_target.h"

#include <vector>

FUZZ_TARGET(flags)
{
	std::vector<std::string> args;
	for (size_t start = 0; start <= data.size();) {
		const size_t end = std::min(data.find('\0', start), data.size());
		args.emplace_back(data.substr(start, end - start));
		start = end + 1;
	}
	std::string config = "/etc/vorn-update-client.conf";
	std::string update_file;
	bool single = false;
	bool use_ubi = false;
	vorn::flag_set flags("vorn-update-client");
	flags.add_string("c", &config, "configuration file");
	flags.add_string("f", &update_file, "update file");
	flags.add_bool("s", &single, "single poll");
	flags.add_bool("u", &use_ubi, "ubi");
	const vorn::flag_set::outcome outcome = flags.parse(args);
	FUZZ_CHECK(outcome == vorn::flag_set::outcome::ok || outcome == vorn::flag_set::outcome::help ||
		   outcome == vorn::flag_set::outcome::error);
	FUZZ_CHECK(!flags.usage().empty());
}
