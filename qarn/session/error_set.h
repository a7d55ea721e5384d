#pragma once

// Threads: set_error, do_set_error, do_clear_error and get_error from any
// thread; hooks, jobs, reports, reconciliation and views on the application thread.
// Locks: mutex_ guards the records; the application thread takes it to write
// them, other threads to read; nothing is called out while it is held.

#include "qarn/interfaces/error_set_interface.h"
#include "qarn/event.h"
#include "qarn/module.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/request/request.h"
#include "util/clock.h"

#include <array>
#include <functional>
#include <mutex>
#include <string>

namespace qarn {

class qarn_auth_interface;
class qarn_cmd_interface;
class qarn_promise;
class qarn_request_manager_interface;
class qarn_session_interface;
class qarn_soundzone_interface;

// Module "error" (id 9): one record per device error code, persisted in the
// session file, reported to the back end as error records of the sound zone
// and reconciled with the records the back end holds.
class qarn_error_set final : public qarn_module_instance, public qarn_error_set_interface {
public:
	static constexpr const char *REPORT_TASK = "error::report_errors";
	static constexpr const char *DONE_STARTING_TASK = "error::done_starting";
	// Reports handed to the back end by one run of the report task.
	static constexpr int32_t MAX_REPORTS_PER_RUN = 21;
	// A record whose report failed is not sent again for this long.
	static constexpr duration_ns REPORT_POSTPONEMENT = 10 * NS_PER_SEC;

	explicit qarn_error_set(qarn_application *app);

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	[[nodiscard]] ret_t qarn_reset(qarn_application *app) override;
	[[nodiscard]] ret_t pack_data(google::protobuf::Any *any) override;
	[[nodiscard]] ret_t unpack_data(const google::protobuf::Any &any) override;
	// The errors that are set or not yet reported, in code order.
	json_ptr get_json() override;

	[[nodiscard]] ret_t get_error(int32_t code, qarn_error_t &out) override;
	const std::string &get_error_name(int32_t code) override;
	std::string get_error_display_name(int32_t code) override;
	void for_each_error_code(const error_visitor &visit) override;
	void for_each_notification_error(const notification_visitor &visit) override;
	[[nodiscard]] ret_t sync_errors_from_remote(json_object *errors) override;
	[[nodiscard]] ret_t do_clear_error(int32_t code, const std::string &message) override;
	[[nodiscard]] ret_t set_error(int32_t code, const std::string &message) override;
	[[nodiscard]] ret_t do_set_error(int32_t code, time_point_ns resolve_deadline, const std::string &message) override;

	// One run of the report task: starts a create or an update for every
	// record the back end does not hold as it is, at most
	// MAX_REPORTS_PER_RUN; their results reach promise.
	[[nodiscard]] ret_t send_errors_to_remote(qarn_promise *promise);
	// Whether the zone's error records have been read since the start.
	bool are_errors_loaded() const noexcept { return errors_loaded_; }

private:
	// The kinds of report: a new record, or the state of a known one.
	enum class report_kind { create, update };

	// The jobs that set_error and do_clear_error post.
	[[nodiscard]] ret_t apply_set(int32_t code, time_point_ns resolve_deadline, const std::string &message);
	[[nodiscard]] ret_t apply_clear(int32_t code, const std::string &message);
	void fire_error_event(t_event type, int32_t code, time_point_ns now, const std::string &message);
	[[nodiscard]] ret_t schedule_report(duration_ns delay, qarn_ffl ffl);
	void register_commands(qarn_cmd_interface &cmds);

	// Changes the record of code under the lock.
	void change(int32_t code, const std::function<void(qarn_error_t &)> &edit);
	// Application thread: the writer may read without the lock.
	const qarn_error_t &record(int32_t code) const { return errors_[static_cast<size_t>(code)]; }

	// Reporting (error_report.cpp).
	[[nodiscard]] ret_t check_report(int32_t code, const qarn_error_t &snapshot, report_kind kind, time_point_ns now);
	void start_report(qarn_promise *run, int32_t code, report_kind kind);
	[[nodiscard]] ret_t create_remote_error(qarn_promise *report, int32_t code, const qarn_error_t &snapshot);
	[[nodiscard]] ret_t update_remote_error(qarn_promise *report, int32_t code, const qarn_error_t &snapshot,
						bool resolved);
	[[nodiscard]] ret_t make_report_request(const char *path_format, const std::string &id, json_ptr body,
						bool put, request_ptr &out);
	[[nodiscard]] ret_t create_remote_error_done(const ret_t &result, const qarn_request &request, int32_t code,
						     bool resolved);
	[[nodiscard]] ret_t update_remote_error_done(const ret_t &result, const qarn_request &request, int32_t code,
						     bool resolved);
	void mark_report_failed(int32_t code);

	// Reconciliation (error_reconcile.cpp).
	// all: the whole list, logged with the first mismatch of the call only
	// (null once it was).
	[[nodiscard]] bool reconcile_element(json_object *element, json_object *&all);
	void log_state_dump();

	qarn_application *app_;
	qarn_session_interface *session_ = nullptr;
	qarn_auth_interface *auth_ = nullptr;
	qarn_task_manager_interface *task_manager_ = nullptr;
	qarn_request_manager_interface *request_manager_ = nullptr;
	qarn_soundzone_interface *soundzone_ = nullptr;

	mutable std::mutex mutex_;
	std::array<qarn_error_t, DEVICE_ERROR_SLOTS> errors_;
	bool errors_loaded_ = false;
	const qarn_task_def report_task_;
	const qarn_task_def done_starting_task_;
};

extern const qarn_module_descriptor error_module_descriptor;

} // namespace qarn
