// The commands through which the push channel and the local web interface
// change the configuration while the player runs.

#include "qarn/config_commands.h"

#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/config_mask.h"
#include "qarn/log/log.h"
#include "qarn/log/log_filter.h"

#include <cstdint>
#include <iterator>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace qarn {
namespace {

// Dotted settings name at most this many levels.
constexpr size_t max_setting_depth = 6;

// "a.b.c" -> a, b, c; empty parts count.
std::vector<std::string> split_setting(const std::string &setting)
{
	std::vector<std::string> parts;
	size_t start = 0;
	for (;;) {
		const size_t dot = setting.find('.', start);
		parts.push_back(setting.substr(start, dot - start));
		if (dot == std::string::npos)
			return parts;
		start = dot + 1;
	}
}

// The parts as a key path closed by a null pointer; valid while parts lives.
std::vector<const char *> key_path(const std::vector<std::string> &parts)
{
	std::vector<const char *> keys;
	for (const std::string &part : parts)
		keys.push_back(part.c_str());
	keys.push_back(nullptr);
	return keys;
}

[[nodiscard]] ret_t too_deep()
{
	return QARN_RET(FAIL, "Requested JSON structure is too deep");
}

// Leading blanks are skipped and anything after the number is ignored.
template <typename T>
bool read_number(const std::string &text, T &out)
{
	std::istringstream in(text);
	in.imbue(std::locale::classic());
	return static_cast<bool>(in >> out);
}

[[nodiscard]] ret_t not_a_number(const std::string &setting)
{
	return QARN_RET(FAIL_PARAM, "The value for '%s' is not a number", setting.c_str());
}

void log_setting(const std::string &setting, const std::string &value, const char *suffix)
{
	// A credential's value stays out of the log; its name tells which.
	QARN_LOG(LOG_CORVO, log_severity::DEBUG)
		.append_cstr("setting runtime config: '")
		.append_kv({"setting", setting})
		.append_cstr("' to ")
		.append_kv({"value", is_credential_path(setting) ? std::string(CONFIG_MASK) : value})
		.append_cstr(suffix);
}

// The views show these settings' secrets as CONFIG_MASK: a value holding it
// came from a view and would write the mask over the secret.
bool carries_mask(const std::string &setting, const std::string &value)
{
	return (is_credential_path(setting) || setting == "proxy_server") &&
	       value.find(CONFIG_MASK) != std::string::npos;
}

// Only settings that the built-in configuration holds can be set, and the
// text becomes a value of the type found there.
[[nodiscard]] ret_t set_runtime(qarn_config &config, const qarn_cmd_args &args)
{
	std::string setting;
	std::string value;
	if (ret_t r = cmd_get_arg(args, 0, "setting", setting))
		return r;
	if (ret_t r = cmd_get_arg(args, 1, "value", value))
		return r;
	const std::vector<std::string> parts = split_setting(setting);
	if (parts.size() > max_setting_depth)
		return too_deep();
	const std::vector<const char *> keys = key_path(parts);

	switch (config.get_default_type_at(keys.data())) {
	case json_type_null:
		return QARN_RET(FAIL_PARAM, "No setting '%s' in the built-in configuration", setting.c_str());
	case json_type_boolean: {
		const bool on = value == "1" || value == "true" || value == "on";
		log_setting(setting, value, " (bool)");
		config.set_va(config_level::RUNTIME, json_ptr{json_object_new_boolean(on)}, keys.data());
		return {};
	}
	case json_type_double: {
		double number = 0;
		if (!read_number(value, number))
			return not_a_number(setting);
		log_setting(setting, value, "");
		config.set_va(config_level::RUNTIME, json_ptr{json_object_new_double(number)}, keys.data());
		return {};
	}
	case json_type_int: {
		int32_t number = 0;
		if (!read_number(value, number))
			return not_a_number(setting);
		log_setting(setting, value, " (int)");
		config.set_va(config_level::RUNTIME, json_ptr{json_object_new_int(number)}, keys.data());
		return {};
	}
	case json_type_string:
		if (carries_mask(setting, value))
			return QARN_RET(FAIL_PARAM,
					"The value for '%s' holds the mask that views show for a secret; send the whole value",
					setting.c_str());
		log_setting(setting, value, "");
		config.set_va(config_level::RUNTIME,
			      json_ptr{json_object_new_string_len(value.data(), static_cast<int>(value.size()))},
			      keys.data());
		return {};
	default:
		return QARN_RET(FAIL, "Unsupported config type");
	}
}

[[nodiscard]] ret_t clear_runtime(qarn_config &config, const qarn_cmd_args &args)
{
	std::string setting;
	if (ret_t r = cmd_get_arg(args, 0, "setting", setting))
		return r;
	const std::vector<std::string> parts = split_setting(setting);
	if (log_enabled(LOG_CORVO, log_severity::DEBUG)) {
		std::string shown;
		for (size_t i = 0; i < 4; ++i)
			shown += (i > 0 ? "." : "") + (i < parts.size() ? parts[i] : std::string());
		log_builder(LOG_CORVO, log_severity::DEBUG, QARN_FFL)
			.append_string("deleting runtime config: '" + shown + "'");
	}
	if (parts.size() > max_setting_depth)
		return too_deep();
	return config.del_at(config_level::RUNTIME, key_path(parts).data());
}

// Filters are "logfilter", handler, tag: the lowest severity the handler
// passes for the tag. The commands come from outside (the push channel
// among others), so they only change filters the built-in configuration
// has, a bounded set, and never open the upload to the back end's log
// service to every debug record.
[[nodiscard]] ret_t set_log_filter(qarn_config &config, const qarn_cmd_args &args, const char *fixed_severity)
{
	std::string tag;
	std::string handler;
	std::string severity = fixed_severity != nullptr ? fixed_severity : "";
	if (ret_t r = cmd_get_arg(args, 0, "log_name", tag))
		return r;
	if (ret_t r = cmd_get_arg(args, 1, "handler", handler))
		return r;
	if (fixed_severity == nullptr)
		if (ret_t r = cmd_get_arg(args, 2, "severity", severity))
			return r;
	if (config.get_default_type("logfilter", handler.c_str(), tag.c_str(), nullptr) != json_type_string)
		return QARN_RET(FAIL_PARAM, "Unknown log handler '%s' or tag '%s'", handler, tag);
	if (handler == "logcenter" && log_filter_threshold(severity, "") == log_severity::DEBUG)
		return QARN_RET(FAIL_PARAM, "The logcenter handler is not raised to debug from a command");
	config.set_string(config_level::RUNTIME, severity, "logfilter", handler.c_str(), tag.c_str(), nullptr);
	return {};
}

} // namespace

void register_config_commands(qarn_config &config, qarn_cmd_interface &cmds)
{
	constexpr int32_t from_anywhere = CMD_ON_APP_THREAD | CMD_FROM_PUSHER;
	const qarn_cmd_arg setting{CMD_ARG_STRING, "setting"};
	const qarn_cmd_arg set_runtime_args[] = {setting, {CMD_ARG_STRING, "value"}};
	const qarn_cmd_arg log_args[] = {{CMD_ARG_STRING, "log_name"}, {CMD_ARG_STRING, "handler"}};
	const qarn_cmd_arg set_log_args[] = {log_args[0], log_args[1], {CMD_ARG_STRING, "severity"}};

	cmds.register_command(qarn_cmd_def{"webserver",
					   [&config](qarn_cmd_args, qarn_cmd_done done) {
						   config.set_bool(config_level::RUNTIME, true, "webserver", nullptr);
						   done(nullptr);
					   },
					   from_anywhere,
					   {}});
	cmds.register_command(
		"set_runtime",
		[&config](qarn_cmd_args args, qarn_cmd_done done) { done(set_runtime(config, args)); },
		CMD_ON_APP_THREAD, set_runtime_args, std::size(set_runtime_args));
	cmds.register_command(
		"log_on",
		[&config](qarn_cmd_args args, qarn_cmd_done done) { done(set_log_filter(config, args, "info")); },
		from_anywhere, log_args, std::size(log_args));
	cmds.register_command(
		"log_off",
		[&config](qarn_cmd_args args, qarn_cmd_done done) { done(set_log_filter(config, args, "warn")); },
		from_anywhere, log_args, std::size(log_args));
	cmds.register_command(
		"set_log",
		[&config](qarn_cmd_args args, qarn_cmd_done done) { done(set_log_filter(config, args, nullptr)); },
		from_anywhere, set_log_args, std::size(set_log_args));
	cmds.register_command(
		"clear_runtime",
		[&config](qarn_cmd_args args, qarn_cmd_done done) { done(clear_runtime(config, args)); },
		CMD_ON_APP_THREAD, setting);
}

} // namespace qarn
