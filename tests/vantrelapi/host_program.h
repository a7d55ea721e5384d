#pragma once

// Runs vantrel-host, the C host, over the built library, as a host would:
// flags, a JSON record file, commands on standard input.

#include "tests/support/command_output.h"
#include "tests/support/tone.h"

#include "util/nlohmann_json.h"
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

// The WAV the host writes: 16-bit stereo at 44.1 kHz after a 44-byte header.
constexpr int32_t HOST_RATE = 44100;
constexpr size_t HOST_CHANNELS = 2;

inline std::vector<int16_t> host_wav_samples(const std::filesystem::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream bytes;
	bytes << in.rdbuf();
	const std::string text = bytes.str();
	std::vector<int16_t> samples(text.size() > 44 ? (text.size() - 44) / 2 : 0);
	if (!samples.empty())
		std::memcpy(samples.data(), text.data() + 44, samples.size() * 2);
	return samples;
}

// The tone of each track of the back end's demo scenario
// (tools/backend/scenario.json).
inline const std::map<std::string, double> &scenario_tones()
{
	static const std::map<std::string, double> tones{
		{"demo-a", 440.0}, {"demo-b", 554.37}, {"demo-c", 659.25}, {"demo-d", 783.99}};
	return tones;
}

// One track heard: its id and the frames [first, end) where its tone was
// the strongest.
struct heard_run {
	std::string id;
	size_t first = 0;
	size_t end = 0;
};

// The scenario's tracks heard, in order: the strongest tone of each half
// second, then its runs of two seconds or more (a crossfade or a window
// across a change is shorter).
inline std::vector<heard_run> heard_runs(const std::vector<int16_t> &pcm)
{
	constexpr size_t WINDOW = HOST_RATE / 2;
	std::vector<std::string> windows;
	for (size_t first = 0; (first + WINDOW) * HOST_CHANNELS <= pcm.size(); first += WINDOW) {
		std::string best;
		double best_level = 300;
		for (const auto &[id, freq] : scenario_tones())
			if (const double level = tone_level(pcm, HOST_CHANNELS, 0, first, WINDOW, freq, HOST_RATE);
			    level > best_level) {
				best_level = level;
				best = id;
			}
		windows.push_back(best);
	}
	std::vector<heard_run> runs;
	for (size_t i = 0; i < windows.size();) {
		size_t end = i;
		while (end < windows.size() && windows[end] == windows[i])
			++end;
		if (!windows[i].empty() && end - i >= 4) {
			if (!runs.empty() && runs.back().id == windows[i])
				runs.back().end = end * WINDOW;
			else
				runs.push_back({windows[i], i * WINDOW, end * WINDOW});
		}
		i = end;
	}
	return runs;
}

inline std::vector<std::string> heard_tracks(const std::vector<int16_t> &pcm)
{
	std::vector<std::string> ids;
	for (const heard_run &run : heard_runs(pcm))
		ids.push_back(run.id);
	return ids;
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

// env: assignments put before the program ("NAME=value"); log: a file the
// output goes to as it is written, for a test that reads it meanwhile.
inline host_run run_host(const host_dir &dir, int table, const nlohmann::json &record,
			 const std::vector<std::string> &commands, const std::vector<std::string> &flags = {},
			 const std::string &env = {}, const std::string &log = {})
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
	run.output = command_output(command, log, &status);
	run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return run;
}

} // namespace qarn::test
