#include "qarn/log_handlers/sentry_log_handler.h"

#include "qarn/interfaces/crash_reporter_interface.h"

#include <json-c/json_object.h>

namespace qarn {

void sentry_log_handler::log(const log_entry &entry, bool)
{
	qarn_sentry_add_log_breadcrumb(entry);
}

json_ptr sentry_log_handler::get_status()
{
	return json_ptr{json_object_new_object()};
}

} // namespace qarn
