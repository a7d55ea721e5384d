// Commands over the push channel: only those flagged for it run, with the
// pushed parameters converted to the declared arguments, on the thread the
// definition names. The process-ending "abort" is not offered here.

#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/pusher_client/pusher_handlers.h"
#include "util/json.h"
#include "util/thread_role.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace qarn {
namespace {

int32_t clamp_int32(double value)
{
	if (std::isnan(value))
		return 0;
	const double truncated = std::trunc(value);
	if (truncated <= std::numeric_limits<int32_t>::min())
		return std::numeric_limits<int32_t>::min();
	if (truncated >= std::numeric_limits<int32_t>::max())
		return std::numeric_limits<int32_t>::max();
	return static_cast<int32_t>(truncated);
}

int32_t to_int(json_object *value)
{
	switch (json_object_get_type(value)) {
	case json_type_int:
	case json_type_double:
		return clamp_int32(json_object_get_double(value));
	case json_type_boolean:
		return json_object_get_boolean(value) ? 1 : 0;
	case json_type_string: {
		const char *text = json_object_get_string(value);
		char *end = nullptr;
		const long long parsed = std::strtoll(text, &end, 10);
		if (end == text)
			return 0;
		return clamp_int32(static_cast<double>(parsed));
	}
	default:
		return 0;
	}
}

std::string to_text(json_object *value)
{
	if (json_object_get_type(value) == json_type_string)
		return json_object_get_string(value);
	return json_to_string(value);
}

bool to_bool(json_object *value)
{
	switch (json_object_get_type(value)) {
	case json_type_boolean:
		return json_object_get_boolean(value) != 0;
	case json_type_int:
	case json_type_double:
		return json_object_get_double(value) != 0.0;
	case json_type_string:
		return json_object_get_string_len(value) > 0;
	default:
		return false;
	}
}

std::vector<std::string> to_list(json_object *array)
{
	std::vector<std::string> out;
	const size_t count = json_object_array_length(array);
	for (size_t i = 0; i < count; ++i) {
		json_object *element = json_object_array_get_idx(array, i);
		if (element != nullptr)
			out.push_back(to_text(element));
	}
	return out;
}

// value is present (not null) here.
qarn_cmd_arg_value convert(int32_t type, json_object *value)
{
	switch (type) {
	case CMD_ARG_INT:
		return to_int(value);
	case CMD_ARG_STRING:
		return to_text(value);
	case CMD_ARG_BOOL:
		return to_bool(value);
	case CMD_ARG_STRING_LIST:
		return to_list(value);
	case CMD_ARG_OPTIONAL_INT:
		return std::optional<int32_t>(to_int(value));
	case CMD_ARG_OPTIONAL_STRING:
		return std::optional<std::string>(to_text(value));
	case CMD_ARG_OPTIONAL_BOOL:
		return std::optional<bool>(to_bool(value));
	default:
		return std::optional<std::vector<std::string>>(to_list(value));
	}
}

qarn_cmd_arg_value empty_optional(int32_t type)
{
	switch (type) {
	case CMD_ARG_OPTIONAL_INT:
		return std::optional<int32_t>();
	case CMD_ARG_OPTIONAL_STRING:
		return std::optional<std::string>();
	case CMD_ARG_OPTIONAL_BOOL:
		return std::optional<bool>();
	default:
		return std::optional<std::vector<std::string>>();
	}
}

ret_t build_args(const qarn_cmd_def &def, json_object *params, bool has_params, qarn_cmd_args &out)
{
	if (!def.args.empty() && !has_params)
		return QARN_RET(FAIL_PARAM, "Missing parameters for action");
	const bool is_object = json_object_get_type(params) == json_type_object;
	for (const qarn_cmd_arg &arg : def.args) {
		json_object *value = is_object ? json_get_object(params, arg.name.c_str()) : nullptr;
		if (value == nullptr) {
			if (!is_param_optional(arg.type))
				return QARN_RET(FAIL_PARAM, "Missing parameter %s for action", arg.name);
			out.push_back(empty_optional(arg.type));
			continue;
		}
		const bool list = arg.type == CMD_ARG_STRING_LIST || arg.type == CMD_ARG_OPTIONAL_STRING_LIST;
		if (list && !json_is_array(value))
			return QARN_RET(FAIL_PARAM, "Parameter %s for action must be an array", arg.name);
		out.push_back(convert(arg.type, value));
	}
	return {};
}

// Runs the handler; the result is what it reported by the time it returned.
// A later completion finds the shared slot still alive and changes nothing
// that was already returned.
ret_t run_handler(const qarn_cmd_handler &handler, qarn_cmd_args args)
{
	auto recorded = std::make_shared<std::optional<ret_t>>();
	auto open = std::make_shared<bool>(true);
	handler(std::move(args), [recorded, open](const ret_t &result) {
		if (*open && !recorded->has_value())
			*recorded = result;
	});
	*open = false;
	return recorded->has_value() ? **recorded : ret_t{};
}

} // namespace

ret_t qarn_pusher_handlers::corvo_ws_action_handler(const std::string &, json_object *data)
{
	QARN_ASSERT_THREAD(thread_role::APPLICATION);
	if (data == nullptr)
		return QARN_RET(FAIL, "Bad payload %p, ignoring", static_cast<const void *>(nullptr));
	if (!json_is_array(data))
		return QARN_RET(FAIL, "Bad json object, expected array: %s", truncate_for_log(json_to_string(data)));
	json_object *first = json_object_array_length(data) > 0 ? json_object_array_get_idx(data, 0) : nullptr;
	json_object *action = json_object_get_type(first) == json_type_object ? json_get_object(first, "Action") : nullptr;
	if (action == nullptr)
		return QARN_RET(FAIL, "No action in json object");
	json_object *params = json_get_object(first, "Data");
	const std::string name = to_text(action);
	// It would end the player at once, without its final save.
	if (name == "abort") {
		QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::ERROR).append_cstr("abort() requested through pusher: refused");
		return QARN_RET(FAIL_ACCESS_DENIED, "Cannot run command '%s' from pusher", name);
	}
	qarn_cmd_def def;
	if (cmd == nullptr || cmd->get_def(name.c_str(), def))
		return QARN_RET(FAIL_NOT_FOUND, "Command not found: '%s'", name);
	if ((def.flags & CMD_FROM_PUSHER) == 0)
		return QARN_RET(FAIL_ACCESS_DENIED, "Cannot run command '%s' from pusher", name);
	qarn_cmd_args args;
	if (ret_t bad = build_args(def, params, params != nullptr, args))
		return bad;
	if ((def.flags & CMD_ON_PLAYBACK_THREAD) != 0)
		return run_on_playback_thread(std::move(def), std::move(args));
	if ((def.flags & CMD_ON_APP_THREAD) == 0)
		return QARN_RET(FAIL_UNSUPPORTED, "Don't know where to run command: '%s'", name);
	ret_t result = run_handler(def.handler, std::move(args));
	save_if_stopping();
	return result;
}

ret_t qarn_pusher_handlers::run_on_playback_thread(qarn_cmd_def def, qarn_cmd_args args)
{
	if (playback == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "No playback thread to run command: '%s'", def.name);
	return playback->post_playback_job(
		[def = std::move(def), args = std::move(args)]() mutable {
			QARN_LOG_FAILURE(run_handler(def.handler, std::move(args)), LOG_PUSHER_HANDLERS,
					 log_severity::ERROR);
		},
		QARN_FFL);
}

void qarn_pusher_handlers::save_if_stopping()
{
	// A stop or restart asked from afar keeps the state the player had:
	// it reaches the session file before anything else runs.
	if (session == nullptr || app == nullptr || !session->should_quit(false))
		return;
	QARN_LOG_FAILURE(app->save(nullptr), LOG_CORVO, log_severity::ERROR);
}

} // namespace qarn
