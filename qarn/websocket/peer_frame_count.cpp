#include "qarn/websocket/peer_frame_count.h"

#include "qarn/log/log.h"

#include <cctype>
#include <string>

namespace qarn {

ret_t peer_frame_count::add(time_point_ns now)
{
	if (count_ > 0 && now - since_ >= RECORD_INTERVAL)
		record(now);
	if (count_++ == 0)
		since_ = now;
	if (count_ <= MAX_PER_INTERVAL)
		return {};
	return QARN_RET(FAIL_LIMIT, "%s flood: the peer sent more than %zu %s in %.1f s", kind_.name,
			MAX_PER_INTERVAL, kind_.plural, to_seconds(now - since_));
}

void peer_frame_count::record(time_point_ns now)
{
	if (count_ == 0)
		return;
	const double seconds = to_seconds(now - since_);
	if (count_ > MAX_PER_INTERVAL) {
		QARN_LOG(kind_.tag, log_severity::WARN)
			.append_string(fmt::sprintf("%s flood: %zu %s from the peer in %.1f s", kind_.name, count_,
						    kind_.plural, seconds));
	} else {
		std::string plural = kind_.plural;
		plural[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(plural[0])));
		QARN_LOG(kind_.tag, kind_.severity)
			.append_string(fmt::sprintf("%s from the peer: %zu in %.1f s", plural, count_, seconds));
	}
	count_ = 0;
}

} // namespace qarn
