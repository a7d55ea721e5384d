#pragma once

// A request to play from a channel, as the sound zone's play-from operation
// builds it and hands it to the channel's request_playback, or, while the
// playback plan is in charge, to the plan unchanged.

#include <cstdint>
#include <optional>
#include <string>

namespace qarn {

struct qarn_playback_request {
	// The track the request names: its index in the collection snapshot the
	// request refers to, and its id.
	struct track_ref {
		int32_t track_index = 0;
		std::string track_id;
	};

	bool immediate = false;
	std::optional<track_ref> track;
	std::optional<std::string> snapshot;
};

} // namespace qarn
