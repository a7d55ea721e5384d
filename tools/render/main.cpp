// vantrel-render: the player end to end, offline, from Ogg Vorbis files
// into a WAV file.

#include "tools/render/render_options.h"
#include "tools/render/render_player.h"
#include "tools/render/track_file.h"

#include <cstdio>
#include <string>
#include <vector>

// The exit status is 2 for a wrong command line, 1 when a track, the render or the report fails,
// and 0 for success or the help text.
int main(int argc, char **argv)
{
	using namespace qarn::render;
	const std::vector<std::string> args(argv + 1, argv + argc);
	render_options options;
	if (qarn::ret_t r = parse_render_options(args, options)) {
		// The usage text is a string_view, which promises no terminating zero, so its length is
		// passed as the precision.
		std::fprintf(stderr, "vantrel-render: %s\n%.*s\n", r->get_message().c_str(),
			     static_cast<int>(RENDER_USAGE.size()), RENDER_USAGE.data());
		return 2;
	}
	if (options.help) {
		std::printf("%.*s\n", static_cast<int>(RENDER_USAGE.size()), RENDER_USAGE.data());
		return 0;
	}
	std::vector<track_file> tracks(options.tracks.size());
	for (size_t i = 0; i < tracks.size(); ++i) {
		if (qarn::ret_t r = read_track_file(options.tracks[i], tracks[i])) {
			std::fprintf(stderr, "vantrel-render: %s\n", r->get_message().c_str());
			return 1;
		}
		if (tracks[i].cut_short())
			std::fprintf(stderr, "vantrel-render: '%s' is cut short: its first %.3f s play\n",
				     tracks[i].path.c_str(), qarn::to_seconds(tracks[i].duration));
	}
	// The cache names its entries by track id, so this has to pass before anything is rendered,
	// and it can run only once every file has been read.
	if (qarn::ret_t r = check_distinct_ids(tracks)) {
		std::fprintf(stderr, "vantrel-render: %s\n", r->get_message().c_str());
		return 1;
	}
	std::vector<played_entry> report;
	// The result is kept and looked at only after the report, so a failed render still gets its
	// report written.
	const qarn::ret_t result = render(options, tracks, report);
	if (!options.report.empty())
		if (qarn::ret_t written = write_report(options.report, report)) {
			std::fprintf(stderr, "vantrel-render: %s\n", written->get_message().c_str());
			return 1;
		}
	if (result) {
		std::fprintf(stderr, "vantrel-render: %s\n", result->get_message().c_str());
		return 1;
	}
	return 0;
}
