#pragma once

#include "qarn/track/track_flags.h"
#include "qarn/track/track_id.h"

#include <cstdint>

namespace qarn {

// The track database's index record of one track: identity and the few
// facts the scheduler and the timeline test often.
class qarn_track {
public:
	static constexpr int32_t MAX_ARTISTS = 5;

	bool is_cached() const noexcept { return (flags & track_flag::OFFLINE) != 0; }

	qarn_track_id id;
	// Valid entries of artist_hashes; the others are 0.
	int32_t num_artists = 0;
	uint32_t artist_hashes[MAX_ARTISTS]{};
	// 0 when the album title is empty.
	uint32_t album_hash = 0;
	int32_t duration_ms = 0;
	uint64_t flags = 0;
	// The last start of the track; 0 = never.
	int64_t time_played = 0;
};

} // namespace qarn
