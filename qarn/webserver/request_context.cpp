/*
 * Splits query text into decoded parameters and lets one reply per request through to the
 * transport. json_reply() goes through buffer_reply(), which like file_reply() claims the reply
 * before it calls the virtual send function.
 */
#include "qarn/webserver/request_context.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "util/json.h"
#include "util/string.h"

#include <json-c/json_object.h>


namespace qarn {
namespace {

// "+" is a blank, "%" and two hex digits a byte; a bad escape ends the text.
std::string url_decode_cut(std::string_view text)
{
	const std::string cut(text.substr(0, WEB_MAX_PARAM_TEXT));
	// Decoding never lengthens the text, so the cut length and its terminator fit.
	char decoded[WEB_MAX_PARAM_TEXT + 2] = {};
	if (const ret_t r = url_decode(decoded, cut.c_str(), sizeof(decoded)))
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("Malformed query parameter: ").append_ret(r);
	return decoded;
}

} // namespace

std::vector<web_param> parse_query(std::string_view query)
{
	std::vector<web_param> out;
	size_t start = 0;
	std::string_view name;
	// Running one step past the end closes the last pair. "a=1&b" gives ("a", "1") at the "&" and
	// ("", "b") at the end; an empty query gives one pair of empty texts.
	for (size_t i = 0; i <= query.size() && out.size() < WEB_MAX_PARAMS; ++i) {
		if (i < query.size() && query[i] == '=') {
			name = query.substr(start, i - start);
			start = i + 1;
		} else if (i == query.size() || query[i] == '&') {
			out.emplace_back(url_decode_cut(name), url_decode_cut(query.substr(start, i - start)));
			// Without this a segment lacking "=" would inherit the name before it.
			name = {};
			start = i + 1;
		}
	}
	return out;
}

std::string json_error_text(std::string_view message)
{
	json_ptr body = json_make_object();
	json_add_string(body.get(), "error", std::string(message));
	return json_to_string(body);
}

const std::string *qarn_request_context::find_param(std::string_view name) const
{
	for (const web_param &p : params)
		if (p.first == name)
			return &p.second;
	return nullptr;
}

ret_t qarn_request_context::json_reply(int status, json_object *value)
{
	// The text belongs to value and lasts no longer than it does.
	const char *text = value == nullptr ? "null" : json_object_to_json_string_ext(value, JSON_C_TO_STRING_PRETTY);
	return buffer_reply(status, text, "application/json");
}

ret_t qarn_request_context::buffer_reply(int status, std::string_view body, std::string_view content_type)
{
	// The atomic claim lets one of several racing threads through. It is not given back when the
	// send fails, so no second reply can follow a partial one.
	if (!claim_reply())
		return QARN_RET(FAIL_UNSUPPORTED, "'%s' has been answered already", uri.c_str());
	return send_buffer(status, body, content_type);
}

ret_t qarn_request_context::file_reply(const std::string &path)
{
	if (!claim_reply())
		return QARN_RET(FAIL_UNSUPPORTED, "'%s' has been answered already", uri.c_str());
	return send_file(path);
}

} // namespace qarn
