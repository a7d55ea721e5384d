// Web requests over the push channel: the back end reads a view of the
// local web interface, and the answer is published on a reply channel.
// Only read-only views are reachable; every answer is bounded in size.

#include "proto-util/utf8_clean.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/interfaces/web_views_interface.h"
#include "qarn/log/log.h"
#include "qarn/pusher_client/pusher.h"
#include "qarn/pusher_client/pusher_client.h"
#include "qarn/pusher_client/pusher_handlers.h"
#include "util/json.h"
#include "util/thread_role.h"
#include "util/string.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>
#include <json-c/linkhash.h>

#include <string_view>

namespace qarn {
namespace {

constexpr size_t MAX_QUERY_VARS = 32;
// A query name or value this long or longer arrives empty.
constexpr size_t QUERY_TEXT_LIMIT = 1024;
// No view has a longer path: a longer one is answered before any route
// looks at it.
constexpr size_t MAX_PATH_BYTES = 4096;

bool is_text_type(std::string_view type)
{
	return type == "text/html" || type == "application/json" || type == "text/css";
}

// A text frame must hold UTF-8: a text body that is not goes as bytes,
// which keeps the connection the service would close on it.
bool sent_as_text(const web_view_reply &reply)
{
	return is_text_type(reply.content_type) && utf8_is_valid(reply.body);
}

std::string query_text(json_object *value)
{
	if (value == nullptr)
		return {};
	if (json_object_get_type(value) == json_type_string)
		return json_object_get_string(value);
	return json_to_string(value);
}

// A text too long for its slot arrives empty, with the copy's ERROR record.
std::string bounded(const std::string &text)
{
	char slot[QUERY_TEXT_LIMIT];
	const size_t length = qarn_cpy_real(slot, text, sizeof slot, QARN_FFL);
	return std::string(slot, length);
}

void read_query(json_object *query, web_view_request &out)
{
	if (json_object_get_type(query) != json_type_object)
		return;
	json_object_object_foreach(query, name, value)
	{
		if (out.query.size() >= MAX_QUERY_VARS)
			break;
		out.query.emplace_back(bounded(name), bounded(query_text(value)));
	}
}

// Bytes as the protocol carries a non-text body: one signed byte a number.
json_ptr byte_array(std::string_view bytes)
{
	json_ptr array(json_object_new_array_ext(static_cast<int>(bytes.size())));
	for (const char c : bytes)
		json_object_array_add(array.get(), json_object_new_int(static_cast<signed char>(c)));
	return array;
}

// The serialised size of byte_array(bytes), without building it.
size_t byte_array_size(std::string_view bytes)
{
	size_t size = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
	for (const char c : bytes) {
		const int value = static_cast<signed char>(c);
		size += value < 0 ? 1 : 0;
		const int magnitude = value < 0 ? -value : value;
		size += magnitude >= 100 ? 3 : magnitude >= 10 ? 2 : 1;
	}
	return size;
}

json_ptr buffer_object(const web_view_reply &reply)
{
	json_ptr out = json_make_object();
	if (sent_as_text(reply))
		json_object_object_add(out.get(), "body",
				       json_object_new_string_len(reply.body.data(), static_cast<int>(reply.body.size())));
	else
		json_object_object_add(out.get(), "body", byte_array(reply.body).release());
	if (!reply.content_type.empty())
		json_add_string(out.get(), "content_type", reply.content_type);
	json_add_int(out.get(), "status", reply.status);
	return out;
}

// The reply channel's last segment comes from the request: it may not
// reach another channel's path.
bool is_segment(std::string_view channel)
{
	for (const char c : channel)
		if (c == '/' || c == '?' || c == '#' || static_cast<unsigned char>(c) < 0x20)
			return false;
	return true;
}

web_view_reply html_reply(int32_t status, std::string body)
{
	return {status, "text/html", std::move(body)};
}

// What a request waiting its turn holds of its own.
size_t request_bytes(const web_view_request &view, const std::string &reply_uri)
{
	size_t bytes = view.uri.size() + reply_uri.size();
	for (const auto &[name, value] : view.query)
		bytes += name.size() + value.size();
	return bytes;
}

} // namespace

std::string qarn_pusher_handlers::reply_channel(const std::string &uri, const std::string &channel) const
{
	const bool zone = uri.find("sound_zones") != std::string::npos;
	const std::string id = soundzone == nullptr ? std::string()
			       : zone		    ? soundzone->get_soundzone_id()
						    : soundzone->get_device_id();
	return fmt::sprintf(zone ? "/sound_zones/%s/rpcserver/rpcclient/%s" : "/devices/%s/rpcserver/rpcclient/%s", id,
			    channel);
}

ret_t qarn_pusher_handlers::publish_reply(const std::string &reply_uri, const web_view_reply &reply,
					  relay_gate::place place)
{
	// A JSON view goes out as the document itself, as the local server
	// would send it; one that does not read goes in the buffer form.
	json_ptr document;
	if (reply.content_type == "application/json" && reply.body.size() <= MAX_REPLY_BYTES)
		document = json_parse_string(reply.body);
	const bool as_document = document != nullptr;
	const size_t estimate = sent_as_text(reply) ? reply.body.size() : byte_array_size(reply.body);
	if (!as_document && estimate > MAX_REPLY_BYTES)
		return refuse_oversized(reply_uri, estimate);
	if (!as_document)
		document = buffer_object(reply);
	const size_t size = json_to_string(document).size();
	if (size > MAX_REPLY_BYTES)
		return refuse_oversized(reply_uri, size);
	QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::INFO)
		.append_cstr("webserver_handler: serving '")
		.append_kv({"uri", reply_uri})
		.append_cstr("' content_type: '")
		.append_kv({"content_type", reply.content_type})
		.append_cstr("' reply_size: ")
		.append_kv({"size", static_cast<int64_t>(reply.body.size())});
	// Held until its Message is answered: the place goes with it.
	place.hold_reply(size);
	return ws_push_message(pusher_client, reply_uri, document,
			       [held = std::move(place)](qarn_pusher_client &, qarn_push_request &, json_object *) {
				       return ret_t{};
			       });
}

ret_t qarn_pusher_handlers::refuse_oversized(const std::string &reply_uri, size_t size)
{
	const std::string text = fmt::sprintf("Reply of %d bytes is over the bound of %d bytes",
					      static_cast<int64_t>(size), static_cast<int64_t>(MAX_REPLY_BYTES));
	QARN_LOG(LOG_PUSHER_HANDLERS, log_severity::ERROR).append_string(text);
	json_ptr refusal = buffer_object(html_reply(500, "500 Internal Server Error<br />" + text));
	QARN_LOG_FAILURE(ws_push_message(pusher_client, reply_uri, refusal), LOG_PUSHER_HANDLERS,
			 log_severity::ERROR);
	return QARN_RET(FAIL_LIMIT, "%s", text);
}

// A view may answer after its request's handler returned, or the request
// wait its turn past it: its publish result is then only logged, as the
// push layer would log it.
struct qarn_pusher_handlers::relay_answer {
	bool returned = false;
	bool answered = false;
	ret_t result;
};

ret_t qarn_pusher_handlers::corvo_ws_webserver_handler(const std::string &uri, json_object *data)
{
	QARN_ASSERT_THREAD(thread_role::APPLICATION);
	QARN_LOG(LOG_PUSHER, log_severity::INFO).append_cstr("webserver request: '").append_kv({"uri", uri}).append_cstr("'");
	json_object *request = json_is_array(data) && json_object_array_length(data) > 0
				       ? json_object_array_get_idx(data, 0)
				       : data;
	const bool is_object = json_object_get_type(request) == json_type_object;
	const std::string channel = is_object ? json_get_string(request, "channel") : std::string();
	if (!is_segment(channel))
		return QARN_RET(FAIL_PARAM, "Web request with a bad reply channel: '%s'", channel.substr(0, 200));
	const std::string reply_uri = reply_channel(uri, channel.empty() ? "ALL" : channel);
	json_object *path = is_object ? json_get_object(request, "uri") : nullptr;
	if (json_object_get_type(path) != json_type_string || json_object_get_string_len(path) == 0) {
		QARN_LOG_FAILURE(publish_reply(reply_uri, html_reply(400, "400 Bad Request: no uri")), LOG_PUSHER_HANDLERS,
				 log_severity::ERROR);
		return QARN_RET(FAIL_PARAM, "Web request without a uri: %s", json_to_string(data).substr(0, 200));
	}
	if (const size_t length = json_object_get_string_len(path); length > MAX_PATH_BYTES) {
		QARN_LOG_FAILURE(publish_reply(reply_uri, html_reply(414, "414 URI Too Long")), LOG_PUSHER_HANDLERS,
				 log_severity::ERROR);
		return QARN_RET(FAIL_LIMIT, "Web request path of %zu bytes is over the bound of %zu bytes", length,
				MAX_PATH_BYTES);
	}
	web_view_request view{json_object_get_string(path), {}};
	read_query(json_get_object(request, "query_string"), view);
	if (web_views == nullptr)
		return publish_reply(reply_uri, html_reply(404, "404 Not Found"));
	// Served in its turn: a few at a time, each reply held until its
	// Message is answered, the rest waiting; past the queue, busy.
	auto answer = std::make_shared<relay_answer>();
	const size_t bytes = request_bytes(view, reply_uri);
	const bool admitted = relay.admit(
		bytes, [this, alive = std::weak_ptr<const bool>(alive_), view = std::move(view), reply_uri,
			answer](relay_gate::place place) mutable {
			if (!alive.expired())
				serve_view(std::move(view), reply_uri, std::move(place), answer);
		});
	if (!admitted) {
		QARN_LOG_FAILURE(publish_reply(reply_uri, html_reply(503, "503 Service Unavailable")), LOG_PUSHER_HANDLERS,
				 log_severity::ERROR);
		return QARN_RET(FAIL_BUSY, "Web request answered busy: %zu relayed requests wait their turn",
				relay.waiting());
	}
	answer->returned = true;
	return answer->answered ? answer->result : ret_t{};
}

void qarn_pusher_handlers::serve_view(web_view_request view, const std::string &reply_uri, relay_gate::place place,
				      const std::shared_ptr<relay_answer> &answer)
{
	const std::weak_ptr<const bool> alive = alive_;
	// The view's completion is copied: the place is shared with it.
	auto held = std::make_shared<relay_gate::place>(std::move(place));
	web_views->get_view(std::move(view), [this, alive, reply_uri, answer, held](const ret_t &served,
										 web_view_reply reply) {
		QARN_ASSERT_THREAD(thread_role::APPLICATION);
		if (alive.expired())
			return;
		ret_t published = publish_view(reply_uri, served, reply, std::move(*held));
		answer->answered = true;
		if (answer->returned)
			QARN_LOG_FAILURE(published, LOG_PUSHER_HANDLERS, log_severity::ERROR);
		else
			answer->result = std::move(published);
	});
}

ret_t qarn_pusher_handlers::publish_view(const std::string &reply_uri, const ret_t &served, const web_view_reply &reply,
					 relay_gate::place place)
{
	switch (ret_code(served)) {
	case T_OK:
		return publish_reply(reply_uri, reply, std::move(place));
	case FAIL_NOT_FOUND:
		return publish_reply(reply_uri, html_reply(404, "404 Not Found"), std::move(place));
	case FAIL_ACCESS_DENIED:
		QARN_LOG_FAILURE(served, LOG_PUSHER_HANDLERS, log_severity::WARN);
		return publish_reply(reply_uri, html_reply(403, "403 Forbidden: " + html_escape(served->get_message())),
				     std::move(place));
	default:
		return publish_reply(reply_uri,
				     html_reply(500, "500 Internal Server Error<br />" + html_escape(ret_to_string(served))),
				     std::move(place));
	}
}

} // namespace qarn
