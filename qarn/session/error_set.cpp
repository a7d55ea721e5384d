/*
 * Holds the state of each device error and turns sets and clears into events, stored data and
 * scheduled reports. A set or clear is posted to the application, where the record is edited, an
 * event is fired if the state really changed, and the report task is planned a few seconds later.
 * That task, or a finished authentication after a failed run, calls send_errors_to_remote. Edits
 * pass through change, which holds the mutex. After start-up no new record is created on the back
 * end until its own list has been read, because qarn_init resets errors_loaded_.
 */
#include "qarn/session/error_set.h"

#include "proto-util/pack.h"
#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/event.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/request/request_manager.h"
#include "qarn/session/error_codes.h"
#include "util/json.h"
#include "util/time.h"

#include <json-c/json_object.h>

namespace qarn {
namespace {

// Six hours between regular runs. Changes do not wait for that, since they plan a run of their
// own.
constexpr duration_ns REPORT_PERIOD = 21600 * NS_PER_SEC;
constexpr duration_ns REPORT_RETRY = 300 * NS_PER_SEC;
// The short wait lets errors that change close together go out in one run.
constexpr duration_ns REPORT_DELAY_AFTER_CHANGE = 5 * NS_PER_SEC;
// At 365 days the period makes the task in effect a single action per start, triggered by the
// delay below, five minutes after initialisation.
constexpr duration_ns DONE_STARTING_PERIOD = 31536000 * NS_PER_SEC;
constexpr duration_ns DONE_STARTING_DELAY = 300 * NS_PER_SEC;

// A failed run that only lacked the network, a token or a zone, or met a
// server that could not answer, is no failure of the report task.
constexpr ret_code_t REPORT_IGNORED_CODES[] = {
	FAIL_UNAVAILABLE, FAIL_CONNECT,	     FAIL_NOT_CONNECTED, DNS_DOES_NOT_EXIST,  DNS_ERROR,
	FAIL_TIMEOUT,	  FAIL_SOCKET_ERROR, FAIL_END_OF_FILE,	 FAIL_REQUEST_QUEUE_FULL, FAIL_CANCEL,
	FAIL_SHUTTING_DOWN, T_FAIL_SERVER_ERROR, T_FAIL_TOO_MANY_REQUESTS,
};

// Codes the error set clears when it starts: the quit and upgrade requests
// of the previous run are over.
constexpr int32_t CLEARED_AT_START[] = {DEVICE_ERROR_QUIT_AT_END_OF_SONG, DEVICE_ERROR_UPGRADE_REQUEST_EXIT,
					DEVICE_ERROR_UPGRADE_RESTARTING_NOW};

[[nodiscard]] ret_t make_error_set(qarn_application *app, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_error_set>(app);
	return {};
}

[[nodiscard]] ret_t bad_index(int32_t code, qarn_ffl ffl)
{
	return qarn_make_ret_fmt(FAIL_BAD_INDEX, ffl, "Bad error code %d", code);
}

// Says only that a slot exists. Unassigned numbers within the range pass, which is why apply_set
// asks is_assigned_error_code instead.
bool in_range(int32_t code) noexcept
{
	return code >= 0 && code < DEVICE_ERROR_SLOTS;
}

void add_time_utc(json_object *out, const char *key, time_point_ns t)
{
	json_add_string(out, key, format_time_utc(t));
}

json_ptr error_to_json(int32_t code, const qarn_error_t &error)
{
	json_ptr out = json_make_object();
	json_object *o = out.get();
	json_add_string(o, "cause", error_code_to_name(code));
	json_add_string(o, "id", error.id);
	add_time_utc(o, "occurred_at", error.occurred_at);
	// The resolved times appear only for a resolved record; while the error stands, resolved_at
	// holds 0 rather than a real time.
	if (error.resolved)
		add_time_utc(o, "resolved_at", error.resolved_at);
	json_add_string(o, "iso8601_occurred_at", format_time_compact(error.occurred_at));
	if (error.resolved)
		json_add_string(o, "iso8601_resolved_at", format_time_compact(error.resolved_at));
	json_add_string(o, "info", error.info);
	json_add_bool(o, "resolved", error.resolved);
	json_add_bool(o, "reported", error.reported);
	add_time_utc(o, "last_report_failed", error.last_report_failed);
	json_add_bool(o, "pending", error.pending);
	return out;
}

} // namespace

const qarn_module_descriptor error_module_descriptor{"error", MODULE_ERROR, make_error_set};

// Defines both tasks but registers neither, as the task manager is looked up only in qarn_init.
// The task callbacks capture this, so the object has to outlive their use.
qarn_error_set::qarn_error_set(qarn_application *app)
	: qarn_module_instance(MODULE_ERROR, "error"), app_(app),
	  report_task_(make_task_def(
		  REPORT_TASK, REPORT_PERIOD, REPORT_RETRY,
		  [this](qarn_task_interface *, qarn_promise *promise, time_point_ns) {
			  return send_errors_to_remote(promise);
		  },
		  0, 0, REPORT_IGNORED_CODES, std::size(REPORT_IGNORED_CODES))),
	  done_starting_task_(make_task_def(
		  DONE_STARTING_TASK, DONE_STARTING_PERIOD, DONE_STARTING_PERIOD,
		  [this](qarn_task_interface *, qarn_promise *, time_point_ns) {
			  // The restart error is cleared once the device has been up for the start-up delay,
			  // so it remains visible for that long after a restart.
			  return do_clear_error(DEVICE_ERROR_RESTARTED, "");
		  },
		  0, 0, nullptr, 0))
{
}

// Order matters here: the other modules are looked up before commands and tasks that use them are
// registered, and app_ is set before the first posted clear. Modules that are not found stay null,
// and the code that needs them tests for that.
ret_t qarn_error_set::qarn_init(qarn_application *app)
{
	app_ = app;
	session_ = app->find<qarn_session_interface>();
	auth_ = app->find<qarn_auth_interface>();
	task_manager_ = app->find<qarn_task_manager_interface>();
	request_manager_ = app->find<qarn_request_manager_interface>();
	soundzone_ = app->find<qarn_soundzone_interface>();
	// Records from an earlier session may exist on the back end, so creates wait until
	// sync_errors_from_remote has matched them. Updates of records with a known id are not held
	// back.
	errors_loaded_ = false;

	if (auto *cmds = app->find<qarn_cmd_interface>())
		register_commands(*cmds);
	if (task_manager_ != nullptr) {
		task_manager_->register_task(report_task_);
		task_manager_->register_task(done_starting_task_);
		// A failure to plan the task is logged and initialisation goes on; the restart error then
		// simply stays set for longer.
		if (ret_t planned = task_manager_->run_in_if_not_failed(DONE_STARTING_TASK, DONE_STARTING_DELAY, QARN_FFL))
			log_ret(planned, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	}
	// No request can still be in flight from a previous run.
	for (int32_t code = 0; code < DEVICE_ERROR_SLOTS; ++code)
		change(code, [](qarn_error_t &error) { error.pending = false; });
	// For a code that is not set, the clear only refreshes last_checked and the info text, with no
	// event and no report.
	for (const int32_t code : CLEARED_AT_START)
		if (ret_t cleared = do_clear_error(code, ""))
			log_ret(cleared, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	return {};
}

// A report run without an access token ends with FAIL_UNAVAILABLE, so the end of authentication is
// the moment to try again instead of waiting for the retry interval.
ret_t qarn_error_set::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	if (event.type != AUTHENTICATION_DONE || task_manager_ == nullptr)
		return {};
	return task_manager_->run_now_if_failed(REPORT_TASK, QARN_FFL);
}

// Puts each record back to its default values, ids and pending flags included. No events are fired
// and no report is planned, so listeners do not hear of errors that vanish this way.
ret_t qarn_error_set::qarn_reset(qarn_application *)
{
	for (int32_t code = 0; code < DEVICE_ERROR_SLOTS; ++code)
		change(code, [](qarn_error_t &error) { error = qarn_error_t{}; });
	return {};
}

// Records are stored under their names, not their numbers, so stored data stays readable if a code
// gets another number. Code 0 is left out, since unpack_data could not tell it from an unknown
// name.
ret_t qarn_error_set::pack_data(google::protobuf::Any *any)
{
	error_module_data data;
	for (const error_code_name &entry : error_code_names()) {
		if (entry.code == DEVICE_ERROR_NO_ERROR)
			continue;
		const qarn_error_t &error = record(entry.code);
		error_module_data_error_data *out = data.add_errors();
		out->set_name(std::string(entry.name));
		to_timestamp(error.occurred_at, *out->mutable_occurred_at());
		to_timestamp(error.resolved_at, *out->mutable_resolved_at());
		to_timestamp(error.last_report_failed, *out->mutable_last_report_failed());
		to_timestamp(error.last_checked, *out->mutable_last_checked());
		to_timestamp(error.resolve_deadline, *out->mutable_resolve_deadline());
		out->set_resolved(error.resolved);
		out->set_reported(error.reported);
		out->set_remote_id(error.id);
		out->set_info(error.info);
		out->set_reporting_disabled(error.reporting_disabled);
		out->set_pending(error.pending);
	}
	return qarn_pack_from(*any, data);
}

// Overwrites the named records and leaves those not mentioned as they are. It edits them directly,
// so restoring a set error fires no event and plans no report.
ret_t qarn_error_set::unpack_data(const google::protobuf::Any &any)
{
	error_module_data data;
	if (ret_t r = qarn_unpack_to(any, data))
		return r;
	for (const error_module_data_error_data &in : data.errors()) {
		// A code this build does not know (removed since it was stored).
		const int32_t code = error_code_from_name(in.name());
		if (code == DEVICE_ERROR_NO_ERROR)
			continue;
		change(code, [&in](qarn_error_t &error) {
			error.occurred_at = from_timestamp(in.occurred_at());
			error.resolved_at = from_timestamp(in.resolved_at());
			error.resolved = in.resolved();
			error.reported = in.reported();
			error.id = in.remote_id();
			error.info = in.info();
			error.last_report_failed = from_timestamp(in.last_report_failed());
			error.reporting_disabled = in.reporting_disabled();
			// Taken over as stored; qarn_init sets pending to false in all slots.
			error.pending = in.pending();
			error.last_checked = from_timestamp(in.last_checked());
			error.resolve_deadline = from_timestamp(in.resolve_deadline());
		});
	}
	return {};
}

json_ptr qarn_error_set::get_json()
{
	json_ptr out{json_object_new_array()};
	for (const error_code_name &entry : error_code_names()) {
		const qarn_error_t &error = record(entry.code);
		// Leaves out records that are both resolved and reported. An error that was just cleared
		// is still listed, with resolved true and reported false, until the back end has accepted
		// the update.
		if (!error.resolved || !error.reported)
			json_object_array_add(out.get(), error_to_json(entry.code, error).release());
	}
	return out;
}

// Copies the record under the lock, so the caller gets a consistent state that later edits do not
// touch. A code outside the slots gives FAIL_BAD_INDEX and leaves the output as it was.
ret_t qarn_error_set::get_error(int32_t code, qarn_error_t &out)
{
	if (!in_range(code))
		return bad_index(code, QARN_FFL);
	const std::lock_guard lock(mutex_);
	out = errors_[static_cast<size_t>(code)];
	return {};
}

const std::string &qarn_error_set::get_error_name(int32_t code)
{
	return error_code_to_name(code);
}

std::string qarn_error_set::get_error_display_name(int32_t code)
{
	return error_code_display_name(code);
}

void qarn_error_set::for_each_error_code(const error_visitor &visit)
{
	for (const error_code_name &entry : error_code_names())
		visit(entry.code, get_error_display_name(entry.code), record(entry.code));
}

void qarn_error_set::for_each_notification_error(const notification_visitor &visit)
{
	for (const notification_error &row : notification_errors())
		visit(row.code, row.level, get_error_display_name(row.code), error_code_title(row.code),
		      record(row.code));
}

ret_t qarn_error_set::set_error(int32_t code, const std::string &message)
{
	return do_set_error(code, NO_RESOLVE_DEADLINE, message);
}

// The code is not checked here but in apply_set, when the posted work runs. The message is
// captured by value because the caller's string may be gone by then.
ret_t qarn_error_set::do_set_error(int32_t code, time_point_ns resolve_deadline, const std::string &message)
{
	return app_->post([this, code, resolve_deadline, message] { return apply_set(code, resolve_deadline, message); },
			  QARN_FFL);
}

ret_t qarn_error_set::do_clear_error(int32_t code, const std::string &message)
{
	return app_->post([this, code, message] { return apply_clear(code, message); }, QARN_FFL);
}

// Separates a new occurrence from a repeated one. If an error is set at time 100 and again at 160,
// occurred_at stays 100, last_checked becomes 160 and the info is the newer text, but no second
// event or report follows.
ret_t qarn_error_set::apply_set(int32_t code, time_point_ns resolve_deadline, const std::string &message)
{
	if (code == DEVICE_ERROR_NO_ERROR || !is_assigned_error_code(code))
		return QARN_RET(FAIL, "Invalid error code: %d", code);
	const time_point_ns now = qarn_now();
	// Read before the edit, because afterwards the record is unresolved either way and the two
	// cases could not be told apart.
	const bool was_set = !record(code).resolved;
	change(code, [&](qarn_error_t &error) {
		error.last_checked = now;
		error.info = message;
		if (was_set)
			return;
		// The id is left alone. If the previous occurrence still has one, the next report updates
		// that record; otherwise it creates a new one.
		error.resolved = false;
		error.reported = false;
		error.occurred_at = now;
		error.resolved_at = 0;
		error.resolve_deadline = resolve_deadline;
	});
	if (was_set)
		return {};
	QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
		.append_cstr("Marking error ")
		.append_kv({"error_message", error_code_to_name(code)})
		.append_cstr(" as unresolved, Info: ")
		.append_kv({"message", message});
	// The event goes out after change has returned, so a handler that reads the record through
	// get_error does not meet a held mutex.
	fire_error_event(ERROR_SET, code, now, message);
	return schedule_report(REPORT_DELAY_AFTER_CHANGE, QARN_FFL);
}

// The counterpart of apply_set, with a wider check: any existing slot is accepted. Clearing an
// error that is not set is no failure and stays silent apart from last_checked and info.
ret_t qarn_error_set::apply_clear(int32_t code, const std::string &message)
{
	if (!in_range(code))
		return bad_index(code, QARN_FFL);
	const time_point_ns now = qarn_now();
	const bool was_set = !record(code).resolved;
	change(code, [&](qarn_error_t &error) {
		error.last_checked = now;
		error.info = message;
		if (!was_set)
			return;
		// The resolution is news for the back end; the id names the record
		// that the update resolves.
		error.resolved = true;
		// Needed even if the set itself was never sent. A record without an id then goes out as a
		// create that is already resolved.
		error.reported = false;
		error.resolved_at = now;
	});
	if (!was_set)
		return {};
	QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
		.append_cstr("Marking error ")
		.append_kv({"error_code", code})
		.append_cstr("(")
		.append_kv({"message", error_code_to_name(code)})
		.append_cstr(") as resolved");
	fire_error_event(ERROR_CLEAR, code, now, message);
	return schedule_report(REPORT_DELAY_AFTER_CHANGE, QARN_FFL);
}

void qarn_error_set::fire_error_event(t_event type, int32_t code, time_point_ns now, const std::string &message)
{
	qarn_event_error_info info{code, error_code_level(code), now, get_error_display_name(code), message};
	// A failed event is logged and not returned, so the caller still goes on to schedule the
	// report.
	if (ret_t fired = app_->fire_event(qarn_event{type, now, QARN_FFL, std::move(info)}))
		log_ret(fired, LOG_CORVO, log_severity::ERROR, QARN_FFL);
}

// Without a task manager this counts as success: the change is kept in the record and no run is
// planned.
ret_t qarn_error_set::schedule_report(duration_ns delay, qarn_ffl ffl)
{
	if (task_manager_ == nullptr)
		return {};
	return task_manager_->run_in_if_not_failed(REPORT_TASK, delay, ffl);
}

// The way records are edited throughout. The code is used as an index without a check, so callers
// must have validated it or be looping over the slots. The edit runs with the mutex held, so it
// should be short and must not call change or get_error, which take the same mutex.
void qarn_error_set::change(int32_t code, const std::function<void(qarn_error_t &)> &edit)
{
	const std::lock_guard lock(mutex_);
	edit(errors_[static_cast<size_t>(code)]);
}

void qarn_error_set::register_commands(qarn_cmd_interface &cmds)
{
	// Test commands: they make the device report errors it does not have,
	// so only the local interface offers them, never the push channel.
	cmds.register_command(qarn_cmd_def{
		"trigger_given_qarn_error",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			bool resolved = false;
			std::string name;
			std::string message;
			// All three arguments are fetched and their results chained, so one failure among them
			// ends the command before anything is set or cleared.
			if (ret_t r = ret_chain_move(ret_chain_move(cmd_get_arg(args, 0, "resolved", resolved),
								    cmd_get_arg(args, 1, "error_code", name)),
						     cmd_get_arg(args, 2, "error_message", message)))
				return done(r);
			const int32_t code = error_code_from_name(name);
			// Code 0 stands for an unknown name and for the name of code 0 itself, so both are
			// refused.
			if (code == DEVICE_ERROR_NO_ERROR)
				return done(QARN_RET(FAIL_PARAM, "unknown error code %s, please check error", name));
			// Uses the same path as real errors, so a triggered error fires events and is reported
			// to the back end like any other.
			done(resolved ? do_clear_error(code, message) : set_error(code, message));
		},
		CMD_ON_APP_THREAD,
		{{CMD_ARG_BOOL, "resolved"}, {CMD_ARG_STRING, "error_code"}, {CMD_ARG_STRING, "error_message"}}});
	// Acts on the codes whose level is not 0; every level is 0 today, so it
	// changes nothing, as the notification table stands.
	cmds.register_command(qarn_cmd_def{
		"trigger_all_notification_errors",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			bool resolved = false;
			if (ret_t r = cmd_get_arg(args, 0, "resolved", resolved))
				return done(r);
			ret_t result;
			for_each_error_code([&](int32_t code, const std::string &name, const qarn_error_t &) {
				if (error_code_level(code) == 0)
					return;
				// The results are chained so that one failure does not stop the remaining codes,
				// and done is called once, after the loop.
				result = ret_chain(result,
						   resolved ? do_clear_error(code, "This is a dummy messaged generated by cmd "
										  "bot, resolve error: " + name)
							    : set_error(code, "This is a dummy message generated by cmd bot, "
									      "report error:" + name));
			});
			done(result);
		},
		CMD_ON_APP_THREAD,
		{{CMD_ARG_BOOL, "resolved"}}});
}

} // namespace qarn
