#pragma once

#include "qarn/interfaces/module_id.h"
#include "qarn/interfaces/play_mode.h"
#include "qarn/interfaces/playback_request.h"
#include "qarn/util/jwt.h"
#include "util/clock.h"
#include "util/ffl.h"
#include "util/ret_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarn {

class qarn_future_provider;
class qarn_timeline_entry;
struct playback_plan;

// What a request was sent under, kept for its reply, which names no
// session: the session then in force, and how many sessions the module had
// taken over by then.
struct plan_session_mark {
	std::optional<std::string> session_id;
	uint64_t sessions_taken = 0;
};

// The playback plan module (id 37) as the queued-tracks module, the sound
// zone, the session, the scrobbler and the playback module reach it: while
// the plan is in charge, the queue and the future live with the remote
// playback-control service.
// Threads: application thread, but for get_future_provider, which only hands
// out the provider, and the take_*_reply_to operations, which any thread may
// call (they take the replies under the module's own lock).
class qarn_playback_plan_interface {
public:
	static constexpr module_id module_slot = MODULE_PLAYBACK_PLAN;
	virtual ~qarn_playback_plan_interface() = default;

	// Each sends its request and returns; success means only that it was
	// sent, the service's answer shows later in the plan.
	[[nodiscard]] virtual ret_t queue_tracks(const std::vector<std::string> &track_ids, bool immediate) = 0;
	[[nodiscard]] virtual ret_t clear_queue() = 0;
	[[nodiscard]] virtual ret_t set_queue(const std::vector<std::string> &track_ids, bool immediate) = 0;
	// Play from a schedule (channel type 1) or a playlist (2), numbered as
	// the sound zone's get_channel_type; FAIL_BAD_DATA for another type.
	[[nodiscard]] virtual ret_t set_play_from(const std::string &id, int32_t channel_type,
						  const qarn_playback_request &request)
	{
		(void)id;
		(void)channel_type;
		(void)request;
		return QARN_RET(FAIL_UNSUPPORTED, "no playback plan module");
	}
	// The play modes the plan's current playback session offers, in its
	// order; none while it carries no such settings.
	virtual std::optional<std::vector<play_mode_setting>> get_available_play_modes() { return std::nullopt; }

	// The plan's source of the timeline's future; it falls back to the
	// scheduler itself while no plan is in use. Lives as long as the module.
	virtual qarn_future_provider &get_future_provider() noexcept = 0;
	// The remote playback session in force; none while there is none.
	virtual std::optional<std::string> get_playback_session_id() const = 0;
	// What a request sent now is sent under, kept for its reply.
	virtual plan_session_mark get_playback_session_mark() const { return {get_playback_session_id(), 0}; }
	// Forgets the plan's playback token, session and client id and the plan
	// made from them: the device no longer belongs to that zone.
	virtual void reset() {}

	// The playback token of the plan's client, which orphan playback events
	// are reported with; none while none is held.
	virtual std::optional<qarn_jwt_token> get_playback_credentials() const { return std::nullopt; }
	// A plan the service returned with a report of playback events sent
	// under sent_under (get_playback_session_mark): applied, or deferred
	// while the plan's entries still wait to be reported; dropped when that
	// session is no longer the one in force.
	[[nodiscard]] virtual ret_t post_playback_plan(const playback_plan &, time_point_ns,
						       [[maybe_unused]] const plan_session_mark &sent_under, qarn_ffl)
	{
		return {};
	}

	// The replies the service asked for with a transition or a pause or
	// resume update, handed once to the playback event that answers them.
	// Any thread.
	virtual std::optional<std::string> take_item_started_reply_to(const qarn_timeline_entry &entry)
	{
		(void)entry;
		return std::nullopt;
	}
	virtual std::optional<std::string> take_paused_reply_to() { return std::nullopt; }
	virtual std::optional<std::string> take_resumed_reply_to() { return std::nullopt; }
};

} // namespace qarn
