#include "qarn/log_handlers/logcenter_log.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/scrobbler_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/log/logcenter_record.h"
#include "qarn/port_unix.h"
#include "qarn/util/promise.h"
#include "qarn/request/request.h"
#include "qarn/request/request_manager.h"
#include "qarn/service_hosts.h"
#include "qarn/track/content_provider.h"
#include "util/string.h"

#include <json-c/json_object.h>

namespace qarn {
namespace {

// Failures of the network or of the back end: the batch is lost, but the
// task carries on at its period.
constexpr ret_code_t flush_ignored_codes[] = {
	FAIL_CONNECT,        FAIL_NOT_CONNECTED,       DNS_DOES_NOT_EXIST, DNS_ERROR,
	FAIL_TIMEOUT,        FAIL_SOCKET_ERROR,        FAIL_END_OF_FILE,   FAIL_REQUEST_QUEUE_FULL,
	FAIL_CANCEL,         FAIL_SHUTTING_DOWN,       T_FAIL_SERVER_ERROR, T_FAIL_TOO_MANY_REQUESTS,
	FAIL_AUTH,           FAIL_UNAVAILABLE,
};

void add_string(json_object *obj, const char *key, const std::string &value)
{
	json_object_object_add(obj, key, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

// The text after "<interface>: ".
std::string address_of(const std::string &entry)
{
	const size_t colon = entry.find(": ");
	return colon == std::string::npos ? entry : entry.substr(colon + 2);
}

[[nodiscard]] ret_t make_logcenter_log(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_logcenter_log>();
	return {};
}

} // namespace

const qarn_module_descriptor logcenter_log_module_descriptor{"logcenter_log", MODULE_LOGCENTER_LOG,
							     make_logcenter_log};

void logcenter_log_handler::log(const log_entry &entry, bool)
{
	if ((entry.tags & logcenter_excluded_tags()) != 0) {
		owner_.count_skipped();
		return;
	}
	json_ptr record = make_logcenter_record(entry);
	owner_.add_log_record(record);
}

qarn_logcenter_log::qarn_logcenter_log()
	: qarn_module_instance(MODULE_LOGCENTER_LOG, "logcenter_log"),
	  task_logcenter_flush(make_task_def(
		  FLUSH_TASK, FLUSH_PERIOD, FLUSH_PERIOD,
		  [this](qarn_task_interface *, qarn_promise *promise, time_point_ns) { return push_logs(promise); },
		  0, 0, flush_ignored_codes, std::size(flush_ignored_codes)))
{
}

qarn_logcenter_log::~qarn_logcenter_log()
{
	// The log module (a lower id) outlives this one.
	if (handler && log_module != nullptr)
		log_module->remove_log_handler(handler.get());
}

qarn_log_handler_interface *qarn_logcenter_log::get_handler() const noexcept
{
	return handler.get();
}

ret_t qarn_logcenter_log::qarn_init(qarn_application *app)
{
	auth = app->find<qarn_auth_interface>();
	log_module = app->find<qarn_log_module_interface>();
	task_manager = app->find<qarn_task_manager_interface>();
	session = app->find<qarn_session_interface>();
	request_manager = app->find<qarn_request_manager_interface>();
	soundzone = app->find<qarn_soundzone_interface>();
	scrobbler = app->find<qarn_scrobbler_interface>();

	if (session != nullptr) {
		const qarn_config &config = session->get_config();
		qarn_cpy_real(platform, config.get_string("platform", nullptr), sizeof platform, QARN_FFL);
		qarn_cpy_real(device_type, config.get_string("device_type", nullptr), sizeof device_type, QARN_FFL);
		qarn_cpy_real(player_version, config.get_string("corvo_version", "version", nullptr),
			      sizeof player_version, QARN_FFL);
		qarn_cpy_real(app_version, config.get_string("app_version", "version", nullptr), sizeof app_version,
			      QARN_FFL);
		sdk_version = config.get_string("sdk_version", "version", nullptr);
		max_lines = config.get_int("log_center_max_lines", nullptr);
	}
	api_type = app->get_runtime_info().name;
	local_addresses = get_interface_addresses();

	if (task_manager != nullptr) {
		task_manager->register_task(task_logcenter_flush);
		if (ret_t scheduled = task_manager->run_in(FLUSH_TASK, FLUSH_PERIOD, QARN_FFL))
			log_ret(scheduled, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	}
	if (log_module != nullptr) {
		if (handler)
			log_module->remove_log_handler(handler.get());
		handler = std::make_unique<logcenter_log_handler>(*this);
		log_module->add_log_handler(handler.get());
	}
	return {};
}

ret_t qarn_logcenter_log::qarn_shutdown(qarn_application *)
{
	if (handler && log_module != nullptr)
		log_module->remove_log_handler(handler.get());
	handler.reset();
	return {};
}

json_ptr qarn_logcenter_log::get_json()
{
	size_t buffered;
	{
		const std::lock_guard lock(mutex);
		buffered = logcenter_records.size();
	}
	json_ptr out{json_object_new_object()};
	json_object_object_add(out.get(), "report_count", json_object_new_int64(static_cast<int64_t>(report_count.load())));
	json_object_object_add(out.get(), "skip_count", json_object_new_int64(static_cast<int64_t>(skip_count.load())));
	json_object_object_add(out.get(), "fail_count", json_object_new_int64(static_cast<int64_t>(fail_count.load())));
	json_object_object_add(out.get(), "overflow_count",
			       json_object_new_int64(static_cast<int64_t>(overflow_count.load())));
	json_object_object_add(out.get(), "buffer_size", json_object_new_int64(static_cast<int64_t>(buffered)));
	return out;
}

void qarn_logcenter_log::add_log_record(json_ptr &record)
{
	{
		// The count is read under the lock: the flush on the application
		// loop empties the buffer at any moment.
		const std::lock_guard lock(mutex);
		if (max_lines > 0 && logcenter_records.size() < static_cast<size_t>(max_lines)) {
			logcenter_records.push_back(std::move(record));
			return;
		}
	}
	overflow_count.fetch_add(1, std::memory_order_relaxed);
}

ret_t qarn_logcenter_log::push_logs(qarn_promise *promise)
{
	if (request_manager == nullptr || session == nullptr)
		return qarn_make_ret(FAIL_UNINITIALIZED, QARN_FFL);
	if (auth == nullptr || !auth->get_qarn_access_token()) {
		fail_count.fetch_add(1, std::memory_order_relaxed);
		return qarn_make_ret(FAIL_UNAVAILABLE, QARN_FFL);
	}

	json_ptr batch{json_object_new_array()};
	{
		const std::lock_guard lock(mutex);
		if (logcenter_records.empty())
			return {};
		const time_point_ns now = qarn_now();
		for (json_ptr &record : logcenter_records) {
			add_logcenter_context(record.get());
			json_object_array_add(batch.get(), record.release());
		}
		if (max_lines > 0 && logcenter_records.size() == static_cast<size_t>(max_lines)) {
			log_entry note;
			note.severity = log_severity::WARN;
			note.tags = LOG_CORVO;
			note.ffl = QARN_FFL;
			note.time = now;
			note.thread = "qarn";
			note.append("Logcenter log buffer overflowed during this period");
			json_object_array_add(batch.get(), make_logcenter_record(note).release());
		}
		logcenter_records.clear();
	}

	auto request = std::make_shared<qarn_request_qarn>();
	request->req.url = http::url(get_host_url(session->get_config(), HOST_LOG) + "/");
	request->req.host_kind = HOST_LOG;
	request->req.request_json = std::move(batch);
	request->req.timeout = REQUEST_TIMEOUT;
	request->req.flags |= REQUEST_FLAG_QUIET;

	auto *child = new qarn_promise_fnc_child(
		promise, [this](qarn_promise *, ret_t result) { return push_logs_done(result); }, QARN_FFL);
	child->resolve(request_manager->perform_promise(request, child, QARN_FFL));
	return {};
}

ret_t qarn_logcenter_log::push_logs_done(const ret_t &result)
{
	if (result)
		fail_count.fetch_add(1, std::memory_order_relaxed);
	else
		report_count.fetch_add(1, std::memory_order_relaxed);
	return result;
}

void qarn_logcenter_log::add_logcenter_context(json_object *record) const
{
	const qarn_config &config = session->get_config();
	qarn_soundzone_interface *zone = soundzone;
	const int32_t tier = zone != nullptr ? zone->get_tier() : 0;
	add_string(record, "timezone", zone != nullptr ? zone->get_time_zone_name() : "");
	json_object_object_add(record, "is_demo", json_object_new_boolean(zone != nullptr && zone->is_demo()));
	json_object_object_add(record, "tier", json_object_new_int(tier));
	json_object_object_add(record, "is_tier3", json_object_new_boolean(tier == 3));
	json_object_object_add(record, "is_paired", json_object_new_boolean(auth != nullptr && auth->is_paired()));
	json_object_object_add(record, "is_mixed_tiers",
			       json_object_new_boolean(zone != nullptr && zone->is_mixed_tiers()));
	// The playback plan is in charge below version 2.
	json_object_object_add(record, "vesk_enabled",
			       json_object_new_boolean(config.get_int("target_playback_plan_version", nullptr) < 2));
	add_string(record, "type", "player");
	add_string(record, "soundzone", zone != nullptr ? zone->get_soundzone_id() : "");
	add_string(record, "soundzone_name", zone != nullptr ? zone->get_soundzone_name() : "");
	add_string(record, "account", zone != nullptr ? zone->get_account_id() : "");
	add_string(record, "account_name", zone != nullptr ? zone->get_account_name() : "");
	add_string(record, "location", zone != nullptr ? zone->get_location_id() : "");
	add_string(record, "location_name", zone != nullptr ? zone->get_location_name() : "");
	const double latitude = zone != nullptr ? zone->get_location_latitude() : 0;
	const double longitude = zone != nullptr ? zone->get_location_longitude() : 0;
	if (latitude != 0 || longitude != 0) {
		json_object *coord = json_object_new_object();
		json_object_object_add(coord, "latitude", json_object_new_double(latitude));
		json_object_object_add(coord, "longitude", json_object_new_double(longitude));
		json_object_object_add(record, "location_coord", coord);
	}
	add_string(record, "content_provider",
		   content_provider_name(static_cast<content_provider_id>(
			   zone != nullptr ? zone->get_content_provider() : 0)));
	add_string(record, "platform", platform);
	add_string(record, "device_type", device_type);
	add_string(record, "player_version", player_version);
	if (app_version[0] != '\0')
		add_string(record, "app_version", app_version);
	if (!api_type.empty())
		add_string(record, "api_type", api_type);
	if (!sdk_version.empty())
		add_string(record, "sdk_version", sdk_version);
	add_string(record, "os_version", config.get_string("os_version", nullptr));
	add_string(record, "device", zone != nullptr ? zone->get_device_id() : "");
	if (zone != nullptr) {
		if (const std::string label = zone->get_device_label(); !label.empty())
			add_string(record, "device_label", label);
		if (const std::string description = zone->get_device_description(); !description.empty())
			add_string(record, "device_description", description);
	}
	json_object *ips = json_object_new_array();
	for (const std::string &entry : local_addresses) {
		const std::string address = address_of(entry);
		if (address != "127.0.0.1" && address != "::1")
			json_object_array_add(ips, json_object_new_string(entry.c_str()));
	}
	json_object_object_add(record, "local_ips", ips);
	const time_point_ns last = scrobbler != nullptr ? scrobbler->get_last_successful_scrobble_time() : 0;
	json_object_object_add(record, "last_scrobble", json_object_new_double(static_cast<double>(last) / 1e9));
}

} // namespace qarn
