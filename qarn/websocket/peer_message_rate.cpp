#include "qarn/websocket/peer_message_rate.h"

#include "qarn/log/log.h"

#include <algorithm>

namespace qarn {

ret_t peer_message_rate::add(time_point_ns now, size_t channels)
{
	if (count_ > 0 && now - since_ >= RECORD_INTERVAL)
		record(now);
	if (count_++ == 0)
		since_ = now;
	// Each message moves the moment of a whole budget on by one spacing; a
	// budget spent is that moment more than burst spacings away.
	const time_point_ns from = started_ ? std::max(full_at_, now) : now;
	started_ = true;
	const time_point_ns next = from + budget_.spacing;
	const size_t burst = budget_.burst + channels;
	if (next - now <= static_cast<duration_ns>(burst) * budget_.spacing) {
		full_at_ = next;
		return {};
	}
	if (!flooded_) {
		flooded_ = true;
		QARN_LOG(tag_, log_severity::WARN)
			.append_string(fmt::sprintf("Message flood: %zu messages from the peer in %.1f s, beyond %zu at "
						    "once and one every %.2f s",
						    count_, to_seconds(now - since_), burst, to_seconds(budget_.spacing)));
	}
	return QARN_RET(FAIL_LIMIT, "Message flood: the peer sent more than %zu messages at once or more than one "
				    "every %.2f s",
			burst, to_seconds(budget_.spacing));
}

void peer_message_rate::record(time_point_ns now)
{
	if (count_ == 0)
		return;
	QARN_LOG(tag_, log_severity::DEBUG)
		.append_string(fmt::sprintf("Messages from the peer: %zu in %.1f s", count_, to_seconds(now - since_)));
	count_ = 0;
}

} // namespace qarn
