#pragma once

#include "qarn/track/serializable.h"
#include "qarn/track/track_flags.h"
#include "qarn/track/track_id.h"
#include "util/clock.h"
#include "util/json_ptr.h"

#include <cstdint>
#include <string>

namespace qarn {

// The track database's index record of one track: identity and the few
// facts the scheduler and the prefetcher test often, fixed in size but for
// the entity tag and a rare long id, so the whole index is one array
// searched and written in place. Its byte form is the index record of the
// track index file, whose field order the members need not follow: they are
// ordered to leave no padding.
class qarn_track final : public qarn_serializable {
public:
	static constexpr int32_t MAX_ARTISTS = 5;
	static constexpr uint32_t MAGIC = 0x00F01F01;
	static constexpr int32_t VERSION = 8;
	// The version-8 form without the entity tag's bytes.
	static constexpr int32_t SERIALIZED_BASE_SIZE = 222;

	bool is_cached() const noexcept { return (flags & track_flag::OFFLINE) != 0; }
	bool is_unavailable() const noexcept { return (flags & track_flag::UNAVAILABLE) != 0; }
	bool is_sync_dirty() const noexcept { return (flags & track_flag::SYNC_DIRTY) != 0; }
	bool is_outdated() const noexcept { return (flags & track_flag::OUTDATED) != 0; }

	// The end of the window after a prefetch attempt in which the track is
	// not tried again: 5 to 10 minutes, 100 to 200 after a permanent
	// failure, drawn anew on each call so retries of many tracks spread out.
	time_point_ns recently_prefetched_until() const;
	bool was_prefetched_recently(time_point_ns now) const { return now < recently_prefetched_until(); }
	// Leaves DIRTY to the caller, which saves or marks the record.
	void mark_synced(time_point_ns time) noexcept;

	std::string flags_to_string() const { return track_flags_to_string(flags); }
	// The display names of the set flags, in table order.
	json_ptr flags_json() const;
	std::string flags_html() const;

	// Writes the current version.
	ret_t serialize(qarn_file_interface &file) const override;
	// Reads versions 1 to 8 into this record; fields an older version lacks
	// keep their values. Stops at the first failure, leaving what was read.
	ret_t unserialize(qarn_file_interface &file) override;

	qarn_track_id id;
	// Of the back end's last answer about the track; sent back by the
	// update check.
	std::string etag;
	// Carried along with the record; nothing sets it.
	int64_t time_reserved = 0;
	// Of the last prefetch attempt, success or failure; 0 never.
	time_point_ns time_prefetched = 0;
	// Of the last start; 0 never.
	time_point_ns time_played = 0;
	// Of the last sync with the catalogue; 0 never.
	time_point_ns time_synced = 0;
	uint64_t flags = 0;
	// Valid entries of artist_hashes, 0..MAX_ARTISTS; the others are 0.
	int32_t num_artists = 0;
	uint32_t artist_hashes[MAX_ARTISTS]{};
	// 0 when the album title is empty.
	uint32_t album_hash = 0;
	int32_t duration_ms = 0;
	// Of the full record in the track database file; 0 when none is stored.
	int32_t disk_offset = 0;
	// The stored resource bytes / 1024 while OFFLINE, else 0.
	int32_t offline_size_kib = 0;
	// The catalogue's 0..100 scaled to 0..255.
	uint8_t recognizability = 0;
};

} // namespace qarn
