#include "qarn/request/request.h"

#include "qarn/log/log.h"
#include "qarn/log/log_secrets.h"
#include "qarn/request/service_host_set.h"
#include "util/json.h"
#include "util/string.h"
#include "util/time.h"

#include <json-c/json_object.h>
#include <json-c/linkhash.h>
#include "util/nlohmann_json.h"

#include <strings.h>

namespace qarn {
namespace {

constexpr uint32_t QARN_REQUEST_FLAGS =
	REQUEST_FLAG_API_VERSION | REQUEST_FLAG_JSON | REQUEST_FLAG_GZIP | REQUEST_FLAG_FOLLOW_REDIRECTS;
constexpr int32_t QARN_API_VERSION = 11;

void add_time(json_object *out, const char *key, const char *since_key, time_point_ns t, time_point_ns now)
{
	json_add_string(out, key, format_time_utc(t));
	json_add_double(out, since_key, static_cast<double>(now - t) / 1e9);
}

// A JSON string as it is, any other value as its JSON text.
std::string value_text(json_object *value)
{
	if (json_object_is_type(value, json_type_string))
		return std::string(json_object_get_string(value),
				   static_cast<size_t>(json_object_get_string_len(value)));
	return json_to_string(value);
}

} // namespace

bool is_credential_header(std::string_view name) noexcept
{
	for (std::string_view secret : {std::string_view("authorization"), std::string_view("proxy-authorization")})
		if (name.size() == secret.size() && strncasecmp(name.data(), secret.data(), name.size()) == 0)
			return true;
	return false;
}

bool is_secret_header(std::string_view name) noexcept
{
	for (std::string_view cookie : {std::string_view("cookie"), std::string_view("set-cookie")})
		if (name.size() == cookie.size() && strncasecmp(name.data(), cookie.data(), name.size()) == 0)
			return true;
	// The log's rule: X-Api-Key, X-Auth-Token and the credential headers themselves.
	return is_credential_header(name) || is_secret_key(name);
}

json_ptr qarn_request_data::to_json() const
{
	json_ptr out = json_make_object();
	json_object *o = out.get();
	json_add_string(o, "url", url.to_string());
	json_add_int(o, "request_id", request_id);
	json_add_string(o, "request_buf", request_buf);
	json_add_string(o, "request_buf_content_type", request_buf_content_type);
	json_add_string(o, "request_file", request_file);
	json_add_string(o, "request_key", request_key);
	json_add_int(o, "send_access_token", send_access_token);
	json_add_string(o, "timeout", format_duration_seconds(timeout));
	json_add_int(o, "request_offset", request_offset);
	json_add_int(o, "api_version", api_version);
	json_add_int(o, "tag", tag);
	json_ptr shown = json_make_object();
	for (const auto &[name, value] : headers)
		if (!is_secret_header(name))
			json_add_string(shown.get(), name.c_str(), value);
	json_object_object_add(o, "headers", shown.release());
	return out;
}

nlohmann::json qarn_response_data::get_response_json() const
{
	if (!response_json)
		return nullptr;
	nlohmann::json value = json_c_to_nlohmann(response_json.get());
	if (value.is_discarded()) {
		QARN_LOG(LOG_REQUEST, log_severity::ERROR)
			.append_cstr("The reply's JSON cannot be converted (invalid UTF-8, NaN or Infinity)");
		return nullptr;
	}
	return value;
}

json_ptr qarn_response_data::to_json() const
{
	const time_point_ns now = qarn_now();
	json_ptr out = json_make_object();
	json_object *o = out.get();
	json_add_int(o, "state", state);
	json_add_string(o, "response_buf", response_buf);
	json_add_int(o, "resp_code", resp_code);
	json_add_int(o, "content_length", content_length);
	json_add_int(o, "total_size", total_size);
	json_add_int(o, "current_offset", current_offset);
	json_object *hops = json_object_new_array();
	for (const request_hop &hop : redirects) {
		const std::string text = hop.url.to_string();
		json_object_array_add(hops, json_object_new_string_len(text.data(), static_cast<int>(text.size())));
	}
	json_object_object_add(o, "redirects", hops);
	json_add_string(o, "content_type", content_type);
	add_time(o, "time_scheduled", "time_scheduled_since", time_scheduled, now);
	add_time(o, "time_started", "time_started_since", time_started, now);
	json_add_double(o, "time_elapsed_s", static_cast<double>(time_elapsed) / 1e9);
	json_add_double(o, "time_taken_s", static_cast<double>(time_taken) / 1e9);
	return out;
}

json_ptr qarn_request::to_json() const
{
	json_ptr out = json_make_object();
	json_object_object_add(out.get(), "req", req.to_json().release());
	json_object_object_add(out.get(), "resp", resp.to_json().release());
	return out;
}

qarn_request_qarn::qarn_request_qarn()
{
	req.send_access_token = AUTH_BEARER_REQUIRED;
	req.flags = QARN_REQUEST_FLAGS;
	req.api_version = QARN_API_VERSION;
}

qarn_request_qarn_basic::qarn_request_qarn_basic(std::string_view url_text) : qarn_request(url_text)
{
	req.send_access_token = AUTH_BASIC;
	req.flags = REQUEST_FLAG_GZIP;
	req.api_version = QARN_API_VERSION;
}

std::string redirects_to_string(const std::vector<request_hop> &hops)
{
	std::string out;
	for (const request_hop &hop : hops) {
		if (!out.empty())
			out += " -> ";
		out += hop.url.to_string();
	}
	return out;
}

[[nodiscard]] ret_t qarn_create_request_from_json(json_object *description, const service_host_set &hosts,
				    request_ptr &out)
{
	json_object *url_value = json_get_object(description, "url");
	if (url_value == nullptr || json_object_is_type(url_value, json_type_null))
		return QARN_RET(FAIL_MISS_DATA, "missing 'url' property in the input query json format.");
	json_object *method_value = json_get_object(description, "method");
	const std::string method = method_value != nullptr && !json_object_is_type(method_value, json_type_null)
					   ? value_text(method_value)
					   : "GET";
	const bool api_request = json_get_bool(description, "with_qarn", false);
	const bool follow = json_get_bool(description, "allow_redirect", false);
	json_object *header_object = json_get_object(description, "headers");
	const bool has_body = method == "PUT" || method == "POST";
	json_object *data = has_body ? json_get_object(description, "data") : nullptr;
	if (has_body && (data == nullptr || json_object_is_type(data, json_type_null)))
		return QARN_RET(FAIL_MISS_DATA, "missing 'data' property that should a json object or a text "
						"in the input query json format.");

	const http::url url(value_text(url_value));
	// The web page names any URL; the player's token goes only to its own
	// back end, and only over TLS.
	if (api_request && (url.scheme != "https" || !hosts.is_service_host(url.host)))
		return QARN_RET(FAIL_ACCESS_DENIED, "with_qarn is only allowed for https requests to service hosts, not '%s'",
				url.to_string());

	out = api_request ? std::make_shared<qarn_request_qarn>() : std::make_shared<qarn_request>();
	qarn_request_data &req = out->req;
	req.url = url;
	req.flags |= REQUEST_FLAG_NO_STATUS_REPORT;
	req.timeout = 20 * NS_PER_SEC;
	if (method == "PUT")
		req.flags |= REQUEST_FLAG_PUT;
	else
		req.flags &= ~uint32_t{REQUEST_FLAG_PUT};
	if (method == "DELETE")
		req.flags |= REQUEST_FLAG_DELETE;
	if (follow)
		req.flags |= REQUEST_FLAG_FOLLOW_REDIRECTS;
	else
		req.flags &= ~uint32_t{REQUEST_FLAG_FOLLOW_REDIRECTS};
	if (header_object != nullptr && json_object_is_type(header_object, json_type_object)) {
		json_object_object_foreach(header_object, name, value)
		{
			if (value != nullptr && !json_object_is_type(value, json_type_null))
				req.set_header(name, value_text(value));
		}
	}
	if (!has_body)
		return {};
	if (json_object_is_type(data, json_type_string)) {
		req.request_buf = value_text(data);
		req.request_buf_content_type = "text/plain";
		req.flags &= ~uint32_t{REQUEST_FLAG_JSON};
	} else if (json_object_is_type(data, json_type_object)) {
		req.request_json = json_deep_copy(data);
		req.flags |= REQUEST_FLAG_JSON;
	} else {
		return QARN_RET(FAIL_PARSE_ERROR, "the 'data' field should only a 'text' or 'json object'.");
	}
	return {};
}

} // namespace qarn
