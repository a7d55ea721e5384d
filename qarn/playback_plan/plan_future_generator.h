#pragma once

// The future made from a playback plan: where the timeline stands, the item
// to start from, the walk through the items' next-index options, and one
// timeline entry per item. Free functions that keep no state.
// Threads: application thread. The timeline's lock is held only inside
// get_timeline_state and released before the future's lock is taken; every
// change of the future is made under the future's own lock, which is held
// only while the finished, decorated entries are written.

#include "qarn/playback_messages/playback_plan.h"
#include "qarn/timeline/entry_decorator.h"
#include "qarn/timeline/timeline_entries.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarn {

// The ids of the plan items that already started (an item's own id, as the
// playback module puts it into TRACK_STARTED).
using started_id_set = absl::flat_hash_set<std::string>;

struct timeline_state {
	bool has_entry = false;
	std::optional<std::string> item_id;
	time_point_ns playback_start = 0;
	time_point_ns end_time = 0;
	bool stopped = false;
	int32_t next_play_pos = qarn_timeline_entries::FIRST_PLAY_POS;
};

// Of the timeline's last consumed entry; takes and releases its lock.
timeline_state get_timeline_state(qarn_timeline_entries &timeline);

// The index of the first option whose window holds the time.
std::optional<int32_t> find_valid_next_index(const std::vector<next_index_option> &options, time_point_ns time);

// 0 <= index < the number of items; logged when not.
bool check_index(const playback_plan &plan, int32_t index);

qarn_timeline_entry timeline_entry_from_item(const playback_item &item, time_point_ns now);

// The walk from index at time now: at most one entry per item of the plan,
// past and started items skipped; a cycle of skipped items ends the walk.
std::vector<qarn_timeline_entry> create_entries(const playback_plan &plan, int32_t index, time_point_ns now,
						const started_id_set &started);

// Replaces the future's entries by these, from first_play_pos on. The
// caller holds the future's lock.
[[nodiscard]] ret_t write_future_entries(qarn_timeline_entries &future, int32_t first_play_pos,
					 std::vector<qarn_timeline_entry> entries);

// The future that follows the timeline's last consumed entry. The entries
// are decorated (none: left as made) before they enter the future, so that
// the playback thread never sees one without its decoration.
[[nodiscard]] ret_t populate_future_from_playback_plan(const fetched_playback_plan &fetched,
						       qarn_timeline_entries &timeline, qarn_timeline_entries &future,
						       const started_id_set &started, time_point_ns now,
						       const qarn_timeline_entry_decorator *decorator = nullptr);

// The item plays next (flagged Immediate); with a plan, the items its
// next-index options lead to follow from its end. Decorated as above.
[[nodiscard]] ret_t populate_future_from_item(const fetched_playback_plan *fetched, qarn_timeline_entries &timeline,
					      qarn_timeline_entries &future, const started_id_set &started,
					      const playback_item &item, time_point_ns now,
					      const qarn_timeline_entry_decorator *decorator = nullptr);

// The item before the one the timeline last played, when the plan names one.
std::optional<playback_item> find_previous_item(const playback_plan &plan, qarn_timeline_entries &timeline);

} // namespace qarn
