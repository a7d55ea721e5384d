#include "qarn/health/metric_collector.h"

#include "qarn/app.h"
#include "qarn/build_identity.h"
#include "qarn/config.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/request/request_manager.h"
#include "qarn/service_hosts.h"
#include "util/string.h"

#include <fmt/printf.h>

#include <cmath>

namespace qarn {
namespace {

constexpr duration_ns UPLOAD_PERIOD = 120 * NS_PER_SEC;
constexpr duration_ns UPLOAD_RETRY = 60 * NS_PER_SEC;
constexpr duration_ns FIRST_UPLOAD = 60 * NS_PER_SEC;
constexpr duration_ns DISABLED_PERIOD = 600 * NS_PER_SEC;
constexpr duration_ns PUSH_TIMEOUT = 60 * NS_PER_SEC;
// The push interval of the built-in configuration, in minutes.
constexpr double DEFAULT_INTERVAL_MINUTES = 2.0;

// Outcomes that say nothing of the push itself: the network, the server, a
// device that is not signed in yet.
constexpr ret_code_t UPLOAD_IGNORED_CODES[] = {
	FAIL_CONNECT,	 FAIL_NOT_CONNECTED,	   DNS_DOES_NOT_EXIST, DNS_ERROR,	  FAIL_TIMEOUT,
	FAIL_SOCKET_ERROR, FAIL_END_OF_FILE,	   FAIL_REQUEST_QUEUE_FULL, FAIL_CANCEL,	  FAIL_SHUTTING_DOWN,
	T_FAIL_SERVER_ERROR, T_FAIL_TOO_MANY_REQUESTS, FAIL_AUTH,		FAIL_UNAVAILABLE, FAIL_NOT_READY,
};

[[nodiscard]] ret_t make_metric_collector(qarn_application *app, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_metric_collector>(app);
	return {};
}

metric_build_facts build_facts(qarn_application *app)
{
	// Asked at start-up, once the session module holds the configuration.
	return {BUILD_PLATFORM_NAME, app->get_config().get_string("corvo_version", "release", nullptr),
		app->get_runtime_info().extra};
}

// The configured interval; one that is not a positive number of nanoseconds
// would make the pushes follow each other without pause, so it reads as the
// built-in one.
duration_ns push_interval(const qarn_config &config)
{
	const double minutes = config.get_double("stats_prometheus_push_interval_m", nullptr, 0.0);
	const double ns = minutes * 60 * 1e9;
	if (!(ns >= 1) || ns > static_cast<double>(INT64_MAX))
		return static_cast<duration_ns>(DEFAULT_INTERVAL_MINUTES * 60) * NS_PER_SEC;
	return static_cast<duration_ns>(ns);
}

} // namespace

const qarn_module_descriptor metric_collector_module_descriptor{
	"metric_collector", MODULE_METRIC_COLLECTOR, make_metric_collector};

qarn_request_prometheus::qarn_request_prometheus(const qarn_config &config, const char *path_format,
						 const std::string &device_id)
{
	req.url = http::url(get_host_url(config, HOST_PROMETHEUS) + fmt::sprintf(path_format, percent_encode(device_id)));
	req.path_pattern = path_format;
	req.host_kind = HOST_PROMETHEUS;
	req.flags |= REQUEST_FLAG_ZONE_IDENTITY | REQUEST_FLAG_NO_STATUS_REPORT;
	req.timeout = PUSH_TIMEOUT;
}

qarn_metric_collector::qarn_metric_collector(qarn_application *app)
	: qarn_module_instance(MODULE_METRIC_COLLECTOR, "metric_collector"),
	  upload_task_(make_task_def(
		  UPLOAD_TASK, UPLOAD_PERIOD, UPLOAD_RETRY,
		  [this](qarn_task_interface *task, qarn_promise *promise, time_point_ns) { return push(task, promise); },
		  DEVICE_ERROR_STATS_PROMETHEUS_UPLOAD, 0, UPLOAD_IGNORED_CODES, std::size(UPLOAD_IGNORED_CODES))),
	  metrics_(app != nullptr ? qarn_metrics::facts_fn([app] { return build_facts(app); }) : nullptr)
{
}

ret_t qarn_metric_collector::qarn_init(qarn_application *app)
{
	session_ = app->find<qarn_session_interface>();
	soundzone_ = app->find<qarn_soundzone_interface>();
	task_manager_ = app->find<qarn_task_manager_interface>();
	auth_ = app->find<qarn_auth_interface>();
	request_manager_ = app->find<qarn_request_manager_interface>();
	if (task_manager_ == nullptr)
		return {};
	task_manager_->register_task(upload_task_);
	if (ret_t planned = task_manager_->run_in(UPLOAD_TASK, FIRST_UPLOAD, QARN_FFL))
		log_ret(planned, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	return {};
}

ret_t qarn_metric_collector::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	if (event.type != AUTHENTICATION_DONE || task_manager_ == nullptr)
		return {};
	return task_manager_->run_now_if_failed(UPLOAD_TASK, QARN_FFL);
}

ret_t qarn_metric_collector::push(qarn_task_interface *task, qarn_promise *promise)
{
	if (session_ == nullptr || soundzone_ == nullptr || auth_ == nullptr || request_manager_ == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "The modules of the metrics push are missing");
	const qarn_config &config = session_->get_config();
	if (!config.get_bool("stats_prometheus_push_enabled", nullptr)) {
		task->set_next_period(DISABLED_PERIOD);
		return {};
	}
	const std::string device_id = soundzone_->get_device_id();
	if (device_id.empty())
		return QARN_RET(FAIL_NOT_READY, "missing device id");
	if (!auth_->get_qarn_access_token())
		return QARN_RET(FAIL_AUTH, "Cannot upload metrics since no qarn auth available");
	auto request = std::make_shared<qarn_request_prometheus>(config, PUSH_PATH, device_id);
	request->req.request_buf = metrics_.serialize();
	request->req.request_buf_content_type = metrics_content_type;
	task->set_next_period(push_interval(config));
	return request_manager_->perform_promise(std::move(request), promise, QARN_FFL);
}

} // namespace qarn
