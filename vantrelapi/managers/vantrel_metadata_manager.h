#pragma once

// What the exported tables tell the host of the track that plays: its
// position, its record and its album image, asked of the playback and
// sequencing state services with one bounded blocking call each.
// Threads: host threads, any number at a time; never the application
// thread, where every call fails at once with FAIL_UNSUPPORTED.

#include "protos/corvo-state/track.pb.h"
#include "util/clock.h"
#include "util/ret_value.h"
#include "vantrelapi/managers/call_gate.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace corvo_state {
class playback_service;
class sequencing_service;
} // namespace corvo_state

namespace qarn {

class qarn_application;

struct vantrel_album_image_data {
	std::vector<uint8_t> bytes;
	int32_t width = 0;
	int32_t height = 0;
};

class vantrel_metadata_manager {
public:
	static constexpr int64_t TIMEOUT_MS = 15000;
	static constexpr int64_t IMAGE_TIMEOUT_MS = 30000;

	vantrel_metadata_manager(qarn_application *app, std::shared_ptr<corvo_state::playback_service> playback,
				 std::shared_ptr<corvo_state::sequencing_service> sequencing, std::shared_ptr<call_gate> gate);

	// Never negative; 0 whenever no position can be worked out.
	duration_ns get_track_play_pos();
	// FAIL_NO_TRACK_FOUND exactly when nothing plays; an empty track on
	// every failure.
	std::pair<corvo_state::Track, ret_t> get_current_track();
	// Width and height are set first, whatever the outcome; the bytes only
	// on success.
	[[nodiscard]] ret_t get_album_image_for_track_on_demand(const corvo_state::Track &track,
								  vantrel_album_image_data &out);
	[[nodiscard]] ret_t get_current_track_album_image(vantrel_album_image_data &out);

private:
	qarn_application *const app_;
	const std::shared_ptr<corvo_state::playback_service> playback_;
	const std::shared_ptr<corvo_state::sequencing_service> sequencing_;
	const std::shared_ptr<call_gate> gate_;
};

} // namespace qarn
