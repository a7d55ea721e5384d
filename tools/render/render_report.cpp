/*
 * Counts the tracks that played from the outcomes, and turns the finished entries into JSON text
 * that is written to a file in one go.
 */
#include "tools/render/render_report.h"

#include "util/errno_text.h"

#include "util/nlohmann_json.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace qarn::render {

size_t tracks_played(const std::vector<entry_outcome> &outcomes, const std::vector<std::string> &track_ids)
{
	// Each id is looked up on its own, so repeats do not add up: a failed, a stopped, b failed
	// gives 1 for the ids a and b.
	return static_cast<size_t>(std::ranges::count_if(track_ids, [&](const std::string &id) {
		return std::ranges::any_of(outcomes,
					   [&](const entry_outcome &o) { return o.track_id == id && o.stopped && !o.failed; });
	}));
}

std::string report_json(const std::vector<played_entry> &entries)
{
	nlohmann::json out = nlohmann::json::array();
	for (const played_entry &e : entries)
		out.push_back({{"track_id", e.track_id},
			       {"start_frame", e.start_frame},
			       {"end_frame", e.end_frame},
			       {"gain", e.gain},
			       {"stop_reason", e.stop_reason}});
	return out.dump(2) + "\n";
}

ret_t write_report(const std::string &path, const std::vector<played_entry> &entries)
{
	std::ofstream out(path, std::ios::trunc);
	out << report_json(entries);
	// Closing flushes the buffered text, so the test below also catches a write that fails only
	// now.
	out.close();
	if (!out)
		return QARN_RET(FAIL_WRITE_FILE, "Cannot write the report '%s': %s", path, errno_text(errno));
	return {};
}

} // namespace qarn::render
