#pragma once

// The command line of vantrel-render.

#include "util/ret_value.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn::render {

struct render_options {
	std::string output;
	// KEY and VALUE of each --set, in the given order.
	std::vector<std::pair<std::string, std::string>> settings;
	// Empty: a fresh temporary directory, removed at exit.
	std::string cache_dir;
	bool offline = false;
	bool shuffle = false;
	// Empty: no report.
	std::string report;
	std::vector<std::string> tracks;
	// -h or --help: print the usage and do nothing else.
	bool help = false;
};

inline constexpr std::string_view RENDER_USAGE =
	"usage: vantrel-render -o OUT.wav [--set KEY=VALUE]... [--cache DIR] [--offline] [--shuffle] "
	"[--report REPORT.json] TRACK.ogg...\n"
	"       vantrel-render -h | --help";

// The arguments after the program's name. FAIL_PARAM names the first
// argument that is wrong; with -h or --help only help is set.
[[nodiscard]] ret_t parse_render_options(std::span<const std::string> args, render_options &out);

} // namespace qarn::render
