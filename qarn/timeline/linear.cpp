#include "qarn/timeline/linear.h"

#include "qarn/app.h"
#include "qarn/collection/schedulable_collection_interface.h"
#include "qarn/event_util.h"
#include "qarn/log/log.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/scheduling_session.h"
#include "qarn/track_db/track_db_interface.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

namespace qarn {

namespace {

constexpr int32_t FAILED_TRACK_NON_PLAYABLE = 1;

} // namespace

ret_t qarn_linear_collection_one(const linear_context &context, bool offline,
				 const qarn_schedulable_collection_interface &collection, qarn_play_context &play_context,
				 int32_t *index)
{
	*index = -1;
	const int32_t n = collection.get_num_tracks();
	bool passed_uncached = false;
	// Wide arithmetic: a stored position may be anything, even INT32_MIN.
	for (int64_t i = 0; i < n; ++i) {
		const int64_t w = std::llabs(static_cast<int64_t>(play_context.position) + i);
		const auto candidate = static_cast<int32_t>(w % n);
		const collection_entry *entry = nullptr;
		if (collection.get_track_entry(candidate, &entry) || entry == nullptr)
			continue;
		qarn_track *track = nullptr;
		if (context.track_db == nullptr || context.track_db->get(entry->track_id, &track) || track == nullptr) {
			QARN_LOG(LOG_CORVO, log_severity::INFO)
				.append_string(fmt::format("Did not find track id: {} in track_db", entry->track_id.view()));
			continue;
		}
		if (context.scheduler && !context.scheduler->is_schedulable(*track)) {
			if (play_context.ondemand == ONDEMAND_PLAY_FROM || play_context.ondemand == ONDEMAND_QUEUE) {
				if (context.app)
					fire_failed_track_event(std::string(track->id.view()), *context.app,
								FAILED_TRACK_NON_PLAYABLE, play_context.ondemand, QARN_FFL);
				play_context.ondemand = ONDEMAND_NONE;
			}
			continue;
		}
		if (offline && !track->is_cached()) {
			passed_uncached = true;
			continue;
		}
		*index = candidate;
		play_context.position =
			w < std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(w + 1) : candidate + 1;
		return {};
	}
	// Finding nothing is no fault of the schedule: the same answer as the
	// shuffle's, so that the future planned so far stays usable and the
	// scheduler tries again later rather than at once.
	return QARN_RET(passed_uncached ? FAIL_NO_OFFLINE_TRACK_FOUND : FAIL_NO_TRACK_FOUND, "linear: computed -1");
}

} // namespace qarn
