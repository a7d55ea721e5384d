#pragma once

// What the render host tells about each entry it played, in playing order.

#include "util/ret_value.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qarn::render {

struct played_entry {
	std::string track_id;
	// Frames of the output file: the first one in which the entry is heard
	// and the one after the last. With crossfades, consecutive entries
	// overlap: an entry starts where its fade-in begins and ends where the
	// next entry's fade-in has ended.
	uint64_t start_frame = 0;
	uint64_t end_frame = 0;
	// The linear gain the player applied to the track.
	double gain = 1.0;
	// The stop reason's name ("Finished", "Failed", ...).
	std::string stop_reason;
};

// What became of one entry the player started, in starting order: a round
// after round, an entry that failed tried again in each.
struct entry_outcome {
	std::string track_id;
	bool failed = false;
	bool stopped = false;
};

// How many of the tracks (by id) have played to their end at least once,
// however many rounds and failed tries the outcomes hold.
size_t tracks_played(const std::vector<entry_outcome> &outcomes, const std::vector<std::string> &track_ids);

// A JSON array of one object per entry.
std::string report_json(const std::vector<played_entry> &entries);
[[nodiscard]] ret_t write_report(const std::string &path, const std::vector<played_entry> &entries);

} // namespace qarn::render
