#pragma once

// The state of one scheduling run: what the scheduler keeps between its
// steps and what every source reads and fills when it is asked for a track.
// It lives from the start to the end of one run, on the application thread.

#include "qarn/interfaces/play_mode.h"
#include "qarn/timeline/shuffle_cache.h"
#include "qarn/timeline/shuffle_settings.h"
#include "qarn/timeline/timeline_entry.h"
#include "util/clock.h"
#include "util/ffl.h"

#include <cstdint>
#include <set>

namespace qarn {

class qarn_application;
class qarn_scheduler_interface;
class qarn_track_db_interface;

// The linear track selector's modules, bound when the run starts.
struct linear_context {
	qarn_application *app = nullptr;
	qarn_track_db_interface *track_db = nullptr;
	qarn_scheduler_interface *scheduler = nullptr;
};

struct qarn_scheduling_session {
	// The run.
	int32_t play_pos = 0;
	time_point_ns now = 0;
	bool done = false;
	qarn_ffl reason;
	int32_t start_pos = 0;
	// Start of the entry the next step creates.
	time_point_ns schedule_time = 0;
	bool abort = false;
	bool online = false;
	duration_ns additional_ns = 0;
	int32_t bitrate = 0;
	int32_t crossfade_secs = 0;
	play_mode_setting play_mode = PLAY_MODE_AUTO;

	// The entry before play_pos: its rewind context, and whether there is one.
	qarn_rewind_context last_rewind_ctx;
	bool previous_slot_known = false;

	// Read by the sources.
	qarn_shuffle_settings shuffle_settings;
	qarn_shuffle_cache shuffle_cache;
	linear_context linear;
	// Id hashes of the collections already asked in this step.
	std::set<uint32_t> tried_collections;
	// When the zone was last told which channel to play.
	time_point_ns play_from_time = 0;
	// The disk cache is small: uncached tracks are not held back.
	bool low_diskcache = false;
	// Only cached tracks may be picked.
	bool offline = false;
	bool test_force_fallback_slot = false;
	bool enable_fallback_slot = false;
	bool test_force_fallback_channel = false;
	bool enable_fallback_channel = false;
};

} // namespace qarn
