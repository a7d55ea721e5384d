// The request queue of the push client: requests wait in pending_requests
// until the Welcome has given a session id, go to the transport in order,
// and wait in waiting_requests for their acknowledgement or their expiry.

#include "qarn/log/log.h"
#include "qarn/pusher_client/pusher_client.h"
#include "qarn/websocket/websocket_wslay.h"
#include "util/json.h"

#include <fmt/printf.h>

#include <algorithm>
#include <utility>

namespace qarn {
namespace {

constexpr const char REDACTED[] = "<redacted>";

} // namespace

json_ptr redacted_copy(json_object *message)
{
	json_ptr copy = json_deep_copy(message);
	if (copy && json_object_is_type(copy.get(), json_type_object) &&
	    json_object_object_get_ex(copy.get(), "Token", nullptr))
		json_add_cstr(copy.get(), "Token", REDACTED);
	return copy;
}

std::string redacted_text(json_object *message)
{
	return json_to_string(redacted_copy(message));
}

ret_t qarn_pusher_client::send_message(json_ptr &message, push_completion &callback)
{
	// Said, so a caller never takes a message that went nowhere for sent.
	if (!enabled)
		return QARN_RET(FAIL_UNAVAILABLE, "Websocket is disabled, message not sent");
	if (!message || !json_object_is_type(message.get(), json_type_object))
		return QARN_RET(FAIL_PARAM, "A push message is a JSON object");
	if (pending_requests_.size() >= MAX_PENDING)
		return QARN_RET(FAIL_UNAVAILABLE, "Too many pending websocket requests, hit limit of %d",
				int(MAX_PENDING));
	auto request = std::make_unique<qarn_push_request>();
	request->id = fmt::sprintf("%s:%08x", session_id, ++request_counter_);
	json_add_string(message.get(), "Id", request->id);
	request->json = std::move(message);
	request->callback = std::move(callback);
	request->created_at = steady_now();
	QARN_LOG(LOG_PUSHER_CLIENT, log_severity::INFO)
		.append_cstr("Pushing message: ")
		.append_kv({"json", redacted_text(request->json.get())});
	pending_requests_.push_back(std::move(request));
	post_pump(QARN_FFL);
	return {};
}

bool qarn_pusher_client::is_queued(const std::string &uri) const
{
	return std::ranges::any_of(pending_requests_, [&](const push_request_ptr &request) {
		const char *to = json_get_cstr(request->json.get(), "URI");
		return to != nullptr && uri == to;
	});
}

ret_t qarn_pusher_client::send_requests()
{
	while (!pending_requests_.empty()) {
		if (waiting_requests.size() > MAX_WAITING) {
			// Each message of the service pumps the queue: told once a
			// connection, not at every Ack that lets one more request out.
			if (!std::exchange(capping_told_, true))
				QARN_LOG(LOG_PUSHER_CLIENT, log_severity::WARN)
					.append_cstr("Found ")
					.append_kv({"count", int64_t(waiting_requests.size())})
					.append_cstr(" active requests, capping...");
			break;
		}
		push_request_ptr request = std::move(pending_requests_.front());
		pending_requests_.pop_front();
		const std::string text = json_object_to_json_string(request->json.get());
		if (ret_t refused = websocket_->send(text))
			return ret_chain(refused, QARN_RET(FAIL_WSLAY, "size=%d Sending Request of id %s", int(text.size()),
							   request->id));
		count([](qarn_metric_families &m) -> prometheus::Counter & { return m.websocket_sent_messages_total; });
		QARN_LOG(LOG_PUSHER_CLIENT, log_severity::INFO)
			.append_cstr("Message Sent: ")
			.append_kv({"json", redacted_text(request->json.get())});
		if (waiting_requests.contains(request->id))
			return QARN_RET(FAIL_WSLAY, "Error id:%s already exists", request->id);
		std::string id = request->id;
		waiting_requests.emplace(std::move(id), std::move(request));
	}
	clear_older_requests(steady_now() - REQUEST_EXPIRY, "clear_older_than");
	return {};
}

void qarn_pusher_client::clear_older_requests(time_point_ns cutoff, const char *status)
{
	for (auto it = waiting_requests.begin(); it != waiting_requests.end();) {
		if (it->second->created_at > cutoff) {
			++it;
			continue;
		}
		push_request_ptr request = std::move(it->second);
		it = waiting_requests.erase(it);
		if (!request->callback)
			continue;
		request->status = status;
		QARN_LOG_FAILURE(request->callback(*this, *request, nullptr), LOG_PUSHER_CLIENT, log_severity::INFO);
	}
}

} // namespace qarn
