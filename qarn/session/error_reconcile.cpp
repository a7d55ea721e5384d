// Reconciling the device error records with the error records of the sound
// zone that the back end holds: its ids and messages win, the device's
// resolved state wins.

#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "qarn/session/error_codes.h"
#include "qarn/session/error_set.h"
#include "util/json.h"

#include <json-c/json_object.h>

#include <utility>

namespace qarn {
namespace {

constexpr duration_ns REPORT_DELAY_AFTER_RECONCILE = NS_PER_MS;

std::string pretty(json_object *value)
{
	return value != nullptr ? truncate_for_log(json_object_to_json_string_ext(value, JSON_C_TO_STRING_PRETTY))
				: "null";
}

// A member that is text, or null when it is missing or of another type.
json_object *text_member(json_object *element, const char *key)
{
	json_object *value = json_get_object(element, key);
	return value != nullptr && json_object_is_type(value, json_type_string) ? value : nullptr;
}

} // namespace

ret_t qarn_error_set::sync_errors_from_remote(json_object *errors)
{
	if (errors != nullptr && !json_is_array(errors))
		return QARN_RET(FAIL, "unexpected data type for errors in soundzone, expected array");
	const size_t count = errors != nullptr ? json_object_array_length(errors) : 0;
	QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
		.append_cstr("qarn_error_reconcile: got ")
		.append_kv({"count", static_cast<int32_t>(count)})
		.append_cstr(" errors");
	int32_t marked = 0;
	// A long list logged whole for every mismatch, with a dump of every
	// record each time, would flood the log and hold the application
	// thread: the list goes once, the dump once per call.
	json_object *unlogged = errors;
	for (size_t i = 0; i < count; ++i)
		if (reconcile_element(json_object_array_get_idx(errors, i), unlogged))
			++marked;
	if (count > 0)
		log_state_dump();
	errors_loaded_ = true;
	if (marked > 0) {
		if (ret_t scheduled = schedule_report(REPORT_DELAY_AFTER_RECONCILE, QARN_FFL))
			log_ret(scheduled, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	}
	QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
		.append_cstr("Reconciled errors, marked: ")
		.append_kv({"count", marked})
		.append_cstr(" for udpate to QARN");
	return {};
}

// One element of the back end's list; true when the record was marked for
// another report.
bool qarn_error_set::reconcile_element(json_object *element, json_object *&all)
{
	json_object *type = text_member(element, "type");
	if (type == nullptr || std::string_view(json_object_get_string(type)) != "device_error_type")
		return false;
	json_object *cause = text_member(element, "cause");
	const int32_t code = cause != nullptr ? error_code_from_name(json_object_get_string(cause)) : DEVICE_ERROR_NO_ERROR;
	if (code == DEVICE_ERROR_NO_ERROR) {
		QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
			.append_cstr("Unknown device error seen on remote, ignoring: ")
			.append_kv({"reason", cause != nullptr ? truncate_for_log(json_object_get_string(cause)) : "<null>"});
		return false;
	}
	// An id that is no text cannot name a record on the back end: the
	// element is skipped rather than taken as an empty id.
	json_object *id_member = text_member(element, "id");
	if (id_member == nullptr) {
		QARN_LOG(LOG_ERRSYNC, log_severity::WARN)
			.append_cstr("Device error without an id seen on remote, ignoring: ")
			.append_kv({"reason", error_code_to_name(code)});
		return false;
	}
	const std::string id = json_object_get_string(id_member);
	const bool remote_resolved = json_get_bool(element, "resolved", true);
	json_object *remote_info = text_member(element, "info");
	const qarn_error_t &error = record(code);

	const auto mismatch_log = [&all](const char *text) {
		if (!log_enabled(LOG_ERRSYNC, log_severity::INFO))
			return;
		log_builder record(LOG_ERRSYNC, log_severity::INFO, QARN_FFL);
		record.append_cstr(text);
		if (all != nullptr)
			record.append_kv({"json", pretty(std::exchange(all, nullptr))});
	};
	QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
		.append_cstr(error.id != id ? "Updating error " : "Not updating error ")
		.append_kv({"error_code", code})
		.append_cstr(" (")
		.append_kv({"message", error_code_to_name(code)})
		.append_cstr(") from id: ")
		.append_kv({"id", truncate_for_log(error.id)})
		.append_cstr(" to id: ")
		.append_kv({"new_id", truncate_for_log(id)});
	bool marked = false;
	if (remote_resolved && !error.resolved) {
		mismatch_log("Error locally unresolved but remotely resolved - updating remote to false. ");
		marked = true;
	} else if (!remote_resolved && error.resolved) {
		mismatch_log("Error locally resolved but remotely unresolved - updating remote to true. ");
		marked = true;
	}
	const bool new_info = !marked && !remote_resolved && !error.resolved && remote_info != nullptr &&
			      error.info != json_object_get_string(remote_info);
	if (new_info)
		QARN_LOG(LOG_ERRSYNC, log_severity::INFO).append_kv({"message", "Error has new info string - updating"});
	change(code, [&](qarn_error_t &e) {
		e.id = id;
		e.reported = !(marked || new_info);
		if (new_info)
			e.info = json_object_get_string(remote_info);
	});
	return marked || new_info;
}

void qarn_error_set::log_state_dump()
{
	if (!log_enabled(LOG_ERRSYNC, log_severity::INFO))
		return;
	for_each_error_code([](int32_t, const std::string &name, const qarn_error_t &error) {
		QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
			.append_kv({"message", name})
			.append_cstr(": resolved=")
			.append_kv({"resolved", error.resolved})
			.append_cstr(" reported=")
			.append_kv({"reported", error.reported});
	});
}

} // namespace qarn
