#pragma once

// Threads: the module's init, event handler and push run on the application
// thread; get_metrics() from any thread.
// Locks: none of its own (the holder guards its registry).

#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/module.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/request/request.h"

namespace qarn {

class qarn_auth_interface;
class qarn_config;
class qarn_request_manager_interface;
class qarn_session_interface;
class qarn_soundzone_interface;

// The push of the metrics: the metrics host's base URL (its
// "prometheus_host" setting, else the built-in one) followed by the path
// with the device id percent-encoded into it; the back end's bearer token and
// identity headers; never a web-request status.
struct qarn_request_prometheus final : qarn_request_qarn {
	qarn_request_prometheus(const qarn_config &config, const char *path_format, const std::string &device_id);
};

// Module "metric_collector" (id 35): owns the metrics holder and pushes its
// text to the push gateway, by default every two minutes.
class qarn_metric_collector final : public qarn_module_instance, public qarn_metric_collector_interface {
public:
	static constexpr const char *UPLOAD_TASK = "metric_collector::upload_stats_to_prometheus";
	static constexpr const char *PUSH_PATH = "/metrics/job/corvo/instance/%s";

	explicit qarn_metric_collector(qarn_application *app);

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;

	qarn_metrics &get_metrics() override { return metrics_; }

private:
	[[nodiscard]] ret_t push(qarn_task_interface *task, qarn_promise *promise);

	qarn_session_interface *session_ = nullptr;
	qarn_soundzone_interface *soundzone_ = nullptr;
	qarn_task_manager_interface *task_manager_ = nullptr;
	qarn_auth_interface *auth_ = nullptr;
	qarn_request_manager_interface *request_manager_ = nullptr;
	const qarn_task_def upload_task_;
	qarn_metrics metrics_;
};

extern const qarn_module_descriptor metric_collector_module_descriptor;

} // namespace qarn
