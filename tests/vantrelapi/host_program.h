#pragma once

// Runs vantrel-host, the C host, over the built library, as a host would:
// flags, a JSON record file, commands on standard input.

#include "tests/support/command_output.h"

#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qarn::test {

struct host_run {
	int exit_code = -1;
	// Standard output and error together.
	std::string output;
};

inline std::string host_quote(const std::string &text)
{
	std::string out = "'";
	for (char c : text)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

// The host's replies to its commands, one a line, without the player's own
// console lines between them.
inline std::string replies(const std::string &output)
{
	// A longer word before any it ends with ("library_free: ", "free: ").
	static const char *const words[] = {"metadata: ", "play_position: ", "album_image: ", "metadata_config: ",
					    "library_sync: ", "library_fetch: ", "library_status: ", "library_consume: ",
					    "library_items: ", "library_item: ", "library_free: ", "library_reset: ",
					    "set_play_from: ", "load: ", "unload: ", "create: ", "free: ", "exit: ", "running: ",
					    "exited: ", "version: ", "cycle: ", "samples: ", "troubles: ", "trouble: ",
					    "direct ", "play: ", "pause: ", "skip: ", "set_volume: ", "volume: ",
					    "playing: ", "paused: ", "paired: ", "pair_start: ", "pair_result: ",
					    "unpair: ", "pair: ", "soundzone: ", "auth_status: ", "spin: "};
	std::string out;
	size_t at = 0;
	while (at < output.size()) {
		size_t end = output.find('\n', at);
		if (end == std::string::npos)
			end = output.size();
		const std::string line = output.substr(at, end - at);
		// The player's own console text may end without a line break,
		// so a reply may follow it on the same line.
		for (const char *w : words)
			if (const size_t from = line.find(w);
			    from == 0 || (from != std::string::npos && line.size() - from <= 24)) {
				out += line.substr(from) + "\n";
				break;
			}
		at = end + 1;
	}
	return out;
}

// A scratch folder for one test's record, cache and outputs.
class host_dir {
public:
	host_dir()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-host-XXXXXX").string();
		path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
	}
	~host_dir()
	{
		std::error_code ec;
		if (!path_.empty())
			std::filesystem::remove_all(path_, ec);
	}
	host_dir(const host_dir &) = delete;
	host_dir &operator=(const host_dir &) = delete;
	std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// A record every table version accepts, its cache in dir.
inline nlohmann::json good_record(const host_dir &dir)
{
	return {{"vendor_hardware_id", "hw-0001"}, {"vendor_product_name", "Shop box"},
		{"vendor_secret", "vendor-secret-0001"}, {"app_version", "12.3"},
		{"diskcache_dir", dir.file("cache")}, {"diskcache_max_mb", 100}};
}

// env: assignments put before the program ("NAME=value").
inline host_run run_host(const host_dir &dir, int table, const nlohmann::json &record,
			 const std::vector<std::string> &commands, const std::vector<std::string> &flags = {},
			 const std::string &env = {})
{
	std::ofstream(dir.file("record.json")) << record.dump();
	std::ofstream input(dir.file("commands.txt"));
	for (const std::string &c : commands)
		input << c << "\n";
	input.close();
	std::string command = env + (env.empty() ? "" : " ") + VANTREL_HOST_PROGRAM + std::string(" --library ") +
			      host_quote(VANTREL_LIBRARY_FILE) + " --table " + std::to_string(table) + " --config " +
			      host_quote(dir.file("record.json"));
	for (const std::string &f : flags)
		command += " " + host_quote(f);
	command += " < " + host_quote(dir.file("commands.txt")) + " 2>&1";
	host_run run;
	int status = 0;
	run.output = command_output(command, &status);
	run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return run;
}

} // namespace qarn::test
