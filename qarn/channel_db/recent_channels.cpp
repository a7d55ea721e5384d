/*
 * Keeps channels sorted by when they were last played, newest first, each id once: an update
 * replaces the id's old record and trims the list, while a restore gives way to a record already
 * present.
 */
#include "qarn/channel_db/recent_channels.h"

#include <algorithm>
#include <tuple>

namespace qarn {

namespace {

// A strict weak ordering: newest first, then by id.
bool newer_first(const qarn_recent_channels::recent_chan &a, const qarn_recent_channels::recent_chan &b)
{
	// Swapping a and b for last_played alone turns that key descending; at equal times id "a"
	// still precedes "b".
	return std::tie(b.last_played, a.channel_id) < std::tie(a.last_played, b.channel_id);
}

} // namespace

void qarn_recent_channels::insert_sorted(recent_chan record)
{
	auto at = std::upper_bound(records_.begin(), records_.end(), record, newer_first);
	records_.insert(at, std::move(record));
}

ret_t qarn_recent_channels::update_recent_channel(const std::string &id, qarn_channel_type type, time_point_ns now)
{
	if (id.empty() || type == qarn_channel_type::NONE)
		return QARN_RET(FAIL, "Invalid channel id or type");
	std::erase_if(records_, [&](const recent_chan &r) { return r.channel_id == id; });
	insert_sorted({id, type, now});
	// The list is sorted, so the back holds the oldest record.
	while (records_.size() > MAX_RECORDS)
		records_.pop_back();
	return {};
}

void qarn_recent_channels::restore(const std::string &id, qarn_channel_type type, time_point_ns last_played)
{
	if (std::any_of(records_.begin(), records_.end(), [&](const recent_chan &r) { return r.channel_id == id; }))
		return;
	insert_sorted({id, type, last_played});
}

void qarn_recent_channels::for_each(const std::function<bool(const recent_chan &)> &fn) const
{
	for (const recent_chan &r : records_)
		if (!fn(r))
			return;
}

} // namespace qarn
