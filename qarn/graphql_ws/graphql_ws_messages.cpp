#include "qarn/graphql_ws/graphql_ws_messages.h"

#include "qarn/log/json_log.h"
#include "qarn/log/log_secrets.h"

#include <charconv>

namespace qarn {
namespace {

bool is_space(char c) noexcept
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Enough to tell one broken message from another, too few to reach a value.
constexpr size_t unreadable_shown_bytes = 16;

// A JSON string of the text, bounded.
std::string log_string(std::string_view text)
{
	return json_dump_for_log(nlohmann::json(std::string(text)));
}

// {"key":"[REDACTED]",...}: the names only, cut like any log text.
std::string masked_members(const nlohmann::json &object)
{
	std::string text = "{";
	for (const auto &member : object.items()) {
		if (text.size() > LOG_TEXT_MAX_BYTES)
			break;
		if (text.size() > 1)
			text += ',';
		text += log_string(member.key()) + ':' + log_string(LOG_REDACTED);
	}
	return text + '}';
}

// The text at key of an object; null for anything else, without a record of
// its own: the record of the error message shows it whole.
const std::string *string_member(const nlohmann::json &object, const char *key)
{
	// find gives the end of anything that is no object.
	const auto found = object.find(key);
	return found != object.end() && found->is_string() ? &found->get_ref<const std::string &>() : nullptr;
}

} // namespace

std::optional<int32_t> parse_subscription_id(std::string_view text) noexcept
{
	while (!text.empty() && is_space(text.front()))
		text.remove_prefix(1);
	while (!text.empty() && is_space(text.back()))
		text.remove_suffix(1);
	if (text.starts_with('+')) {
		text.remove_prefix(1);
		if (text.starts_with('-'))
			return std::nullopt;
	}
	if (text.empty())
		return std::nullopt;
	int32_t id = 0;
	const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
	if (error != std::errc() || end != text.data() + text.size())
		return std::nullopt;
	return id;
}

ret_t graphql_errors_to_ret(const nlohmann::json &payload, qarn_ffl ffl)
{
	ret_t total;
	size_t count = 0;
	if (payload.is_array()) {
		for (const nlohmann::json &error : payload) {
			if (count++ >= GRAPHQL_WS_ERRORS_SHOWN)
				continue;
			const std::string *text = string_member(error, "message");
			std::string message = truncate_for_log(text != nullptr ? *text : std::string("Unknown error"));
			const auto extensions = error.find("extensions");
			if (const std::string *code =
				    extensions != error.end() ? string_member(*extensions, "code") : nullptr)
				message = truncate_for_log(*code) + ": " + message;
			total = ret_chain(total, qarn_make_ret(FAIL_BAD_DATA, ffl, std::move(message)));
		}
	}
	if (count == 0)
		return qarn_make_ret(FAIL_BAD_DATA, ffl, "Unknown error");
	if (count > GRAPHQL_WS_ERRORS_SHOWN)
		total = ret_chain(total, qarn_make_ret(FAIL_BAD_DATA, ffl,
						       "... and " + std::to_string(count - GRAPHQL_WS_ERRORS_SHOWN) +
							       " more errors"));
	return total;
}

std::string graphql_message_text(const nlohmann::json &message)
{
	return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string graphql_message_for_log(const nlohmann::json &message)
{
	if (!message.is_object() || !message.contains("type") || !message["type"].is_string())
		return json_dump_for_log(message);
	const std::string &type = message["type"].get_ref<const std::string &>();
	// Written member by member rather than masked in a copy, which would
	// cost as much again as the message.
	std::string text = "{";
	for (const auto &[key, value] : message.items()) {
		if (text.size() > LOG_TEXT_MAX_BYTES)
			break;
		if (text.size() > 1)
			text += ',';
		text += log_string(key) + ':';
		if (key != "payload")
			text += json_dump_for_log(value);
		else if (type == "next")
			text += log_string(LOG_REDACTED);
		else if (type == "connection_init" && value.is_object())
			text += masked_members(value);
		else
			text += json_dump_for_log(value);
	}
	return truncate_for_log(text + '}');
}

std::string graphql_unreadable_for_log(std::string_view text)
{
	std::string shown(text.substr(0, unreadable_shown_bytes));
	for (char &c : shown)
		if (c < 0x20 || c > 0x7e)
			c = '?';
	return std::to_string(text.size()) + " bytes beginning '" + shown + "'";
}

std::string graphql_url_for_status(const http::url &url)
{
	std::string text = url.scheme + "://";
	if (!url.username.empty())
		text += url.username + ":" + std::string(LOG_REDACTED) + "@";
	http::url rest = url;
	rest.username.clear();
	rest.password.clear();
	const std::string host_on = rest.to_string();
	return text + host_on.substr(host_on.find("://") + 3);
}

} // namespace qarn
