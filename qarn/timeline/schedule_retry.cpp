/*
 * Yields waits of 5, 10, 20, 40, then 60 s: the first miss is told by a zero count, which a find
 * restores.
 */
#include "qarn/timeline/schedule_retry.h"

#include <algorithm>

namespace qarn {

duration_ns qarn_schedule_retry::on_nothing_found(bool offline) noexcept
{
	changed_ = tries_ == 0 || offline != offline_;
	delay_ = tries_ == 0 ? FIRST_DELAY : std::min(delay_ * 2, LAST_DELAY);
	offline_ = offline;
	if (tries_ < INT32_MAX)
		++tries_;
	return delay_;
}

void qarn_schedule_retry::on_found() noexcept
{
	changed_ = tries_ > 0;
	tries_ = 0;
	delay_ = 0;
}

} // namespace qarn
