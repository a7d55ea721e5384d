#pragma once

// Threads: application thread only: construction, init, the JSON view and
// every task body; requests complete on the application loop.
// Locks: none of its own.

#include "qarn/interfaces/monitor_interface.h"
#include "qarn/module.h"
#include "qarn/port_unix.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/request/request.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class qarn_auth_interface;
class qarn_channel_store_interface;
class qarn_collection_db_interface;
class qarn_dsp_interface;
class qarn_error_set_interface;
class qarn_log_module_interface;
class qarn_metric_collector_interface;
class qarn_request_manager_interface;
class qarn_session_interface;
class qarn_soundzone_interface;
class qarn_track_db_interface;

// The modules the monitor works with, taken at its initialisation; any may
// be absent.
struct monitor_peers {
	qarn_session_interface *session = nullptr;
	qarn_task_manager_interface *tasks = nullptr;
	qarn_metric_collector_interface *metrics = nullptr;
	qarn_collection_db_interface *collections = nullptr;
	qarn_request_manager_interface *requests = nullptr;
	qarn_error_set_interface *errors = nullptr;
	qarn_auth_interface *auth = nullptr;
	qarn_channel_store_interface *channels = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	// Only for the memory figures of the JSON view.
	qarn_log_module_interface *log = nullptr;
	qarn_track_db_interface *track_db = nullptr;
	qarn_dsp_interface *dsp = nullptr;
};

// What the monitor reads of the platform; the tests give their own.
struct monitor_platform {
	std::function<ret_t(memory_info &)> read_memory = get_memory_info;
	std::function<std::vector<std::string>()> interface_addresses = get_interface_addresses;
	// The back end's connectivity service, which the proxy check asks
	// through whatever lies between the device and the internet; empty:
	// the built-in one (connectivity_service_url()).
	std::string connectivity_url;
};

// A request of the monitor's checks: never a web-request status (the checks
// must not move the online estimate), counted as the monitor's host kind,
// no access token.
struct qarn_request_monitor final : qarn_request {
	explicit qarn_request_monitor(const http::url &url);
};

// Module "monitor" (id 29): watches memory, connectivity and the player's
// status, and sets or clears the matching device errors.
class qarn_monitor final : public qarn_module_instance, public qarn_monitor_interface {
public:
	static constexpr const char *CHECK_MEMORY_TASK = "monitor::check_memory";
	static constexpr const char *SERVICE_CHECK_TASK = "monitor::tesselmark_service_check";
	static constexpr const char *CDN_CHECK_TASK = "monitor::cdn_connectivity_check";
	static constexpr const char *PROXY_CHECK_TASK = "monitor::proxy_check";
	static constexpr const char *IP_CHECK_TASK = "monitor::ip_check";
	static constexpr const char *OTHER_CHECK_TASK = "monitor::other_check";
	static constexpr const char *RUN_IF_FAILED_TASK = "monitor::run_if_failed_tasks";
	static constexpr const char *CLEAR_DUE_ERRORS_TASK = "monitor::clear_due_errors";

	explicit qarn_monitor(monitor_platform platform = {});

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	json_ptr get_json() override;
	[[nodiscard]] ret_t rerun_tasks_for_troubles() override;

	// Clears every set error whose deadline lies before now; the names of
	// those it cleared, joined by ", ".
	std::string clear_due_errors(time_point_ns now);

private:
	struct endpoint {
		int32_t host_kind;
		const char *path;
	};

	[[nodiscard]] ret_t check_memory();
	void check_status();
	[[nodiscard]] ret_t run_if_failed();
	void set_error(int32_t code, const std::string &text);
	void clear_error(int32_t code, const std::string &text);
	void schedule_network_checks();

	// The connectivity checks; each hangs its requests under the run's promise.
	[[nodiscard]] ret_t check_services(qarn_promise *promise);
	[[nodiscard]] ret_t request_service(qarn_promise *parent, size_t index);
	[[nodiscard]] ret_t services_done(const ret_t &result);
	[[nodiscard]] ret_t check_cdn(qarn_promise *promise);
	[[nodiscard]] ret_t start_cdn_checks(qarn_promise *step, const qarn_request &reply);
	[[nodiscard]] ret_t cdn_done(const ret_t &result);
	[[nodiscard]] ret_t check_proxy(qarn_promise *promise);
	[[nodiscard]] ret_t proxy_done(const qarn_request &request, const ret_t &result);
	void check_addresses();

	monitor_platform platform_;
	monitor_peers peers_;
	int32_t cdn_failures_ = 0;
	int32_t service_failures_ = 0;
	std::string offline_since_ = "0";
	std::string last_offline_since_ = "0";
	int32_t proxy_ok_ = 1;
	std::vector<qarn_task_def> tasks_;
	static const endpoint service_endpoints_[6];
};

extern const qarn_module_descriptor monitor_module_descriptor;

} // namespace qarn
