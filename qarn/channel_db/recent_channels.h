#pragma once

// The channels the zone played last, newest first, at most 16. The scheduler
// walks them for a fallback channel; the store persists them.

#include "qarn/channel/channel_type.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qarn {

class qarn_recent_channels {
public:
	static constexpr size_t MAX_RECORDS = 16;

	struct recent_chan {
		std::string channel_id;
		qarn_channel_type type = qarn_channel_type::NONE;
		time_point_ns last_played = 0;
	};

	// Moves the channel to the front with the time now, dropping the oldest
	// record past the limit. FAIL "Invalid channel id or type" for an empty
	// id or no type.
	[[nodiscard]] ret_t update_recent_channel(const std::string &id, qarn_channel_type type, time_point_ns now);
	// Puts a stored record back as it was; a second record of an id already
	// held is dropped.
	void restore(const std::string &id, qarn_channel_type type, time_point_ns last_played);
	// Newest first; stops after the first call that returns false.
	void for_each(const std::function<bool(const recent_chan &)> &fn) const;

	const std::vector<recent_chan> &records() const noexcept { return records_; }
	size_t size() const noexcept { return records_.size(); }
	void clear() noexcept { records_.clear(); }

private:
	void insert_sorted(recent_chan record);

	// Newest first; records played at the same time keep a fixed order by
	// id, so two channels recorded within one clock tick are both kept.
	std::vector<recent_chan> records_;
};

} // namespace qarn
