#include "qarn/webserver_handlers/cmd_args.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "util/panic.h"

#include <fmt/printf.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

namespace qarn {
namespace {

bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

const std::string *find_param(const std::vector<web_param> &params, const std::string &name)
{
	for (const web_param &p : params)
		if (p.first == name)
			return &p.second;
	return nullptr;
}

std::vector<std::string> split_list(const std::string &value)
{
	std::vector<std::string> out;
	size_t start = 0;
	for (size_t comma; (comma = value.find(',', start)) != std::string::npos; start = comma + 1)
		out.push_back(value.substr(start, comma - start));
	out.push_back(value.substr(start));
	return out;
}

} // namespace

std::optional<int32_t> parse_strict_int32(std::string_view text)
{
	while (!text.empty() && is_blank(text.front()))
		text.remove_prefix(1);
	while (!text.empty() && is_blank(text.back()))
		text.remove_suffix(1);
	size_t digits = text.size();
	if (!text.empty() && (text.front() == '+' || text.front() == '-'))
		--digits;
	if (digits == 0 || digits > 11)
		return std::nullopt;
	for (size_t i = text.size() - digits; i < text.size(); ++i)
		if (text[i] < '0' || text[i] > '9')
			return std::nullopt;
	const std::string copy(text);
	const long long value = std::strtoll(copy.c_str(), nullptr, 10);
	if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
		return std::nullopt;
	return static_cast<int32_t>(value);
}

ret_t build_cmd_args(const qarn_cmd_def &def, const std::vector<web_param> &params, qarn_cmd_args &out)
{
	QARN_LOG(LOG_WEBSERVER, log_severity::INFO)
		.append_string(fmt::sprintf("Argument is expecting %zu arguments", def.args.size()));
	for (const qarn_cmd_arg &arg : def.args) {
		const bool optional = is_param_optional(arg.type);
		const std::string *value = find_param(params, arg.name);
		if (value == nullptr) {
			if (!optional)
				return QARN_RET(FAIL_NOT_FOUND, "Did not found required argument %s", arg.name.c_str());
			switch (arg.type) {
			case CMD_ARG_OPTIONAL_INT: out.emplace_back(std::optional<int32_t>()); break;
			case CMD_ARG_OPTIONAL_STRING: out.emplace_back(std::optional<std::string>()); break;
			case CMD_ARG_OPTIONAL_BOOL: out.emplace_back(std::optional<bool>()); break;
			default: out.emplace_back(std::optional<std::vector<std::string>>()); break;
			}
			continue;
		}
		// The name alone: a value may be a credential (set_runtime's "value").
		QARN_LOG(LOG_WEBSERVER, log_severity::INFO).append_string(fmt::sprintf("Found query param '%s'", arg.name));
		switch (arg.type) {
		case CMD_ARG_INT:
		case CMD_ARG_OPTIONAL_INT: {
			const std::optional<int32_t> number = parse_strict_int32(*value);
			if (!number)
				return QARN_RET(FAIL_PARAM, "The required argument:%s value:%s can not be parsed as int type",
						arg.name.c_str(), value->c_str());
			if (optional)
				out.emplace_back(std::optional<int32_t>(*number));
			else
				out.emplace_back(*number);
			break;
		}
		case CMD_ARG_STRING: out.emplace_back(*value); break;
		case CMD_ARG_OPTIONAL_STRING: out.emplace_back(std::optional<std::string>(*value)); break;
		case CMD_ARG_BOOL:
		case CMD_ARG_OPTIONAL_BOOL: {
			const bool on = *value == "on" || *value == "true";
			if (optional)
				out.emplace_back(std::optional<bool>(on));
			else
				out.emplace_back(on);
			break;
		}
		case CMD_ARG_STRING_LIST: out.emplace_back(split_list(*value)); break;
		case CMD_ARG_OPTIONAL_STRING_LIST:
			out.emplace_back(std::optional<std::vector<std::string>>(split_list(*value)));
			break;
		default: QARN_PANIC(fmt::sprintf("unhandled param type:%d", arg.type));
		}
	}
	return {};
}

} // namespace qarn
