#pragma once

#include "util/clock.h"
#include "util/json_ptr.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qarn {

// One removed cache file.
struct delete_log_entry {
	std::string filename;
	std::string track;
	std::string reason;
	time_point_ns timestamp = 0;
};

// The last removals, oldest first. Resource jobs add to it from their
// worker threads and the status view reads it on the application loop.
class delete_log {
public:
	// Keeps at most max_entries (read by the caller at every add; 0 or less
	// keeps none): older entries go first, then the new one is added. Texts
	// are stored as the status views may show them (shown_text).
	void add(const delete_log_entry &entry, int32_t max_entries);
	std::vector<delete_log_entry> entries() const;

private:
	mutable std::mutex mutex_;
	std::deque<delete_log_entry> entries_;
};

// [{"filename", "track", "reason", "timestamp"}, ...], oldest first.
json_ptr to_json(const std::vector<delete_log_entry> &entries);

} // namespace qarn
