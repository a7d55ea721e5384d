/*
 * Replays timeline entries into hash maps so that a shuffle pick can look up when a track, artist
 * or album last started and how many entries its collection has given since. init clears
 * everything and feeds the window through add, which also takes later entries one by one. Entries
 * must arrive in play order, because the last write wins. Hash 0 stands for no album, artist or
 * collection and is not stored.
 */
#include "qarn/timeline/shuffle_cache.h"

#include "qarn/log/log.h"
#include "qarn/timeline/timeline_entries.h"
#include "qarn/timeline/timeline_entry.h"
#include "util/string.h"

#include <fmt/format.h>

namespace qarn {

namespace {

uint64_t shuffle_cache_key(uint32_t collection_hash, uint32_t track_hash) noexcept
{
	// Widened before the shift, since shifting a 32-bit value by 32 is undefined; collection 1 and
	// track 2 give 0x100000002.
	return (uint64_t{collection_hash} << 32) | track_hash;
}

} // namespace

void qarn_shuffle_cache::init(const qarn_timeline_entries &timeline)
{
	*this = qarn_shuffle_cache{};
	const int32_t from = timeline.get_first_play_pos();
	const int32_t to = timeline.get_first_unconsumed_play_pos();
	int32_t pos = from;
	for (const qarn_timeline_entry &entry : timeline) {
		if (pos >= to)
			break;
		add(pos++, entry);
	}
	// One record for the whole rebuild: a line per entry would repeat the
	// timeline at every scheduling.
	QARN_LOG(LOG_SHUFFLE, log_severity::INFO)
		.append_string(fmt::format("build_cache from: [{} to {}): {} tracks, {} collections", from, to,
					   pos - from, collection_count_.size()));
}

void qarn_shuffle_cache::add(int32_t play_pos, const qarn_timeline_entry &entry)
{
	const uint32_t track_hash = entry.track_id.get_hash();
	const uint32_t collection_hash = entry.collection_id_hash;
	// The filter must learn each key its map gets, or find_track would report a stored track as
	// never seen.
	track_filter_.add(track_hash);
	track_record &record = tracks_[track_hash];
	record.start = entry.playback_start;
	record.position = play_pos;
	if (entry.album_hash != 0) {
		album_filter_.add(entry.album_hash);
		album_start_[entry.album_hash] = entry.playback_start;
	}
	if (collection_hash != 0) {
		int32_t &count = collection_count_[collection_hash];
		// Stored before the increment: three tracks taken in turn get indexes 0, 1 and 2 and leave
		// the count at 3, so their gaps are 3, 2 and 1.
		collection_track_index_[shuffle_cache_key(collection_hash, track_hash)] = count;
		record.collection_hash = collection_hash;
		record.collection_index = count;
		count += 1;
	}
	for (const uint32_t artist : entry.artist_hashes)
		if (artist != 0) {
			artist_filter_.add(artist);
			artist_start_[artist] = entry.playback_start;
		}
}

time_point_ns qarn_shuffle_cache::track_start(uint32_t track_hash) const
{
	const track_record *record = find_track(track_hash);
	return record ? record->start : 0;
}

std::optional<int32_t> qarn_shuffle_cache::track_position(uint32_t track_hash) const
{
	const track_record *record = find_track(track_hash);
	if (!record)
		return std::nullopt;
	return record->position;
}

std::optional<int32_t> qarn_shuffle_cache::collection_gap(uint32_t collection_hash, uint32_t track_hash) const
{
	const track_record *record = find_track(track_hash);
	if (!record)
		return std::nullopt;
	return collection_gap(collection_hash, collection_count(collection_hash), track_hash, *record);
}

std::optional<int32_t> qarn_shuffle_cache::collection_gap(uint32_t collection_hash, int32_t collection_count,
							  uint32_t track_hash, const track_record &record) const
{
	// The first track taken from a collection is recorded at index 0: it
	// was taken, so it is measured like every other.
	if (collection_hash == 0)
		return std::nullopt;
	// The record holds just the latest collection, which spares a second lookup; a track since
	// taken from another one keeps its older index in the map.
	if (record.collection_hash == collection_hash)
		return collection_count - record.collection_index;
	const auto found = collection_track_index_.find(shuffle_cache_key(collection_hash, track_hash));
	if (found == collection_track_index_.end())
		return std::nullopt;
	return collection_count - found->second;
}

int32_t qarn_shuffle_cache::collection_count(uint32_t collection_hash) const
{
	return value_of(collection_count_, collection_hash);
}

} // namespace qarn
