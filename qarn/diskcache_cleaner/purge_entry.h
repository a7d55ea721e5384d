#pragma once

#include "qarn/track/resource_key.h"
#include "qarn/track/track_id.h"
#include "util/clock.h"

#include <cstdint>
#include <deque>
#include <string>

namespace qarn {

struct diskcache_name;

// A cached file the cleaner may delete to bring the cache down to its size,
// with what decides how early it goes.
struct purge_entry {
	bool dangling = false;
	bool old_channel = false;
	bool old_bitrate = false;
	uint64_t size = 0;
	// The track's last start; 0 when it never started.
	time_point_ns time_played = 0;
	qarn_track_id track_id;
	qarn_track_full_resource_key key;
	int32_t part = 0;
	std::string item_id;

	diskcache_name name() const;
	// Why the entry goes, for the delete log.
	std::string reason() const;
};

// The purge order: flagged files first (old bitrate, dangling, old channel),
// then the most recently played, a never-started one last; track id, item
// id and part settle the rest.
bool purge_before(const purge_entry &a, const purge_entry &b);

// The candidates in purge order, bounded: arrivals gather in a short list
// that is sorted and merged into the kept ones, of which only the first
// MAX_KEPT stay, so memory and sorting stay small however big the cache is.
class purge_list {
public:
	static constexpr size_t MAX_KEPT = 200;
	// Arrivals beyond this many trigger a merge.
	static constexpr size_t MAX_ARRIVALS = 10;

	void add(purge_entry entry);
	void merge();
	bool empty() const noexcept { return kept_.empty() && arrivals_.empty(); }
	// The next to delete, after a merge.
	const purge_entry &front() const { return kept_.front(); }
	void pop_front() { kept_.pop_front(); }
	const std::deque<purge_entry> &kept() const noexcept { return kept_; }
	size_t arrivals() const noexcept { return arrivals_.size(); }

private:
	std::deque<purge_entry> arrivals_;
	std::deque<purge_entry> kept_;
};

} // namespace qarn
