// Finding index records, the derived tests of one record, the figures over
// all of them and the JSON views.

#include "qarn/track_db_module/track_db.h"

#include "qarn/slow_timer.h"
#include "qarn/track/bitrate.h"
#include "qarn/track/resource_parts.h"
#include "util/json.h"
#include "util/time.h"

#include "util/nlohmann_json.h"

#include <algorithm>

namespace qarn {

// Looks in three places in turn: the id index, a binary search over the sorted front, and a scan
// of the records appended since the last sort. A null out just asks whether the id exists. The
// pointer handed out leads into the vector, so it holds only until records are added or moved.
ret_t qarn_track_db::get(const qarn_track_id &id, qarn_track **out)
{
	std::vector<qarn_track> &entries = files_->entries();
	const int32_t size = files_->db_size();
	// The sorted part is capped at the record count, so the binary search cannot read past the
	// end.
	const int32_t sorted = std::min(files_->sorted_to(), size);
	qarn_track *found = nullptr;
	const int32_t indexed = id_index_.find(entries, id);
	if (indexed >= 0) {
		if (out != nullptr)
			*out = &entries[static_cast<size_t>(indexed)];
		return {};
	}
	int32_t low = 0;
	int32_t high = sorted - 1;
	while (low <= high && found == nullptr) {
		const int32_t mid = low + (high - low) / 2;
		qarn_track &entry = entries[static_cast<size_t>(mid)];
		if (entry.id == id)
			found = &entry;
		else if (entry.id < id)
			low = mid + 1;
		else
			high = mid - 1;
	}
	// New records are appended behind the sorted part, where only a linear scan can find them.
	for (int32_t i = sorted; i < size && found == nullptr; ++i)
		if (entries[static_cast<size_t>(i)].id == id)
			found = &entries[static_cast<size_t>(i)];
	// The record exists although the index did not know it, so the index is behind. A search that
	// finds nothing does not mark it, so asking for absent ids leaves the index alone.
	if (found != nullptr && indexed == track_id_index::UNKNOWN)
		id_index_.mark_stale();
	if (out != nullptr)
		*out = found;
	if (found == nullptr)
		return QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.c_str());
	return {};
}

// Lets a caller keep a position as a hint and repairs it when it is wrong. If the hint is 7 but
// the id now sits at 12, the search runs and 12 is written back; if the id is gone, the hint
// becomes -1 and out null.
ret_t qarn_track_db::get_at(const qarn_track_id &id, int32_t *position, qarn_track **out)
{
	// The records move (sort, append, compaction) without telling the
	// holders of positions: the id at the place decides.
	std::vector<qarn_track> &entries = files_->entries();
	const int32_t at = *position;
	// A hint of -1 fails the first test, so it can be used for a position not known yet.
	if (at >= 0 && at < files_->db_size() && entries[static_cast<size_t>(at)].id == id) {
		*out = &entries[static_cast<size_t>(at)];
		return {};
	}
	qarn_track *found = nullptr;
	ret_t ret = get(id, &found);
	*position = found == nullptr ? -1 : static_cast<int32_t>(found - entries.data());
	*out = found;
	return ret;
}

// Only FAIL_NOT_FOUND leads to a new record; success and any other error go straight back to the
// caller.
ret_t qarn_track_db::get_or_add(const qarn_track_id &id, qarn_track **out)
{
	ret_t ret = get(id, out);
	if (!ret || ret->get_code() != FAIL_NOT_FOUND)
		return ret;
	std::vector<qarn_track> &entries = files_->entries();
	// Appending may move the whole vector, which invalidates every record pointer obtained
	// earlier. The new record stays outside the sorted part until the next sort.
	entries.emplace_back();
	entries.back().id = id;
	files_->set_ram_dirty();
	if (out != nullptr)
		*out = &entries.back();
	return {};
}

qarn_track *qarn_track_db::get_track_by_index(int32_t index)
{
	if (index < 0 || index >= files_->db_size())
		return nullptr;
	return &files_->entries()[static_cast<size_t>(index)];
}

// On failure flags is left unwritten, so the caller must check the result before reading it.
ret_t qarn_track_db::get_track_flags(const qarn_track_id &id, uint64_t *flags)
{
	qarn_track *track = nullptr;
	if (ret_t ret = get(id, &track))
		return ret;
	*flags = track->flags;
	return {};
}

bool qarn_track_db::has_full_record(const qarn_track_id &id)
{
	qarn_track *track = nullptr;
	// An offset of 0 stands for a record whose full data has not been stored yet. The pointer is
	// read only after get has succeeded.
	return !get(id, &track) && track->disk_offset != 0;
}

playability qarn_track_db::get_playability(const qarn_track &track)
{
	return get_playability_at(track, qarn_now());
}

// The first reason that applies wins: a blocked track that is also explicit is reported as
// explicit while the filter is on. Taking the time as a parameter lets several tracks be judged
// against the same instant.
playability qarn_track_db::get_playability_at(const qarn_track &track, time_point_ns now)
{
	if (!legally_aligned_at(track, now))
		return playability::NOT_PLAYABLE_LEGAL_ALIGNMENT;
	if (filter_explicit_ && (track.flags & track_flag::EXPLICIT) != 0)
		return playability::NOT_PLAYABLE_EXPLICIT;
	if (neighbours_.is_blocked && neighbours_.is_blocked(track.id))
		return playability::NOT_PLAYABLE_BLOCKED;
	return playability::PLAYABLE;
}

bool qarn_track_db::is_legally_aligned(const qarn_track &track)
{
	return legally_aligned_at(track, qarn_now());
}

bool qarn_track_db::was_played_within_offline_window(const qarn_track &track, time_point_ns t)
{
	// The end of the window is excluded: with a window of 10 and a play at 100, time 109 is inside
	// and 110 is not.
	return t - track.time_played < max_allowed_offline_;
}

double qarn_track_db::offline_duration_secs()
{
	// Summed as whole milliseconds in 64 bits and divided once at the end, so no rounding adds up:
	// 1500 and 2250 give 3.75 seconds.
	int64_t sum = 0;
	for (const qarn_track &track : files_->entries())
		if ((track.flags & track_flag::OFFLINE) != 0)
			sum += track.duration_ms;
	return static_cast<double>(sum) / 1000.0;
}

// The groups overlap: an offline track of an old channel counts in offline, old_channel and
// old_channel_offline. The content type counts are copied from a member, not counted here.
track_db_statistics qarn_track_db::get_statistics() const
{
	track_db_statistics stats;
	stats.db_size = files_->db_size();
	for (const qarn_track &track : files_->entries()) {
		const bool offline = (track.flags & track_flag::OFFLINE) != 0;
		stats.offline += offline ? 1 : 0;
		stats.prefetched += (track.flags & track_flag::PREFETCHED) != 0 ? 1 : 0;
		if ((track.flags & track_flag::OLD_CHANNEL) != 0) {
			++stats.old_channel;
			stats.old_channel_offline += offline ? 1 : 0;
		}
		stats.perma_fail += (track.flags & track_flag::PERMA_FAIL) != 0 ? 1 : 0;
	}
	stats.content_type_counts = content_type_counts_;
	return stats;
}

// Fills a batch in two ranks. Dirty tracks and those past the boost cycle go in at once; tracks
// past only the full cycle wait for the space left over. With a full cycle of 10, a boost cycle of
// 20 and now at 100, a track synced at 75 goes first, one at 85 waits and one at 95 is not due.
track_update_batch qarn_track_db::select_tracks_for_update() const
{
	track_update_batch batch;
	const std::vector<qarn_track> &entries = files_->entries();
	if (entries.empty())
		return batch;
	const time_point_ns now = qarn_now();
	batch.ids.reserve(TRACK_UPDATE_BATCH);
	// Positions are enough here, since the entries do not change between the two loops.
	std::vector<size_t> full_due;
	full_due.reserve(TRACK_UPDATE_BATCH);
	const auto full = [&] { return batch.ids.size() >= static_cast<size_t>(TRACK_UPDATE_BATCH); };
	bool stopped = false;
	for (size_t i = 0; i < entries.size(); ++i) {
		if (full()) {
			stopped = true;
			break;
		}
		const qarn_track &track = entries[i];
		if (track.is_sync_dirty() || track.time_synced + boost_update_cycle_ < now)
			batch.ids.push_back(track.id);
		else if (track.time_synced + full_update_cycle_ < now)
			full_due.push_back(i);
	}
	// Taken before the second rank is added, so it speaks of the first rank only; waiting tracks
	// that find no room do not set it. A batch filled exactly by the last record also sets it,
	// though nothing may be left.
	batch.more = stopped || full();
	for (const size_t i : full_due) {
		if (full())
			break;
		batch.ids.push_back(entries[i].id);
	}
	return batch;
}

// Takes either a record or, when that is null, an index. An index out of range gives a null
// result, and track_index appears only in the second case.
json_ptr qarn_track_db::track_to_json(const qarn_track *track, int32_t index)
{
	json_ptr out = json_make_object();
	if (track == nullptr) {
		track = get_track_by_index(index);
		if (track == nullptr)
			return nullptr;
		json_add_int(out.get(), "track_index", index);
	}
	json_add_cstr(out.get(), "id", track->id.c_str());
	json_object_object_add(out.get(), "artist_hashes[0]", json_object_new_int64(track->artist_hashes[0]));
	json_object_object_add(out.get(), "album_hash", json_object_new_int64(track->album_hash));
	json_add_string(out.get(), "time_prefetched", format_time_utc(track->time_prefetched));
	json_add_int(out.get(), "duration_ms", track->duration_ms);
	json_add_int(out.get(), "disk_offset", track->disk_offset);
	// json_object_object_add takes over the reference, so the smart pointer must release it;
	// otherwise the object would be freed twice.
	json_object_object_add(out.get(), "flags", track->flags_json().release());
	json_add_string(out.get(), "etag", track->etag);
	json_add_bool(out.get(), "offline", track->is_cached());

	qarn_track_full full;
	// Without a loadable full record the index fields are still returned, just without the "full"
	// object.
	if (load_track_full(const_cast<qarn_track *>(track), full))
		return out;
	json_ptr record = json_make_object();
	json_add_cstr(record.get(), "title", full.title);
	json_add_cstr(record.get(), "artists[0]", full.artists[0]);
	json_add_cstr(record.get(), "album", full.album);
	json_add_cstr(record.get(), "album_id", full.album_id);
	json_add_cstr(record.get(), "album_color_primary", full.album_color_primary);
	json_add_cstr(record.get(), "album_color_accent", full.album_color_accent);
	json_add_cstr(record.get(), "artist_ids[0]", full.artist_ids[0]);
	json_add_cstr(record.get(), "isrc", full.isrc);
	json_ptr resources(json_object_new_array());
	for (const auto &[key, value] : full.resources) {
		json_ptr resource = json_make_object();
		json_add_cstr(resource.get(), "bitrate", bitrate_names().name_or(key.get_bitrate(), "unknown"));
		json_add_int(resource.get(), "total_parts", value.total_parts);
		int32_t total = 0;
		json_ptr parts(json_object_new_array());
		// Bounded by both the recorded count and the array size, as total_parts comes from the
		// stored record. total_size covers all listed parts, stored or not: sizes 1000 and 4000
		// give 5000 even if only the first is offline.
		for (int32_t n = 0; n < value.total_parts && n < qarn_track_full_resource_value::MAX_PARTS; ++n) {
			const int32_t size = value.part_size[static_cast<size_t>(n)];
			total += size;
			json_ptr part = json_make_object();
			json_add_int(part.get(), "index", n);
			json_add_int(part.get(), "size", size);
			json_add_bool(part.get(), "offline", has_part(value, n));
			json_object_array_add(parts.get(), part.release());
		}
		json_add_int(resource.get(), "total_size", total);
		json_object_object_add(resource.get(), "parts", parts.release());
		json_object_array_add(resources.get(), resource.release());
	}
	json_object_object_add(record.get(), "resources", resources.release());
	json_object_object_add(out.get(), "full", record.release());
	return out;
}

// Loads the full record of one track after another, so the cost grows with the database.
json_ptr qarn_track_db::get_json()
{
	json_ptr out = json_make_object();
	json_add_int(out.get(), "track_db_header_current_version", qarn_track_db_files::DB_VERSION);
	json_add_int(out.get(), "track_index_header_current_version", qarn_track_db_files::INDEX_VERSION);
	json_object_object_add(out.get(), "flagged_resource_key",
			       nlohmann_to_json_c(nlohmann::json(flagged_key_)).release());
	json_object_object_add(out.get(), "flagged_image_resource_key",
			       nlohmann_to_json_c(nlohmann::json(flagged_image_key_)).release());
	const track_db_statistics stats = get_statistics();
	json_ptr db = json_make_object();
	json_add_int(db.get(), "db_size", stats.db_size);
	json_add_int(db.get(), "sorted_to", files_->sorted_to());
	json_add_bool(db.get(), "ram_dirty", files_->is_ram_dirty());
	json_add_int(db.get(), "offline", stats.offline);
	json_add_int(db.get(), "num_old_channel", stats.old_channel);
	json_add_int(db.get(), "num_old_channel_offline", stats.old_channel_offline);
	json_object_object_add(out.get(), "track_db", db.release());
	json_add_bool(out.get(), "track_db_is_open", files_->is_open());
	json_add_bool(out.get(), "corrupt", files_->is_corrupt());
	json_ptr tracks(json_object_new_array());
	for (int32_t i = 0; i < get_track_count(); ++i)
		if (json_ptr track = track_to_json(nullptr, i))
			json_object_array_add(tracks.get(), track.release());
	json_object_object_add(out.get(), "tracks", tracks.release());
	return out;
}

// Puts both flagged keys back to their starting values together with emptying the entries, so a
// later call of update_offline_flags compares against these and not against the keys from before.
ret_t qarn_track_db::qarn_reset(qarn_application *)
{
	flagged_key_ = qarn_track_full_resource_key();
	flagged_image_key_ = qarn_track_full_resource_key(resource_type::ALBUM_IMAGE, content_provider_id::NONE,
							  bitrate_t::NA, "");
	files_->clear_entries();
	return {};
}

ret_t qarn_track_db::load_track_full(qarn_track *track, qarn_track_full &out)
{
	// The timer lives until the scope ends, so it spans the call in the return statement.
	const qarn_timer timer(QARN_FFL, NS_PER_SEC, "load_track_full");
	return files_->load_track_full(track, out);
}

ret_t qarn_track_db::save_track_full(qarn_track_full &full)
{
	const qarn_timer timer(QARN_FFL, NS_PER_SEC, "save_track_full");
	return files_->save_track_full(full);
}

} // namespace qarn
