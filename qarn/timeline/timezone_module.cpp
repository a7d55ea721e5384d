#include "qarn/timeline/timezone_module.h"

#include "qarn/log/log.h"
#include "util/json.h"
#include "util/thread_role.h"
#include "util/time.h"

namespace qarn {
namespace {

ret_t make_timezone(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_timezone>();
	return {};
}

} // namespace

const qarn_module_descriptor timezone_module_descriptor{"timezone", MODULE_TIMEZONE, make_timezone};

qarn_timezone::qarn_timezone() : qarn_module_instance(MODULE_TIMEZONE, "timezone") {}

ret_t qarn_timezone::set_olson(const std::string &olson)
{
	QARN_ASSERT_APPLICATION_THREAD();
	// cctz keeps every zone it has loaded, so setting the same name again
	// does not read the zone data again. It also turns a zone it fails to
	// load into UTC, so a refused name must not touch the zone in force.
	cctz::time_zone loaded;
	if (cctz::load_time_zone(olson, &loaded)) {
		zone_ = loaded;
		olson_ = olson;
		failed_olson_.clear();
		return {};
	}
	failed_olson_ = olson;
	ret_t ret = QARN_RET(FAIL, "Failed to load timezone '%s'", olson);
	QARN_LOG(LOG_CORVO, log_severity::ERROR)
		.append_ret(ret)
		.append_cstr(", keeping ")
		.append_string(olson_.empty() ? std::string("UTC") : "'" + olson_ + "'");
	return ret;
}

json_ptr qarn_timezone::get_json()
{
	QARN_ASSERT_APPLICATION_THREAD();
	json_ptr view = json_make_object();
	json_object_object_add(view.get(), "now_local", json_new_time_in_zone(*this, qarn_now()).release());
	json_object_object_add(view.get(), "now_utc", json_new_time_utc(qarn_now()).release());
	json_add_double(view.get(), "realtime_now", static_cast<double>(steady_now()) / 1e9);
	json_add_string(view.get(), "olson", olson_);
	if (!failed_olson_.empty())
		json_add_string(view.get(), "failed_olson", failed_olson_);
	return view;
}

} // namespace qarn
