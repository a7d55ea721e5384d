#pragma once

#include "qarn/module.h"
#include "qarn/track/content_type.h"
#include "qarn/track/resource_key.h"
#include "qarn/track/track_id.h"
#include "qarn/track/track.h"
#include "qarn/track/track_full.h"
#include "qarn/track_db/playability.h"
#include "util/clock.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <cstdint>
#include <map>
#include <string>

namespace qarn {

// The track database (module "track_db", id 15) as the disk cache, the
// timeline and others reach it. Application loop only: the disk cache posts
// its notices there.
class qarn_track_db_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_TRACK_DB;
	using qarn_module_instance::qarn_module_instance;

	// FAIL_NOT_FOUND "Track uri '%s' was not found in track_db index", and a
	// null record. A record stays valid until the database next changes.
	virtual ret_t get(const qarn_track_id &id, qarn_track **out) = 0;
	// As get, looking first at *position, where the record stood when it was
	// last found; *position is then where it stands now (-1: not found).
	virtual ret_t get_at(const qarn_track_id &id, int32_t *position, qarn_track **out)
	{
		*position = -1;
		return get(id, out);
	}
	// The JSON view of the record; with a null record, of the one at index.
	virtual json_ptr track_to_json(const qarn_track *track, int32_t index) = 0;

	// A part of a rendition is now cached whole, in a file of size bytes.
	virtual ret_t set_offline(const qarn_track_id &track_id, const qarn_track_full_resource_key &key,
				  int32_t part_index, int32_t total_parts, int32_t size, content_type_t content_type) = 0;
	// The part's file is gone or is being written anew.
	virtual ret_t clear_offline(const qarn_track_id &track_id, const qarn_track_full_resource_key &key,
				    int32_t part_index) = 0;
	// The total play time of the cached tracks, in seconds.
	virtual double offline_duration_secs() = 0;

	// The flags of the track get finds.
	virtual ret_t get_track_flags(const qarn_track_id &id, uint64_t *flags) = 0;
	// flags := (flags | set) & ~clear; FAIL_NOT_FOUND for an unknown track.
	virtual ret_t change_flags(const qarn_track_id &id, uint64_t set, uint64_t clear, qarn_ffl ffl) = 0;
	// The full record of an index record from the database file.
	virtual ret_t load_track_full(qarn_track *track, qarn_track_full &out) = 0;
	// Whether the database refuses changes.
	virtual bool is_read_only() = 0;
	virtual int32_t get_track_count() = 0;
	// The bytes the index of the records holds; 0 for a database that keeps none.
	virtual uint64_t get_memory_usage() { return 0; }
	// Null for an index outside 0..count-1.
	virtual qarn_track *get_track_by_index(int32_t index) = 0;

	// Whether the track may be played now. The module answers from the
	// explicit filter, the blocked tracks and its legal checks; a database
	// that knows none of them finds every track playable.
	virtual playability get_playability(const qarn_track &) { return playability::PLAYABLE; }
	// The same with the clock read by the caller: a pick that weighs every
	// track of a collection reads it once, not once a track.
	virtual playability get_playability_at(const qarn_track &track, time_point_ns) { return get_playability(track); }
	// The track is known and its full record is stored.
	bool has_full_track(const qarn_track_id &id)
	{
		qarn_track *track = nullptr;
		return !get(id, &track) && track != nullptr && track->disk_offset != 0;
	}

	// What the cleaner asks. The bodies here answer as a database that
	// knows nothing more would, keeping every file: the module overrides them.
	// The audio resource key the player caches under now (bitrate, provider,
	// cache key); an empty cache key lets the cleaner keep every key.
	virtual qarn_track_full_resource_key get_flagged_resource_key() { return {}; }
	// The number of cached audio parts per content type, as the cleaner last
	// counted them.
	virtual void set_content_type_counts(const std::map<content_type_t, uint32_t> &) {}
	// Whether the track may still be kept offline.
	virtual bool is_legally_aligned(const qarn_track &) { return true; }
	// Whether the track was played recently enough to keep it offline at now.
	virtual bool was_played_within_offline_window(const qarn_track &, time_point_ns) { return true; }
	// Every record as not stored: after the cache was wiped.
	virtual ret_t mark_all_not_offline()
	{
		return QARN_RET(FAIL_UNAVAILABLE, "This track database keeps no stored state");
	}
	// Asks for the mark-delete pass now: after collections were purged, the
	// tracks only they used are flagged for the cleaner.
	virtual ret_t request_mark_delete()
	{
		return QARN_RET(FAIL_UNAVAILABLE, "This track database has no mark-delete pass");
	}

	// What the catalogue fetches call when they store a track. A database
	// that keeps no files refuses them (FAIL_UNAVAILABLE).

	// The record of the id, appended (unsorted, without a full record) when
	// the index has none.
	virtual ret_t get_or_add(const qarn_track_id &id, qarn_track **out);
	// Writes the full record of its index record, appending it when it has
	// none yet.
	virtual ret_t save_track_full(qarn_track_full &full);
	// Sorts the index by id when records were appended since the last sort.
	virtual void sort_index() {}
	// The catalogue's answer about the track is stored: SYNC_DIRTY cleared,
	// the time kept, the record to be written back.
	virtual ret_t mark_synced(const qarn_track_id &id, time_point_ns time);

	// The content service's entity tag of the audio just fetched, which
	// the update checks send back; a tag longer than this is refused.
	static constexpr size_t MAX_ETAG_SIZE = 1024;
	virtual ret_t set_etag(const qarn_track_id &id, const std::string &etag);
	// Queues the track for a fresh look at the catalogue's metadata.
	virtual ret_t sync_track(const qarn_track_id &id);
	// The entity tag the stored audio file of the track keeps from its
	// download: what a record that lost its own tag is checked with. Empty
	// where the file keeps none, or the database knows no files.
	virtual std::string stored_audio_etag(const qarn_track_id &) { return {}; }
};

inline ret_t qarn_track_db_interface::get_or_add(const qarn_track_id &id, qarn_track **out)
{
	*out = nullptr;
	return QARN_RET(FAIL_UNAVAILABLE, "No track '%s' can be added here", id.c_str());
}

inline ret_t qarn_track_db_interface::save_track_full(qarn_track_full &)
{
	return QARN_RET(FAIL_UNAVAILABLE, "Full records are not kept here");
}

inline ret_t qarn_track_db_interface::mark_synced(const qarn_track_id &id, time_point_ns)
{
	return QARN_RET(FAIL_UNAVAILABLE, "Track '%s' is not kept here", id.c_str());
}

inline ret_t qarn_track_db_interface::set_etag(const qarn_track_id &id, const std::string &)
{
	return QARN_RET(FAIL_UNAVAILABLE, "Track '%s' is not kept here", id.c_str());
}

inline ret_t qarn_track_db_interface::sync_track(const qarn_track_id &id)
{
	return QARN_RET(FAIL_UNAVAILABLE, "Track '%s' is not kept here", id.c_str());
}

} // namespace qarn
