/*
 * Reads the arguments once from left to right and stops at the first wrong one. A missing output
 * or track list can be noticed only after the loop, so out may be partly filled when an error is
 * returned.
 */
#include "tools/render/render_options.h"

#include <algorithm>

namespace qarn::render {

ret_t parse_render_options(std::span<const std::string> args, render_options &out)
{
	out = {};
	// Asking for help is never wrong, whatever else the line holds.
	if (std::ranges::any_of(args, [](const std::string &arg) { return arg == "-h" || arg == "--help"; })) {
		out.help = true;
		return {};
	}
	for (size_t i = 0; i < args.size(); ++i) {
		const std::string &arg = args[i];
		// Takes the next argument whatever it looks like and moves i past it, so the loop does not
		// read the value as an option or a track.
		const auto value = [&](std::string &into) -> ret_t {
			if (i + 1 >= args.size())
				return QARN_RET(FAIL_PARAM, "Option '%s' needs a value", arg);
			into = args[++i];
			return {};
		};
		if (arg == "-o") {
			if (ret_t r = value(out.output))
				return r;
		} else if (arg == "--cache") {
			if (ret_t r = value(out.cache_dir))
				return r;
		} else if (arg == "--report") {
			if (ret_t r = value(out.report))
				return r;
		} else if (arg == "--set") {
			std::string setting;
			if (ret_t r = value(setting))
				return r;
			// Only the first '=' splits: "a=b=c" gives "a" and "b=c", and "a=" gives an empty
			// value.
			const size_t eq = setting.find('=');
			if (eq == std::string::npos || eq == 0)
				return QARN_RET(FAIL_PARAM, "--set wants KEY=VALUE, not '%s'", setting);
			out.settings.emplace_back(setting.substr(0, eq), setting.substr(eq + 1));
		} else if (arg == "--offline") {
			out.offline = true;
		} else if (arg == "--shuffle") {
			// A lone "-" fails the size test below and counts as a track file.
			out.shuffle = true;
		} else if (arg.size() > 1 && arg[0] == '-') {
			return QARN_RET(FAIL_PARAM, "Unknown option '%s'", arg);
		} else {
			out.tracks.push_back(arg);
		}
	}
	if (out.output.empty())
		return QARN_RET(FAIL_PARAM, "No output file (-o OUT.wav)");
	if (out.tracks.empty())
		return QARN_RET(FAIL_PARAM, "No track files");
	return {};
}

} // namespace qarn::render
