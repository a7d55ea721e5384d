// Reporting the device errors to the back end as error records of the
// sound zone: a create for a new occurrence, an update for a known record.

#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/request/request_auth.h"
#include "qarn/request/request_manager.h"
#include "qarn/session/error_codes.h"
#include "qarn/session/error_set.h"
#include "qarn/util/promise.h"
#include "util/json.h"
#include "util/time.h"

#include <json-c/json_object.h>

namespace qarn {
namespace {

// The placeholder takes the sound zone's id for a create, whereas an update puts the error
// record's own id in its path.
constexpr const char *CREATE_PATH = "/sound_zones/%s/sound_zone_errors";
constexpr const char *UPDATE_PATH = "/sound_zone_errors/%s";

// The failures that say the back end could not be reached, rather than that
// it refused the report.
constexpr ret_code_t UNREACHABLE_CODES[] = {
	FAIL_CONNECT,	     FAIL_NOT_CONNECTED,      DNS_DOES_NOT_EXIST, DNS_ERROR,	      FAIL_TIMEOUT,
	FAIL_SOCKET_ERROR, FAIL_END_OF_FILE,	       FAIL_REQUEST_QUEUE_FULL, FAIL_CANCEL, FAIL_SHUTTING_DOWN,
	T_FAIL_SERVER_ERROR, T_FAIL_TOO_MANY_REQUESTS,
};

// Covers the whole 2xx range: 200 and 299 count as success, 199 and 300 do not.
bool is_success_status(int32_t status) noexcept
{
	return status >= 200 && status <= 299;
}

std::string reply_text(const qarn_request &request)
{
	json_object *reply = request.resp.response_json.get();
	return reply != nullptr ? json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PRETTY) : "null";
}

// The "id" of a create's reply as text: a JSON string as it is, a number
// as its digits; anything else is no id.
std::string reply_id(const qarn_request &request)
{
	json_object *id = json_get_object(request.resp.response_json.get(), "id");
	if (id == nullptr || !(json_object_is_type(id, json_type_string) || json_object_is_type(id, json_type_int)))
		return {};
	// The text belongs to the JSON object, so it is returned as a string of its own that outlives
	// the reply.
	return json_object_get_string(id);
}

// The body of a create or an update, from the snapshot of the record.
json_ptr report_body(int32_t code, const qarn_error_t &snapshot, bool create, bool resolved)
{
	// The resolved state is a parameter of its own, and the completion handlers get the same
	// value. That lets them compare what was sent with what the record says by then.
	json_ptr body = json_make_object();
	json_object *o = body.get();
	json_add_string(o, "cause", error_code_to_name(code));
	json_add_string(o, "info", snapshot.info);
	json_add_string(o, "type", "device_error_type");
	if (create)
		json_add_bool(o, "unique", true);
	json_add_bool(o, "resolved", resolved);
	json_add_string(o, "iso8601_occurred_at", format_time_compact(snapshot.occurred_at));
	// An unresolved record has its resolved_at set to 0 by apply_set, so the time is sent only
	// along with a resolved state.
	if (resolved)
		json_add_string(o, "iso8601_resolved_at", format_time_compact(snapshot.resolved_at));
	return body;
}

} // namespace

// Walks all slots in ascending order and starts a request for each record that still has news. The
// return value covers only what was refused or could not be started here; the outcome of started
// requests arrives later through promises created under the given one. Records that are passed
// over keep reported false, except the disabled ones, so a later run finds them again.
ret_t qarn_error_set::send_errors_to_remote(qarn_promise *promise)
{
	QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
		.append_cstr("Running qarn_report_errors (errors_loaded: ")
		.append_kv({"count", errors_loaded_})
		.append_cstr(")");
	// A missing auth module, no token and an empty token are treated alike: nothing is sent and no
	// record is touched. FAIL_UNAVAILABLE is among the codes the report task ignores.
	const std::optional<std::string> token = auth_ != nullptr ? auth_->get_qarn_access_token() : std::nullopt;
	if (!token || token->empty())
		return QARN_RET(FAIL_UNAVAILABLE, "No valid QARN access token available");

	// One time for the whole run, so every record is measured against the same moment when
	// postponement is decided.
	const time_point_ns now = qarn_now();
	ret_t refused;
	int32_t started = 0;
	for (int32_t code = 0; code < DEVICE_ERROR_SLOTS; ++code) {
		const qarn_error_t &error = record(code);
		const std::string &name = error_code_to_name(code);
		// start_report sets pending and its completion callback removes it, so a second run that
		// overlaps a slow request does not send the same record twice.
		if (error.pending) {
			QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
				.append_cstr("Error ")
				.append_kv({"message", name})
				.append_cstr(" is already pending - not reporting");
			continue;
		}
		if (error.reported) {
			QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
				.append_cstr("Error ")
				.append_kv({"message", name})
				.append_cstr(" is already reported. id: ")
				.append_kv({"id", error.id});
			continue;
		}
		if (error.reporting_disabled) {
			QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
				.append_cstr("Reporting disabled for error ")
				.append_kv({"message", name})
				.append_cstr(" - not reporting");
			// Marking the record as reported keeps later runs from looking at it again. A new
			// occurrence sets reported to false in apply_set and brings it back here once.
			change(code, [](qarn_error_t &e) { e.reported = true; });
			continue;
		}
		// The id decides the kind: without one the back end has no known record for this error,
		// with one the existing record is changed.
		const report_kind kind = error.id.empty() ? report_kind::create : report_kind::update;
		if (kind == report_kind::create && !errors_loaded_) {
			// The back end may hold this error already: creating it before
			// its records were read would make a second one.
			QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
				.append_cstr("unhandeled error: ")
				.append_kv({"message", name})
				.append_cstr(" id: ")
				.append_kv({"id", error.id});
			continue;
		}
		// A report that cannot go out now takes no place among this run's
		// reports, so the errors behind it are not held back.
		if (ret_t not_now = check_report(code, error, kind, now)) {
			// Refusals are collected rather than returned at once, so one postponed error does not
			// stop the codes after it.
			refused = ret_chain(refused, std::move(not_now));
			continue;
		}
		// The limit counts requests started in this run. When it is reached, the remaining codes
		// stay unreported and the run ends with FAIL_LIMIT, while the requests already started
		// carry on.
		if (started >= MAX_REPORTS_PER_RUN)
			return ret_chain(refused, QARN_RET(FAIL_LIMIT, "Reached max limit of simultaneous error reports"));
		++started;
		if (kind == report_kind::update) {
			QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
				.append_cstr("Reporting -  ")
				.append_kv({"index", code})
				.append_cstr("(")
				.append_kv({"error_message", name})
				.append_cstr(") updating existing error");
		} else {
			if (error.resolved)
				QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
					.append_cstr("Error (")
					.append_kv({"message", name})
					.append_cstr(") already resolved.");
			QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
				.append_cstr("Reporting -  ")
				.append_kv({"index", code})
				.append_cstr("(")
				.append_kv({"message", name})
				.append_cstr(") creating new error on remote");
		}
		start_report(promise, code, kind);
	}
	return refused;
}

// Decides whether a report may go out now, without changing anything. For a create, success also
// guarantees that soundzone_ is set and its id is not empty, which create_remote_error relies on.
ret_t qarn_error_set::check_report(int32_t code, const qarn_error_t &snapshot, report_kind kind, time_point_ns now)
{
	const std::string &name = error_code_to_name(code);
	// Zero means no failure has been noted. After a failure at time T the record is held back
	// while now is less than T plus REPORT_POSTPONEMENT; at exactly that moment it may go again.
	const bool postponed = snapshot.last_report_failed != 0 && now - REPORT_POSTPONEMENT < snapshot.last_report_failed;
	if (kind == report_kind::update) {
		if (postponed)
			return QARN_RET(FAIL, "Would have reported error '%s' but failed recently, so postponing.", name);
		return {};
	}
	if (soundzone_ == nullptr || soundzone_->get_soundzone_id().empty())
		return QARN_RET(FAIL_UNAVAILABLE, "Not reporting soundzone error %s due to no soundzone ID. Not yet paired.",
				name);
	if (postponed)
		return QARN_RET(FAIL_UNAVAILABLE, "Would have reported error '%s' but failed recently, so postponing.",
				name);
	return {};
}

// Takes one record through its report: mark it pending, copy it, then send a create or an update.
// The caller must have passed the record through check_report first.
void qarn_error_set::start_report(qarn_promise *run, int32_t code, report_kind kind)
{
	change(code, [](qarn_error_t &error) { error.pending = true; });
	// A copy, because record gives access to the live entry, which may be set or cleared again
	// while the request is on its way.
	const qarn_error_t snapshot = record(code);
	auto *report = new qarn_promise_fnc_sibling(
		run,
		[this, code](qarn_promise *, ret_t result) {
			// Runs for success and failure alike and passes the result on unchanged. Without it a
			// failed report would leave the record pending, and later runs would skip it.
			change(code, [](qarn_error_t &error) { error.pending = false; });
			QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
				.append_cstr("Report returned (")
				.append_kv({"report_str", ret_to_string(result)})
				.append_cstr(")");
			return result;
		},
		QARN_FFL);
	// If the request cannot even be built, that error resolves the report directly, so pending is
	// removed by the same callback as after a sent request.
	report->resolve(kind == report_kind::create ? create_remote_error(report, code, snapshot)
						    : update_remote_error(report, code, snapshot, snapshot.resolved));
}

// Builds the authenticated JSON request shared by creates and updates, with the id filled into the
// path. The output pointer is written only on success, and the body is moved into the request.
ret_t qarn_error_set::make_report_request(const char *path_format, const std::string &id, json_ptr body, bool put,
					  request_ptr &out)
{
	if (request_manager_ == nullptr || session_ == nullptr)
		return QARN_RET(FAIL_UNINITIALIZED, "No request manager to report device errors with");
	auto request = std::make_shared<qarn_request_auth>(session_->get_config(), path_format, id);
	request->req.request_json = std::move(body);
	request->req.flags |= REQUEST_FLAG_JSON;
	if (put)
		request->req.flags |= REQUEST_FLAG_PUT;
	out = std::move(request);
	return {};
}

ret_t qarn_error_set::create_remote_error(qarn_promise *report, int32_t code, const qarn_error_t &snapshot)
{
	// A resolved error the back end never held is still reported once, as
	// a record that is resolved already.
	const bool resolved = snapshot.resolved;
	// The zone id is read here without a null test, because check_report has already refused
	// creates that lack a sound zone.
	request_ptr request;
	if (ret_t r = make_report_request(CREATE_PATH, soundzone_->get_soundzone_id(),
					  report_body(code, snapshot, true, resolved), false, request))
		return r;
	// The callback holds the shared request, so the response is still there when the completion
	// handler reads its status and body.
	auto *child = new qarn_promise_fnc_child(
		report,
		[this, request, code, resolved](qarn_promise *, ret_t result) {
			return create_remote_error_done(result, *request, code, resolved);
		},
		QARN_FFL);
	child->resolve(request_manager_->perform_promise(request, child, QARN_FFL));
	return {};
}

ret_t qarn_error_set::update_remote_error(qarn_promise *report, int32_t code, const qarn_error_t &snapshot,
					  bool resolved)
{
	// With an empty id the path would name no record, so the update is refused before a request is
	// built.
	if (snapshot.id.empty())
		return QARN_RET(FAIL, "Cannot update error '%s' with no error id", error_code_to_name(code));
	request_ptr request;
	if (ret_t r = make_report_request(UPDATE_PATH, snapshot.id, report_body(code, snapshot, false, resolved), true,
					  request))
		return r;
	auto *child = new qarn_promise_fnc_child(
		report,
		[this, request, code, resolved](qarn_promise *, ret_t result) {
			return update_remote_error_done(result, *request, code, resolved);
		},
		QARN_FFL);
	child->resolve(request_manager_->perform_promise(request, child, QARN_FFL));
	return {};
}

// Finishes a create. A failed request and a reply outside 2xx both note the time of failure, which
// postpones the next attempt; reported changes only once an id has come back.
ret_t qarn_error_set::create_remote_error_done(const ret_t &result, const qarn_request &request, int32_t code,
					       bool resolved)
{
	// A failed result is handled before the response is looked at, so the status and id checks
	// below apply to completed requests only.
	if (result) {
		mark_report_failed(code);
		return result;
	}
	QARN_LOG(LOG_ERRSYNC, log_severity::INFO).append_cstr("Reply: ").append_kv({"json", reply_text(request)});
	const std::string &name = error_code_to_name(code);
	const int32_t status = request.resp.resp_code;
	if (!is_success_status(status)) {
		const std::string info = record(code).info;
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf(
				"Got response %d when reporting error %s with message '%s', not marking as reported", status,
				name, info));
		mark_report_failed(code);
		return QARN_RET(FAIL_REQUEST, "Got response %d when reporting error %s", status, name);
	}
	const std::string id = reply_id(request);
	if (id.empty())
		return QARN_RET(FAIL, "Did not get an id back when reporting error");
	// A record created resolved is done with: its next occurrence is a new
	// record, so its id is not kept. A change of state while the report was
	// on its way is still news for the back end.
	change(code, [&](qarn_error_t &error) {
		if (!resolved)
			error.id = id;
		// Suppose the create was sent as unresolved and the error was cleared meanwhile: resolved
		// is now true against false sent, so reported stays false, and with the id just stored the
		// next run sends an update. If nothing changed, the two agree and the record is done.
		error.reported = error.resolved == resolved;
	});
	QARN_LOG(LOG_ERRSYNC, log_severity::WARN)
		.append_cstr("Reported error '")
		.append_kv({"error_code_name", name})
		.append_cstr("'")
		.append_kv({"error_message", record(code).info});
	return {};
}

// Finishes an update. A successful one settles the record, while a failed one may also drop ids
// that the back end no longer accepts, so that later reports become creates.
ret_t qarn_error_set::update_remote_error_done(const ret_t &result, const qarn_request &request, int32_t code,
					       bool resolved)
{
	const std::string &name = error_code_to_name(code);
	const int32_t status = request.resp.resp_code;
	if (!result) {
		QARN_LOG(LOG_ERRSYNC, log_severity::INFO).append_cstr("Reply: ").append_kv({"json", reply_text(request)});
		if (!is_success_status(status)) {
			QARN_LOG(LOG_CORVO, log_severity::WARN)
				.append_string(fmt::sprintf("Got response %d when updating error %s, not marking as reported",
							    status, name));
			mark_report_failed(code);
			return QARN_RET(FAIL_REQUEST, "Got response %d when updating error %s", status, name);
		}
		// Once the resolution has been accepted, the id is dropped and the next occurrence starts
		// a new record. If the error was set again while the resolving update was under way,
		// resolved no longer equals what was sent, so it stays unreported and the next run creates
		// a record.
		change(code, [resolved](qarn_error_t &error) {
			if (resolved)
				error.id.clear();
			error.reported = error.resolved == resolved;
		});
		QARN_LOG(LOG_ERRSYNC, log_severity::WARN)
			.append_cstr(resolved ? "Resolved" : "Reported")
			.append_cstr(" error '")
			.append_kv({"error_code_name", name})
			.append_cstr("'");
		return {};
	}
	if (status == 403) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_kv({"message", "Got 403 while reporting errors! Probably got some old errors from another "
					       "soundzone. Let's forget all IDs."});
		// What is still set was told to that other zone only: this zone
		// hears of it anew.
		for (int32_t other = 0; other < DEVICE_ERROR_SLOTS; ++other)
			change(other, [](qarn_error_t &error) {
				error.id.clear();
				if (!error.resolved)
					error.reported = false;
			});
	} else if (status == 404) {
		change(code, [](qarn_error_t &error) { error.id.clear(); });
	} else if (!ret_has_any_code(result, UNREACHABLE_CODES)) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_cstr("Failed to report errors to server! resp_code: ")
			.append_kv({"response_code", status})
			.append_cstr(", ret: ")
			.append_kv({"ret_string", ret_to_string(result)});
	}
	// Reached by every failed result, including 403 and 404, so even a report that will turn into
	// a create waits first.
	mark_report_failed(code);
	return result;
}

// Sets only the time that check_report measures from. The reported flag is left alone, so the
// record remains due.
void qarn_error_set::mark_report_failed(int32_t code)
{
	const time_point_ns now = qarn_now();
	change(code, [now](qarn_error_t &error) { error.last_report_failed = now; });
}

} // namespace qarn
