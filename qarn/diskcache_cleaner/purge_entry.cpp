/*
 * Orders deletion candidates and words the log text for each. Entries gather unsorted through add,
 * and merge sorts them into the kept list, where purge_before decides both the order and what
 * falls off the end. A caller needs a merge before it reads the front.
 */
#include "qarn/diskcache_cleaner/purge_entry.h"

#include "qarn/diskcache/diskcache_name.h"
#include "qarn/log/log.h"
#include "util/string.h"
#include "util/time.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qarn {

diskcache_name purge_entry::name() const
{
	return diskcache_name(track_id, key, part, item_id);
}

std::string purge_entry::reason() const
{
	std::string out;
	if (dangling)
		out += "Dangling, ";
	if (old_channel)
		out += "Old channel, ";
	if (old_bitrate)
		out += "Old bitrate, ";
	if (time_played <= 0)
		out += "No reason, choose due to track_id, item_id or part. ";
	else
		out += "Last played: " + format_time_utc(time_played) + ", ";
	out += "(file size: " + format_byte_size(static_cast<int64_t>(size)) + ")";
	return out;
}

// Each field decides only where the two differ, so flags outrank play time: an old-bitrate file
// never played goes before an unflagged one played today. Equal entries give false both ways, as
// the sorts require.
bool purge_before(const purge_entry &a, const purge_entry &b)
{
	if (a.old_bitrate != b.old_bitrate)
		return a.old_bitrate;
	if (a.dangling != b.dangling)
		return a.dangling;
	if (a.old_channel != b.old_channel)
		return a.old_channel;
	if (a.time_played != b.time_played)
		return a.time_played > b.time_played;
	if (const int by_id = std::strcmp(a.track_id.c_str(), b.track_id.c_str()); by_id != 0)
		return by_id < 0;
	if (const int by_item = a.item_id.compare(b.item_id); by_item != 0)
		return by_item < 0;
	return a.part < b.part;
}

void purge_list::add(purge_entry entry)
{
	arrivals_.push_back(std::move(entry));
	if (arrivals_.size() > MAX_ARRIVALS)
		merge();
}

void purge_list::merge()
{
	if (arrivals_.empty())
		return;
	QARN_LOG(LOG_CLEAN, log_severity::DEBUG)
		.append_cstr("Merge_sort start tmp_list.size: ")
		.append_kv({"size", static_cast<int64_t>(arrivals_.size())})
		.append_cstr(" purge_list.size: ")
		.append_kv({"purged_size", static_cast<int64_t>(kept_.size())});
	std::stable_sort(arrivals_.begin(), arrivals_.end(), purge_before);
	// An index, since appending to a deque invalidates its iterators.
	const auto middle = static_cast<std::ptrdiff_t>(kept_.size());
	std::move(arrivals_.begin(), arrivals_.end(), std::back_inserter(kept_));
	arrivals_.clear();
	// Needs both runs already sorted; removals at the front leave the kept run so.
	std::inplace_merge(kept_.begin(), kept_.begin() + middle, kept_.end(), purge_before);
	// Cuts the entries that would go last: 200 kept plus 11 arrivals drop 11.
	if (kept_.size() > MAX_KEPT)
		kept_.resize(MAX_KEPT);
	QARN_LOG(LOG_CLEAN, log_severity::DEBUG)
		.append_cstr("Merge_sort end purge_list.size: ")
		.append_kv({"purged_size", static_cast<int64_t>(kept_.size())});
}

} // namespace qarn
