#pragma once

// What the weighted shuffle measures ages and separations against: the
// latest start times and positions of tracks, artists, albums and
// collections, built from the timeline when a run starts and grown by every
// entry the run schedules. A pick reads it for each track of a collection
// that could still win, so a track's own figures sit in one record found by
// one lookup.

#include "qarn/util/key_filter.h"
#include "util/clock.h"

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>

namespace qarn {

class qarn_timeline_entries;
class qarn_timeline_entry;

class qarn_shuffle_cache {
public:
	// What the cache knows of one track that stood in the window.
	struct track_record {
		time_point_ns start = 0;
		int32_t position = 0;
		// The collection it was last taken from (0: none) and that
		// collection's count before it was added.
		uint32_t collection_hash = 0;
		int32_t collection_index = 0;
	};

	// Empties the cache and adds the played and consumed entries of the
	// window, in position order. The caller holds the window's lock.
	void init(const qarn_timeline_entries &timeline);
	// Later entries overwrite earlier ones.
	void add(int32_t play_pos, const qarn_timeline_entry &entry);

	// Null when the track never stood in the window.
	const track_record *find_track(uint32_t track_hash) const
	{
		if (!track_filter_.may_hold(track_hash))
			return nullptr;
		const auto found = tracks_.find(track_hash);
		return found == tracks_.end() ? nullptr : &found->second;
	}
	// 0 when never seen.
	time_point_ns track_start(uint32_t track_hash) const;
	time_point_ns album_start(uint32_t album_hash) const
	{
		return album_hash == 0 || !album_filter_.may_hold(album_hash) ? 0 : value_of(album_start_, album_hash);
	}
	time_point_ns artist_start(uint32_t artist_hash) const
	{
		return artist_hash == 0 || !artist_filter_.may_hold(artist_hash) ? 0 : value_of(artist_start_, artist_hash);
	}
	// Nothing when the track never stood in the window.
	std::optional<int32_t> track_position(uint32_t track_hash) const;
	// Entries taken from the collection since the track was last taken from
	// it (at least 1); nothing when it was never taken from it.
	std::optional<int32_t> collection_gap(uint32_t collection_hash, uint32_t track_hash) const;
	// The same for a track's record, given the collection's count.
	std::optional<int32_t> collection_gap(uint32_t collection_hash, int32_t collection_count, uint32_t track_hash,
					      const track_record &record) const;
	int32_t collection_count(uint32_t collection_hash) const;

private:
	template <typename Map>
	static typename Map::mapped_type value_of(const Map &map, typename Map::key_type key)
	{
		const auto found = map.find(key);
		return found == map.end() ? typename Map::mapped_type{} : found->second;
	}

	// Which keys the maps below may hold.
	key_filter track_filter_;
	key_filter artist_filter_;
	key_filter album_filter_;
	absl::flat_hash_map<uint32_t, track_record> tracks_;
	absl::flat_hash_map<uint32_t, time_point_ns> artist_start_;
	absl::flat_hash_map<uint32_t, time_point_ns> album_start_;
	// (collection hash << 32 | track hash) -> the collection's count before
	// the track was added from it; 0 for the first track taken. Read only
	// for a track taken from more than one collection.
	absl::flat_hash_map<uint64_t, int32_t> collection_track_index_;
	absl::flat_hash_map<uint32_t, int32_t> collection_count_;
};

} // namespace qarn
