#include "qarn/log/log_handler_interface.h"

namespace qarn {

ret_t qarn_log_handler_interface::clean_log_dir(time_point_ns, duration_ns, int64_t)
{
	return {};
}

ret_t qarn_log_handler_interface::copy_logs_to_dir(const std::string &)
{
	return {};
}

log_masks qarn_log_handler_interface::enabled_masks() const noexcept
{
	log_masks masks{};
	for (size_t s = 0; s < LOG_SEVERITY_COUNT; ++s)
		masks[s] = enabled_[s].load(std::memory_order_relaxed);
	return masks;
}

void qarn_log_handler_interface::set_enabled_masks(const log_masks &masks) noexcept
{
	for (size_t s = 0; s < LOG_SEVERITY_COUNT; ++s)
		enabled_[s].store(masks[s], std::memory_order_relaxed);
}

} // namespace qarn
