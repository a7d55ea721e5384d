/*
 * Decides whether an incoming plan may replace the held one, without changing either. The first
 * check that applies decides: pending scrobbles, no held plan, then the versions. An older plan
 * gets a different failure code from the other refusals.
 */
#include "qarn/playback_plan/plan_acceptance.h"

#include "qarn/interfaces/scrobbler_interface.h"
#include "qarn/log/log.h"
#include "qarn/timeline/entry_filter.h"

namespace qarn {

ret_t should_apply_new_playback_plan(const std::optional<fetched_playback_plan> &held, const playback_plan &incoming,
				     qarn_scrobbler_interface *scrobbler)
{
	// Tested before held, so pending scrobbles hold back even a first plan; a null scrobbler skips
	// the test.
	if (scrobbler != nullptr && scrobbler->has_pending_scrobbles(qarn_timeline_entry_vesk_filter()))
		return qarn_make_ret(FAIL_MISS_DATA, QARN_FFL, PLAN_DEFERRED_MESSAGE);
	if (!held) {
		QARN_LOG(LOG_PLAYBACK_PLAN, log_severity::DEBUG)
			.append_cstr("No current playback plan, accepting incoming plan");
		return {};
	}
	const playback_plan &current = held->plan;
	if (incoming.version == current.version) {
		// Emptiness counts only at equal versions: with version 7 held, an empty 8 is accepted.
		if (incoming.items.empty() && !current.items.empty())
			return QARN_RET(FAIL_MISS_DATA, "Incoming playback plan is empty while current plan has items");
		QARN_LOG(LOG_PLAYBACK_PLAN, log_severity::DEBUG)
			.append_cstr("Incoming playback plan has same version as current plan, accepting incoming plan");
		return {};
	}
	if (incoming.version > current.version) {
		QARN_LOG(LOG_PLAYBACK_PLAN, log_severity::DEBUG)
			.append_cstr("Incoming playback plan is newer than current plan, accepting incoming plan");
		return {};
	}
	return QARN_RET(FAIL_OLD_DATA, "Incoming playback plan is not newer");
}

} // namespace qarn
