#pragma once

// The tables of the timeline page: timeline entries with their indicator
// strips, and the engine's play queue. Application thread; each takes the
// lock of the entries it reads and lets it go before returning.

#include "qarn/webserver_pages/page_peers.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <json-c/json_object.h>

#include <string>

namespace qarn {

class qarn_timeline_entries;

enum timeline_category : int32_t { TIMELINE_CATEGORY_TIMELINE = 1, TIMELINE_CATEGORY_FUTURE = 2 };

struct timeline_table_args {
	time_point_ns now = 0;
	qarn_timeline_entries *entries = nullptr;
	qarn_timeline_entries *reference = nullptr;
	std::string title;
	int32_t play_pos = -1;
	int32_t calc_play_pos = -1;
	timeline_category category = TIMELINE_CATEGORY_TIMELINE;
};

void render_timeline_entries(const page_peers &peers, const page_settings &settings, std::string &out,
			     const timeline_table_args &args);

// queue: {"size": n, "queue": {"<engine number>": {"timeline_index": p, "track_id": id}}};
// entries optional. A queue item whose "track_id" is no text fails the page.
[[nodiscard]] ret_t render_playback_queue(const page_peers &peers, std::string &out, json_object *queue,
					  qarn_timeline_entries *entries, const std::string &title, int32_t play_pos,
					  int32_t calc_play_pos);

} // namespace qarn
