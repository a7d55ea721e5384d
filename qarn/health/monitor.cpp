/*
 * Runs the periodic device checks and turns what they find into task results, device errors and
 * metrics. The constructor makes one task definition per row of task_table, with a function that
 * picks the check by name; qarn_init then looks up the peers, registers the definitions and plans
 * the first runs. Memory trouble is returned as a task failure, while check_status sets and clears
 * device errors itself. A separate task clears errors whose deadline has passed. Peers may be
 * null, and a missing one usually means that its part of the work is skipped.
 */
#include "qarn/health/monitor.h"

#include "qarn/app.h"
#include "qarn/channel/channel_store_interface.h"
#include "qarn/collection_db/collection.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/config.h"
#include "qarn/dsp/dsp_interface.h"
#include "qarn/health/crash_reporter.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/request/request_manager.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/json.h"
#include "util/panic.h"
#include "util/string.h"
#include "util/time.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

#include <algorithm>

namespace qarn {
namespace {

constexpr duration_ns MINUTE = 60 * NS_PER_SEC;
constexpr duration_ns HOUR = 60 * MINUTE;
constexpr int64_t MEBIBYTE = 1024 * 1024;

// A run that ends only in these says nothing of the device: it counts as a
// success for the task manager.
constexpr ret_code_t NETWORK_CODES[] = {
	FAIL_MISS_DATA,	     FAIL_UNAVAILABLE, FAIL_CONNECT,	  FAIL_NOT_CONNECTED,	   DNS_DOES_NOT_EXIST,
	DNS_ERROR,	     FAIL_TIMEOUT,     FAIL_SOCKET_ERROR, FAIL_END_OF_FILE,	   FAIL_REQUEST_QUEUE_FULL,
	FAIL_CANCEL,	     FAIL_SHUTTING_DOWN, T_FAIL_SERVER_ERROR, T_FAIL_TOO_MANY_REQUESTS, FAIL_SHUTTING_DOWN,
};
// For the rows with network_codes false: a network failure counts there, and a shutdown alone is
// excused.
constexpr ret_code_t SHUTDOWN_CODE[] = {FAIL_SHUTTING_DOWN};

[[nodiscard]] ret_t make_monitor(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_monitor>();
	return {};
}

// The error code in the low half of a task's device-error word and the
// failures tolerated in the high half, as the task definition keeps them.
struct task_row {
	const char *name;
	duration_ns period;
	duration_ns retry;
	int32_t error_code;
	// Chooses between NETWORK_CODES and SHUTDOWN_CODE when the constructor builds the definition.
	bool network_codes;
};

// A new row also needs its name tested in the constructor's function, because a name that is not
// recognised there falls through to clear_due_errors.
constexpr task_row task_table[] = {
	{qarn_monitor::CHECK_MEMORY_TASK, MINUTE, MINUTE, DEVICE_ERROR_MEMORY_HIGH, true},
	{qarn_monitor::SERVICE_CHECK_TASK, 12 * HOUR, MINUTE, 0, true},
	{qarn_monitor::CDN_CHECK_TASK, HOUR, MINUTE, 0, true},
	{qarn_monitor::PROXY_CHECK_TASK, 12 * HOUR, 12 * HOUR, 0, true},
	{qarn_monitor::IP_CHECK_TASK, MINUTE, MINUTE, 0, true},
	{qarn_monitor::OTHER_CHECK_TASK, MINUTE, MINUTE, 0, true},
	{qarn_monitor::RUN_IF_FAILED_TASK, HOUR, HOUR, 0, true},
	{qarn_monitor::CLEAR_DUE_ERRORS_TASK, MINUTE, MINUTE, 0, false},
};

// When each task first runs after the initialisation.
constexpr std::pair<const char *, duration_ns> first_runs[] = {
	{qarn_monitor::CHECK_MEMORY_TASK, NS_PER_MS},	     {qarn_monitor::SERVICE_CHECK_TASK, 30 * NS_PER_SEC},
	{qarn_monitor::CDN_CHECK_TASK, 30 * NS_PER_SEC},     {qarn_monitor::PROXY_CHECK_TASK, 30 * NS_PER_SEC},
	{qarn_monitor::IP_CHECK_TASK, 30 * NS_PER_SEC},	     {qarn_monitor::OTHER_CHECK_TASK, MINUTE},
	{qarn_monitor::RUN_IF_FAILED_TASK, 300 * NS_PER_SEC}, {qarn_monitor::CLEAR_DUE_ERRORS_TASK, NS_PER_MS},
};

// The checks that the troubles list runs again at once.
constexpr const char *rerun_names[] = {
	qarn_monitor::IP_CHECK_TASK,	qarn_monitor::SERVICE_CHECK_TASK, qarn_monitor::CDN_CHECK_TASK,
	qarn_monitor::PROXY_CHECK_TASK, qarn_monitor::CHECK_MEMORY_TASK,  qarn_monitor::OTHER_CHECK_TASK,
};

// The network checks that a new offline period or a failed last run starts again.
constexpr const char *http_check_names[] = {
	qarn_monitor::SERVICE_CHECK_TASK,
	qarn_monitor::CDN_CHECK_TASK,
	qarn_monitor::PROXY_CHECK_TASK,
};

std::string bytes_text(int64_t bytes)
{
	return format_byte_size(bytes);
}

} // namespace

const qarn_module_descriptor monitor_module_descriptor{"monitor", MODULE_MONITOR, make_monitor};

qarn_monitor::qarn_monitor(monitor_platform platform)
	: qarn_module_instance(MODULE_MONITOR, "monitor"), platform_(std::move(platform))
{
	for (const task_row &row : task_table) {
		const std::string name = row.name;
		// The function keeps this, so the monitor must stay at its address for as long as a
		// registered definition can run. The name is captured as a copy and does not depend on the
		// loop variable.
		qarn_task_fn fn = [this, name](qarn_task_interface *, qarn_promise *promise, time_point_ns now) -> ret_t {
			if (name == CHECK_MEMORY_TASK)
				return check_memory();
			if (name == SERVICE_CHECK_TASK)
				return check_services(promise);
			if (name == CDN_CHECK_TASK)
				return check_cdn(promise);
			if (name == PROXY_CHECK_TASK)
				return check_proxy(promise);
			if (name == IP_CHECK_TASK) {
				check_addresses();
				return {};
			}
			if (name == OTHER_CHECK_TASK) {
				// The findings go out through set_error and clear_error, so the run itself
				// succeeds even when the device is offline or unpaired.
				check_status();
				return {};
			}
			if (name == RUN_IF_FAILED_TASK)
				return run_if_failed();
			(void)clear_due_errors(now);
			// The list of cleared names is not needed here, and a clear that failed has been
			// logged already, so the run succeeds either way.
			return {};
		};
		// The conditional evaluates one arm only, so fn is moved once.
		tasks_.push_back(row.network_codes
					 ? make_task_def(name, row.period, row.retry, std::move(fn), row.error_code, 0,
							 NETWORK_CODES, std::size(NETWORK_CODES))
					 : make_task_def(name, row.period, row.retry, std::move(fn), row.error_code, 0,
							 SHUTDOWN_CODE, std::size(SHUTDOWN_CODE)));
	}
}

ret_t qarn_monitor::qarn_init(qarn_application *app)
{
	peers_.session = app->find<qarn_session_interface>();
	peers_.tasks = app->find<qarn_task_manager_interface>();
	peers_.metrics = app->find<qarn_metric_collector_interface>();
	peers_.collections = app->find<qarn_collection_db_interface>();
	peers_.requests = app->find<qarn_request_manager_interface>();
	peers_.errors = app->find<qarn_error_set_interface>();
	peers_.auth = app->find<qarn_auth_interface>();
	peers_.channels = app->find<qarn_channel_store_interface>();
	peers_.soundzone = app->find<qarn_soundzone_interface>();
	peers_.log = app->find<qarn_log_module_interface>();
	peers_.track_db = app->find<qarn_track_db_interface>();
	peers_.dsp = app->find<qarn_dsp_interface>();
	// Without a task manager no check is ever planned, but the module still starts and get_json
	// still answers.
	if (peers_.tasks == nullptr)
		return {};
	for (const qarn_task_def &def : tasks_)
		peers_.tasks->register_task(def);
	// Planning goes by name and therefore follows the registration. A task that cannot be planned
	// is logged and the rest are still tried, so the initialisation does not fail over it.
	for (const auto &[name, delay] : first_runs)
		if (ret_t planned = peers_.tasks->run_in(name, delay, QARN_FFL))
			log_ret(planned, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	return {};
}

ret_t qarn_monitor::rerun_tasks_for_troubles()
{
	if (peers_.tasks == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "task_manager is not available now");
	ret_t result;
	// Every name is started whatever the ones before it returned; ret_chain gathers the outcomes
	// into one result.
	for (const char *name : rerun_names)
		result = ret_chain(result, peers_.tasks->run_now(name, QARN_FFL));
	return result;
}

json_ptr qarn_monitor::get_json()
{
	memory_info memory;
	if (ret_t r = platform_.read_memory(memory)) {
		log_ret(r, LOG_CORVO, log_severity::ERROR, QARN_FFL);
		// A failed read may have filled some fields, so all are reset and the figures read 0
		// instead of a mixture.
		memory = {};
	}
	json_ptr out{json_object_new_object()};
	const std::pair<const char *, uint64_t> figures[] = {
		{"process_heap_size", memory.process_heap_size},
		{"total_physical_memory", memory.total_physical_memory},
		{"total_virtual_memory", memory.total_virtual_memory},
		{"available_physical_memory", memory.available_physical_memory},
		{"available_virtual_memory", memory.available_virtual_memory},
		{"installed_physical_memory", memory.installed_physical_memory},
		{"peak_working_set", memory.peak_working_set},
		{"current_working_set", memory.current_working_set},
		{"peak_page_file_usage", memory.peak_page_file_usage},
		{"current_page_file_usage", memory.current_page_file_usage},
	};
	const auto add = [&out](const char *key, uint64_t value) {
		// The JSON object takes over the new number, so out alone has to be released.
		json_object_object_add(out.get(), key, json_object_new_int64(static_cast<int64_t>(value)));
	};
	for (const auto &[key, value] : figures)
		add(key, value);
	// What the modules hold, each as it counts it; a module that is absent
	// holds nothing, and without a log module there is no log buffer.
	if (peers_.log != nullptr)
		add("log_buffer_bytes", peers_.log->get_log_buffer().get_bytes());
	add("track_db_bytes", peers_.track_db != nullptr ? peers_.track_db->get_memory_usage() : 0);
	add("collection_db_bytes", peers_.collections != nullptr ? peers_.collections->get_memory_usage() : 0);
	const int32_t dsp_bytes = peers_.dsp != nullptr ? peers_.dsp->buffered_bytes() : 0;
	// A negative count is reported as 0.
	add("dsp_bytes", static_cast<uint64_t>(std::max(dsp_bytes, 0)));
	return out;
}

ret_t qarn_monitor::check_memory()
{
	memory_info memory;
	// Without a reading there is nothing to compare, so the gauges and the crash context keep
	// their previous values.
	if (ret_t r = platform_.read_memory(memory))
		return r;
	const qarn_config *config = peers_.session != nullptr ? &peers_.session->get_config() : nullptr;
	// A missing session or setting gives 0, which means no limit.
	const int64_t limit_mb = config != nullptr ? config->get_int("memory_limit_mb", nullptr, 0) : 0;
	const int64_t hard_limit_mb = config != nullptr ? config->get_int("memory_hard_limit_mb", nullptr, 0) : 0;
	const int64_t limit = limit_mb * MEBIBYTE;
	const int64_t hard_limit = hard_limit_mb * MEBIBYTE;
	const auto used = static_cast<int64_t>(memory.current_working_set);
	// The gauges are updated ahead of the limit tests, so they follow the usage even when no limit
	// is set.
	if (peers_.metrics != nullptr) {
		qarn_metric_families &families = peers_.metrics->get_metrics().families();
		families.monitor_memory_used_bytes.Set(static_cast<double>(used));
		// The most the process has been seen to use.
		raise_gauge(families.monitor_memory_used_bytes_max, static_cast<double>(used));
	}
	// Has to come before the tests below: if the hard limit ends in qarn_panic, the current
	// figures are already in place for its report.
	qarn_sentry_set_memory_context(memory, static_cast<uint64_t>(limit));
	// A limit of 200 MB is 209715200 bytes, and use of exactly that much still passes. With 0 the
	// function returns here, so the hard limit is looked at only when this one is set and
	// exceeded.
	if (limit_mb == 0 || used <= limit)
		return {};
	if (hard_limit_mb != 0 && used > hard_limit)
		qarn_panic(QARN_FFL, fmt::sprintf("Hit hard memory limit: %s/%s", bytes_text(used), bytes_text(hard_limit)));
	// T_FAIL_MONITOR is not among NETWORK_CODES, so this run is not excused as a network problem.
	return QARN_RET(T_FAIL_MONITOR, "Memory high %s/%s", bytes_text(used).c_str(), bytes_text(limit).c_str());
}

// A failure to record the error is logged and not returned, so check_status carries on with its
// remaining checks; clear_error does the same.
void qarn_monitor::set_error(int32_t code, const std::string &text)
{
	if (peers_.errors != nullptr)
		QARN_LOG_FAILURE(peers_.errors->set_error(code, text), LOG_CORVO, log_severity::WARN);
}

void qarn_monitor::clear_error(int32_t code, const std::string &text)
{
	if (peers_.errors != nullptr)
		QARN_LOG_FAILURE(peers_.errors->do_clear_error(code, text), LOG_CORVO, log_severity::WARN);
}

void qarn_monitor::schedule_network_checks()
{
	if (peers_.tasks == nullptr)
		return;
	// Each check is planned 30 seconds ahead rather than run at once, and one that cannot be
	// planned does not stop the others.
	for (const char *name : http_check_names)
		QARN_LOG_FAILURE(peers_.tasks->run_in(name, 30 * NS_PER_SEC, QARN_FFL), LOG_CORVO, log_severity::ERROR);
}

void qarn_monitor::check_status()
{
	// Without a session the device counts as online, whereas without an auth module it counts as
	// unpaired.
	const bool online = peers_.session == nullptr || peers_.session->get_online_state() == online_state::online;
	const bool paired = peers_.auth != nullptr && peers_.auth->is_paired();
	std::string zone;
	// A paired device without a sound zone module leaves the text empty, and the pairing error is
	// cleared all the same.
	if (paired && peers_.soundzone != nullptr)
		zone = peers_.soundzone->get_soundzone_name() + " in " + peers_.soundzone->get_location_name() + " - " +
		       peers_.soundzone->get_account_name();
	else if (!paired)
		zone = online ? "N/A" : "May actually be paired, cannot reach QARN";

	const time_point_ns since = peers_.session != nullptr ? peers_.session->get_online_state_since() : 0;
	if (!online) {
		const std::string since_text = format_time_utc(since);
		set_error(DEVICE_ERROR_ONLINE_STATE, "Offline since " + since_text);
		offline_since_ = since_text;
		// The start time identifies an offline period. This check runs every minute, so a device
		// offline since 10:00 plans the network checks at the first run that notices it, and later
		// runs find the same text and plan nothing. last_offline_since_ is kept while online; the
		// next period brings a new start time.
		if (offline_since_ != last_offline_since_) {
			QARN_LOG(LOG_MONITOR, log_severity::WARN).append_cstr("New offline state, will trigger http tasks");
			schedule_network_checks();
		}
		last_offline_since_ = offline_since_;
	} else {
		clear_error(DEVICE_ERROR_ONLINE_STATE, "Online since " + format_time_utc(since));
	}

	if (paired)
		clear_error(DEVICE_ERROR_PAIRED, zone);
	else
		set_error(DEVICE_ERROR_PAIRED, zone);

	const std::string channel_id = peers_.soundzone != nullptr ? peers_.soundzone->get_channel_id() : std::string();
	std::string channel_name;
	if (!channel_id.empty() && peers_.channels != nullptr)
		if (const auto channel = peers_.channels->get_channel(channel_id))
			channel_name = channel->get_name();
	// A channel id whose channel is not in the store, or has no name, is treated like no channel
	// at all.
	if (channel_id.empty() || channel_name.empty())
		set_error(DEVICE_ERROR_CHANNEL_ASSIGNED, "No channel assigned");
	else
		clear_error(DEVICE_ERROR_CHANNEL_ASSIGNED, channel_name);

	std::string downloaded;
	if (peers_.collections != nullptr)
		for (const auto &collection : peers_.collections->get_collections())
			downloaded += fmt::sprintf("%s (%d/%d)\n", collection->get_title(), collection->num_offline(),
						   collection->get_num_tracks());
	// Each collection adds a line such as "Jazz (0/12)", offline tracks over all tracks. One
	// collection is enough to clear the error, even with nothing offline yet; "No data" means that
	// there are no collections.
	if (downloaded.empty())
		set_error(DEVICE_ERROR_DOWNLOADED_DATA, "No data");
	else
		clear_error(DEVICE_ERROR_DOWNLOADED_DATA, downloaded);
}

ret_t qarn_monitor::run_if_failed()
{
	QARN_LOG(LOG_MONITOR, log_severity::INFO).append_cstr("Rerun tasks if failed");
	if (peers_.tasks == nullptr)
		return {};
	ret_t result;
	for (const char *name : http_check_names)
		result = ret_chain(result, peers_.tasks->run_now_if_failed(name, QARN_FFL));
	return result;
}

std::string qarn_monitor::clear_due_errors(time_point_ns now)
{
	std::string cleared;
	if (peers_.errors == nullptr)
		return cleared;
	// The callback clears errors while the set is being walked, so for_each_error_code has to
	// allow do_clear_error and get_error_name from inside it.
	peers_.errors->for_each_error_code([&](int32_t code, const std::string &, const qarn_error_t &error) {
		// The deadline must lie strictly before now: with a deadline of 100, a run at 100 leaves
		// the error and a run at 101 clears it.
		if (error.resolved || error.resolve_deadline >= now)
			return;
		// An error that cannot be cleared stays out of the returned list, and the walk goes on to
		// the next code.
		if (ret_t r = peers_.errors->do_clear_error(code, "")) {
			log_ret(r, LOG_CORVO, log_severity::WARN, QARN_FFL);
			return;
		}
		cleared += (cleared.empty() ? "" : ", ") + peers_.errors->get_error_name(code);
	});
	// Most runs may find nothing due, and they leave no log line.
	if (!cleared.empty())
		QARN_LOG(LOG_MONITOR, log_severity::NOTICE)
			.append_cstr("Errors cleared automatically: ")
			.append_string(cleared);
	return cleared;
}

} // namespace qarn
