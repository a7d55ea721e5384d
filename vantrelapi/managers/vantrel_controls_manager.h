#pragma once

// The playback controls of the exported tables, carried to the playback
// state service: each operation is one bounded blocking call.
// Threads: host threads, any number at a time; never the application
// thread, where every call fails at once with FAIL_UNSUPPORTED.

#include "util/ret_value.h"

#include "vantrelapi/managers/call_gate.h"

#include <memory>

namespace corvo_state {
class playback_service;
}

namespace qarn {

class qarn_application;

class vantrel_controls_manager {
public:
	static constexpr int64_t TIMEOUT_MS = 15000;

	vantrel_controls_manager(qarn_application *app, std::shared_ptr<corvo_state::playback_service> service,
				 std::shared_ptr<call_gate> gate);

	// Getters give 0 after a failure, which they log.
	int is_paused();
	int is_playing();
	int get_volume();

	[[nodiscard]] ret_t set_playing(bool playing);
	[[nodiscard]] ret_t play() { return set_playing(true); }
	[[nodiscard]] ret_t pause() { return set_playing(false); }
	// The volume goes to the service unchanged; it clamps.
	[[nodiscard]] ret_t set_volume(int volume);
	// The count is always sent, 0 included.
	[[nodiscard]] ret_t skip_tracks_internal(int count, bool crossfade);
	[[nodiscard]] ret_t skip_tracks(int count) { return skip_tracks_internal(count, false); }

private:
	call_deadline deadline() const { return call_deadline::after(gate_, TIMEOUT_MS); }

	qarn_application *const app_;
	const std::shared_ptr<corvo_state::playback_service> service_;
	const std::shared_ptr<call_gate> gate_;
};

} // namespace qarn
