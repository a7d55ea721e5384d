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

} // namespace qarn
