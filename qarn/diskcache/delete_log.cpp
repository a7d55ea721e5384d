/*
 * Keeps a bounded list of removed cache files and turns a copy of it into JSON; one mutex guards
 * the list for writers and readers.
 */
#include "qarn/diskcache/delete_log.h"

#include "qarn/diskcache/shown_text.h"
#include "util/json.h"

#include <algorithm>

namespace qarn {

void delete_log::add(const delete_log_entry &entry, int32_t max_entries)
{
	const size_t keep = static_cast<size_t>(std::max(max_entries, 0));
	const std::lock_guard lock(mutex_);
	// Makes room before adding: with 3 entries and a limit of 3 one goes, and if the limit has
	// dropped to 1 all three go. A limit of 0 empties the list.
	while (!entries_.empty() && entries_.size() >= keep)
		entries_.pop_front();
	if (keep > 0)
		entries_.push_back({shown_text(entry.filename), shown_text(entry.track), shown_text(entry.reason),
				    entry.timestamp});
}

std::vector<delete_log_entry> delete_log::entries() const
{
	const std::lock_guard lock(mutex_);
	// Returns a copy, so the caller can use it without the lock.
	return {entries_.begin(), entries_.end()};
}

json_ptr to_json(const std::vector<delete_log_entry> &entries)
{
	json_ptr array{json_object_new_array()};
	for (const delete_log_entry &entry : entries) {
		json_ptr item = json_make_object();
		json_add_string(item.get(), "filename", entry.filename);
		json_add_string(item.get(), "track", entry.track);
		json_add_string(item.get(), "reason", entry.reason);
		// release() hands ownership to the enclosing object, which frees the value with itself.
		json_object_object_add(item.get(), "timestamp", json_new_time_utc(entry.timestamp).release());
		json_object_array_add(array.get(), item.release());
	}
	return array;
}

} // namespace qarn
