#pragma once

// The scheduler module (id 17) as the playback module, the playback plan,
// the sources and the web pages reach it.

#include "qarn/channel/channel_state.h"
#include "qarn/module.h"
#include "qarn/timeline/future_provider.h"
#include "util/clock.h"
#include "util/ffl.h"
#include "util/ret_value.h"

#include <cstdint>
#include <string>

namespace qarn {

class qarn_track;

// What one attempt to place a track found; also the scheduler_result of a
// timeline entry.
enum class track_search_result : int32_t {
	NO_TRACK_FOUND = 0,
	FOUND_TRACK = 1,
	// A schedule channel took it from another slot than the open one.
	FALLBACK_SLOT = 2,
	// The scheduler took it from one of the zone's recent channels.
	FALLBACK_CHANNEL = 3,
};

// "NO_TRACK_FOUND", ...; "undefined" for a value outside the table.
const char *track_search_result_name(int32_t result) noexcept;

class qarn_scheduler_interface : public qarn_module_instance, public qarn_future_provider {
public:
	static constexpr module_id module_slot = MODULE_SCHEDULER;
	using qarn_module_instance::qarn_module_instance;

	// "<search result>: <result text>" of the last scheduling step.
	virtual std::string get_last_result_text() = 0;
	virtual int32_t get_num_rewinds() = 0;
	virtual channel_state get_channel_state_now() = 0;
	// The sound zone's channel id.
	virtual std::string get_channel_id() = 0;
	// Ends a running run at its next step and starts a new one; with none
	// running, a new future is requested at once. Always succeeds.
	[[nodiscard]] virtual ret_t abort_and_reschedule(qarn_ffl place) = 0;
	// Playable by the track database's rules and not failed for good.
	virtual bool is_schedulable(const qarn_track &track) = 0;
	// The same with the clock read by the caller, once for a whole pick.
	virtual bool is_schedulable_at(const qarn_track &track, time_point_ns) { return is_schedulable(track); }
	virtual void set_schedule_step_delay(duration_ns delay) = 0;
};

} // namespace qarn
