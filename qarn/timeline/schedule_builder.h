#pragma once

// The steps of a scheduling run: wind the sources back to where the old
// future began, keep the current entry as the future's first, then place one
// track per step from the play queue, the channel's own source and, when
// enabled, the zone's recent channels. The scheduler module drives it on the
// application thread and holds the timeline lock, then the future's, around
// every call.

#include "qarn/interfaces/play_mode.h"
#include "qarn/timeline/entry_decorator.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline_entries.h"
#include "qarn/track/bitrate.h"
#include "qarn/track/content_provider.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <prometheus/counter.h>

#include <cstdint>
#include <string>
#include <utility>

namespace qarn {

class qarn_channel_interface;
class qarn_channel_store_interface;
class qarn_play_context;
class qarn_schedulable_source_interface;
class qarn_track_db_interface;
struct qarn_scheduling_session;

class qarn_schedule_builder {
public:
	struct modules {
		qarn_timeline_entries *timeline = nullptr;
		qarn_timeline_entries *future = nullptr;
		qarn_track_db_interface *track_db = nullptr;
		qarn_channel_store_interface *channels = nullptr;
	};

	explicit qarn_schedule_builder(modules m) : m_(m) {}

	// Gives every source's play context back the position its earliest
	// discarded entry from play_pos on was picked at: the future's, and
	// past its end the timeline's. Contexts re-initialised since are left
	// alone.
	ret_t rewind_future(qarn_scheduling_session &session, int32_t play_pos, play_mode_setting last_play_mode);
	// The timeline goes on playing the entries it took from an older
	// future beyond the end of the one this run planned: their play
	// contexts move past them again, so that the rewind does not make them
	// play twice.
	void catch_up_with_timeline(const qarn_scheduling_session &session);
	// Empties the future down to a copy of the current timeline entry, the
	// reference is_future_applicable compares against, with room for
	// future_length more.
	ret_t prime_future(int32_t future_length);
	// When the entry playing now ends: now + its duration - the play
	// position in it (seconds).
	static time_point_ns get_schedule_time(time_point_ns now, const qarn_timeline_entry &playing, double track_pos);

	// Places the track of session.play_pos (and, with a forced channel
	// fallback, possibly one more); marks the session done when the run is
	// over.
	void schedule_next_track(qarn_scheduling_session &session, qarn_channel_interface &channel,
				 int32_t future_length);
	std::pair<track_search_result, ret_t> schedule_track(qarn_scheduling_session &session,
							     qarn_schedulable_source_interface &source);

	// Whether the future may stand in for the timeline up to play_pos.
	bool is_future_applicable(int32_t play_pos) const;

	track_search_result get_last_search_result() const noexcept { return last_search_result_; }
	const ret_t &get_last_result() const noexcept { return last_result_; }
	int32_t get_num_rewinds() const noexcept { return num_rewinds_; }

	// Written into every new entry.
	content_provider_id content_provider = content_provider_id::NONE;
	std::string player_version;
	// Counts the entries added to the future; none without a metrics collector.
	prometheus::Counter *changes_counter = nullptr;
	// Marks each entry as it is placed: the playback thread may take an
	// entry from the future before the run that placed it has ended.
	const qarn_timeline_entry_decorator *decorator = nullptr;

private:
	// The play context an entry was picked with, while it is still current.
	qarn_play_context *context_of(const qarn_timeline_entry &entry) const;

	modules m_;
	track_search_result last_search_result_ = track_search_result::NO_TRACK_FOUND;
	// Nothing scheduled yet.
	ret_t last_result_ = qarn_make_ret(FAIL_NOT_READY, qarn_ffl{__FILE__, "qarn_schedule_builder", __LINE__, nullptr});
	int32_t num_rewinds_ = 0;
};

} // namespace qarn
