#include "qarn/playback_api/peer_refusal_count.h"

#include "qarn/log/log.h"

namespace qarn {

peer_refusal_count::~peer_refusal_count()
{
	record(steady_now());
}

bool peer_refusal_count::add(time_point_ns now)
{
	if (count_ > 0 && now - since_ >= RECORD_INTERVAL)
		record(now);
	if (count_++ > 0)
		return false;
	since_ = now;
	return true;
}

void peer_refusal_count::record(time_point_ns now)
{
	if (count_ > 1)
		QARN_LOG(tag_, log_severity::WARN)
			.append_string(fmt::sprintf("%s refused: %zu more in %.1f s", kind_.c_str(), count_ - 1,
						    to_seconds(now - since_)));
	count_ = 0;
}

} // namespace qarn
