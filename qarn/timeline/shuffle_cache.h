#pragma once

// What the weighted shuffle measures ages and separations against: the
// latest start times and positions of tracks, artists, albums and
// collections, built from the timeline when a run starts and grown by every
// entry the run schedules.

#include "util/clock.h"

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace qarn {

class qarn_timeline_entries;
class qarn_timeline_entry;

class qarn_shuffle_cache {
public:
	// Empties the cache and adds the played and consumed entries of the
	// window, in position order. The caller holds the window's lock.
	void init(const qarn_timeline_entries &timeline);
	// Later entries overwrite earlier ones.
	void add(int32_t play_pos, const qarn_timeline_entry &entry);

	// 0 when never seen.
	time_point_ns track_start(uint32_t track_hash) const;
	time_point_ns album_start(uint32_t album_hash) const;
	time_point_ns artist_start(uint32_t artist_hash) const;
	// Nothing when the track never stood in the window.
	std::optional<int32_t> track_position(uint32_t track_hash) const;
	// Entries taken from the collection since the track was last taken from
	// it (at least 1); nothing when it was never taken from it.
	std::optional<int32_t> collection_gap(uint32_t collection_hash, uint32_t track_hash) const;
	int32_t collection_count(uint32_t collection_hash) const;

private:
	std::unordered_map<uint32_t, time_point_ns> track_start_;
	std::unordered_map<uint32_t, int32_t> track_position_;
	std::unordered_map<uint32_t, time_point_ns> artist_start_;
	std::unordered_map<uint32_t, time_point_ns> album_start_;
	// (collection hash << 32 | track hash) -> the collection's count before
	// the track was added from it; 0 for the first track taken.
	std::unordered_map<uint64_t, int32_t> collection_track_index_;
	std::unordered_map<uint32_t, int32_t> collection_count_;
};

} // namespace qarn
