// The reconciliation's step for an entry whose download would wait for the
// sign-in's token: a cached entry after it plays in the meantime.

#include "qarn/interfaces/auth_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback/playback.h"
#include "qarn/timeline/timeline_flag.h"
#include "qarn/timeline/window_lock.h"

#include <fmt/format.h>

namespace qarn {

namespace {

// Entries that keep their place: begun or failed, asked to skip, or marking
// where a pause or a listener's choice sets the order. The rest may move,
// a remote plan's as the player's own: each entry is reported as it played,
// under its own datum.
constexpr timeline_flag staying_flags = consumed_flags | failed_flags | timeline_flag::Skip |
					timeline_flag::SkipCrossfade | timeline_flag::Immediate | timeline_flag::AfterPause;

bool may_move(const qarn_timeline_entry &entry)
{
	return entry.has_no_flags(staying_flags);
}

} // namespace

bool qarn_playback::yield_to_cached(qarn_timeline_entries &window, int32_t pos)
{
	QARN_ASSERT_WINDOW_LOCKED(window);
	if (auth_ == nullptr || !sign_in_brings_token(*auth_))
		return false;
	const qarn_timeline_entry *held = window.get(pos);
	if (held == nullptr || held->has_flags(timeline_flag::Cached) || !may_move(*held))
		return false;
	for (int32_t from = pos + 1; from < window.get_last_play_pos(); ++from) {
		const qarn_timeline_entry &e = *window.get(from);
		// Nothing moves across a pause or an entry asked to play at once.
		if (e.has_any_flags(timeline_flag::AfterPause | timeline_flag::Immediate))
			return false;
		if (!e.has_flags(timeline_flag::Cached) || !may_move(e) || e.content_provider != held->content_provider)
			continue;
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
			.append_string(fmt::format("Track '{}' at {} waits for the sign-in's token: the cached '{}' at {} "
						   "plays before it",
						   held->track_id.view(), pos, e.track_id.view(), from));
		if (ret_t moved = window.move_entry_before(from, pos)) {
			QARN_LOG_FAILURE(moved, LOG_PLAYBACK, log_severity::WARN);
			return false;
		}
		return true;
	}
	return false;
}

} // namespace qarn
