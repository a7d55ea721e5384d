#pragma once

#include "qarn/log/log_handler_interface.h"
#include "qarn/module.h"
#include "qarn/qarn_task_manager.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qarn {

class qarn_auth_interface;
class qarn_log_module_interface;
class qarn_promise;
class qarn_request_manager_interface;
class qarn_scrobbler_interface;
class qarn_session_interface;
class qarn_soundzone_interface;
class logcenter_log_handler;

// Module "logcenter_log" (id 5): uploads log records to the back end's log
// service. The handler turns each record into its upload form on the log
// thread and buffers up to "log_center_max_lines" of them; every 15 s the
// task "logcenter::flush" sends the buffer, with the device's context, as
// one JSON array. A batch that fails is dropped, never sent again.
class qarn_logcenter_log final : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_LOGCENTER_LOG;
	static constexpr const char *FLUSH_TASK = "logcenter::flush";
	static constexpr duration_ns FLUSH_PERIOD = 15 * NS_PER_SEC;
	static constexpr duration_ns REQUEST_TIMEOUT = 10 * NS_PER_SEC;

	qarn_logcenter_log();
	~qarn_logcenter_log() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_shutdown(qarn_application *app) override;
	json_ptr get_json() override;

	// On the log thread: buffers the record (taking it) or counts an overflow
	// (leaving it with the caller).
	void add_log_record(json_ptr &record);
	// On the application loop: starts one upload of the buffer under the
	// task's promise.
	[[nodiscard]] ret_t push_logs(qarn_promise *promise);

	// Counts the records the handler left out for their tags.
	void count_skipped() noexcept { skip_count.fetch_add(1, std::memory_order_relaxed); }

	qarn_log_handler_interface *get_handler() const noexcept;

private:
	void add_logcenter_context(json_object *record) const;
	[[nodiscard]] ret_t push_logs_done(const ret_t &result);

	qarn_auth_interface *auth = nullptr;
	qarn_log_module_interface *log_module = nullptr;
	qarn_task_manager_interface *task_manager = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_request_manager_interface *request_manager = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_scrobbler_interface *scrobbler = nullptr;
	std::unique_ptr<logcenter_log_handler> handler;
	const qarn_task_def task_logcenter_flush;

	char platform[128] = {};
	char device_type[128] = {};
	char player_version[128] = {};
	char app_version[128] = {};
	std::string sdk_version;
	std::string api_type;
	int32_t max_lines = 0;
	std::vector<std::string> local_addresses;

	std::atomic<uint64_t> skip_count{0};
	std::atomic<uint64_t> report_count{0};
	std::atomic<uint64_t> fail_count{0};
	std::atomic<uint64_t> overflow_count{0};

	mutable std::mutex mutex;
	std::vector<json_ptr> logcenter_records;
};

// Registered under the name "logcenter"; its status is the module's.
class logcenter_log_handler final : public qarn_log_handler_interface {
public:
	explicit logcenter_log_handler(qarn_logcenter_log &owner) : owner_(owner) {}

	const char *get_name() const override { return "logcenter"; }
	void log(const log_entry &entry, bool thread_running) override;
	json_ptr get_status() override { return owner_.get_json(); }

private:
	qarn_logcenter_log &owner_;
};

extern const qarn_module_descriptor logcenter_log_module_descriptor;

} // namespace qarn
