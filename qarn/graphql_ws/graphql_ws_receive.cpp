// What a qarn_graphql_connection_ws does with each message it receives. A
// message that breaks the protocol closes the websocket with the protocol's
// close code 4400 and the reason.

#include "qarn/graphql_ws/graphql_ws_impl.h"
#include "qarn/graphql_ws/graphql_ws_messages.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "util/json.h"

#include <string_view>
#include <utility>

namespace qarn {
namespace {

using handler = void (qarn_graphql_connection_ws::impl::*)(const nlohmann::json &);

struct handler_entry {
	std::string_view type;
	handler handle;
};

constexpr handler_entry handlers[] = {
	{"connection_ack", &qarn_graphql_connection_ws::impl::on_connection_ack},
	{"ping", &qarn_graphql_connection_ws::impl::on_ping},
	{"pong", &qarn_graphql_connection_ws::impl::on_pong},
	{"next", &qarn_graphql_connection_ws::impl::on_next},
	{"complete", &qarn_graphql_connection_ws::impl::on_complete},
	{"error", &qarn_graphql_connection_ws::impl::on_error},
};

} // namespace

void qarn_graphql_connection_ws::impl::on_message(const std::string &text)
{
	if (closing)
		return;
	const nlohmann::json message = nlohmann_parse(text, false);
	// A text that does not read is shown only in part: masking needs the
	// message's members, and it may carry the playback token.
	QARN_LOG(LOG_GRAPHQL, log_severity::DEBUG)
		.append_string(fmt::sprintf("<-- %s", message.is_discarded() ? graphql_unreadable_for_log(text)
									      : graphql_message_for_log(message)));
	if (message.is_discarded()) {
		QARN_LOG(LOG_GRAPHQL, log_severity::WARN)
			.append_string(fmt::sprintf("Invalid message string: %s", graphql_unreadable_for_log(text)));
		close_connection_with_error("Invalid message");
		return;
	}
	if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) {
		QARN_LOG(LOG_GRAPHQL, log_severity::WARN)
			.append_string(fmt::sprintf("Message without type: %s", graphql_message_for_log(message)));
		close_connection_with_error("Message without type");
		return;
	}
	const std::string &type = message["type"].get_ref<const std::string &>();
	for (const handler_entry &entry : handlers) {
		if (entry.type == type) {
			(this->*entry.handle)(message);
			return;
		}
	}
	QARN_LOG(LOG_GRAPHQL, log_severity::WARN)
		.append_string(fmt::sprintf("Unknown message type: %s", truncate_for_log(type)));
	close_connection_with_error("Invalid message type");
}

void qarn_graphql_connection_ws::impl::close_connection_with_error(const std::string &reason)
{
	close_connection(reason, qarn_make_ret(FAIL_BAD_DATA, QARN_FFL, reason));
}

void qarn_graphql_connection_ws::impl::close_connection(const std::string &reason, ret_t result)
{
	closing = true;
	websocket->close(GRAPHQL_WS_CLOSE_BAD_REQUEST, reason, std::move(result));
}

void qarn_graphql_connection_ws::impl::count(peer_frame_count &kind)
{
	// The kind's own bound first: its record says more of the flood.
	if (ret_t flood = kind.add(steady_now())) {
		close_connection("Message flood", std::move(flood));
		return;
	}
	count_unasked();
}

bool qarn_graphql_connection_ws::impl::count_unasked()
{
	ret_t flood = unasked.add(steady_now());
	if (!flood)
		return true;
	close_connection("Message flood", std::move(flood));
	return false;
}

void qarn_graphql_connection_ws::impl::count_late_end(int32_t id, peer_frame_count &kind)
{
	if (ended_here.erase(id) == 0)
		count(kind);
}

void qarn_graphql_connection_ws::impl::record_counts()
{
	const time_point_ns now = steady_now();
	for (peer_frame_count *kind : {&pings, &pongs, &repeated_acks, &unknown_ids, &unknown_errors})
		kind->record(now);
	unasked.record(now);
}

std::optional<int32_t> qarn_graphql_connection_ws::impl::subscription_id_or_close(const nlohmann::json &message,
										 const char *kind)
{
	const auto found = message.find("id");
	if (found != message.end() && found->is_string())
		if (const std::optional<int32_t> id = parse_subscription_id(found->get_ref<const std::string &>()))
			return id;
	const std::string reason = std::string(kind) + " message without valid subscription ID";
	QARN_LOG(LOG_GRAPHQL, log_severity::WARN)
		.append_string(fmt::sprintf("%s: %s", reason, graphql_message_for_log(message)));
	close_connection_with_error(reason);
	return std::nullopt;
}

void qarn_graphql_connection_ws::impl::on_connection_ack(const nlohmann::json &)
{
	// Acting on each would subscribe and query again for every one.
	if (connected) {
		count(repeated_acks);
		return;
	}
	connected = true;
	if (const std::function<void()> callback = on_connected)
		callback();
}

void qarn_graphql_connection_ws::impl::on_ping(const nlohmann::json &)
{
	count(pings);
	if (closing)
		return;
	if (ret_t sent = send_message({{"type", "pong"}})) {
		log_ret(sent, LOG_CORVO, log_severity::ERROR, QARN_FFL);
		release_connection();
	}
}

void qarn_graphql_connection_ws::impl::on_pong(const nlohmann::json &)
{
	count(pongs);
}

void qarn_graphql_connection_ws::impl::on_next(const nlohmann::json &message)
{
	const std::optional<int32_t> id = subscription_id_or_close(message, "Next");
	if (!id)
		return;
	const auto it = subscriptions.find(*id);
	// Late for a subscription that has ended: a few are the protocol's race.
	if (it == subscriptions.end()) {
		count(unknown_ids);
		return;
	}
	// Results are the service's to send when it will: only the end of a
	// subscription answers it.
	if (!count_unasked())
		return;
	// Whatever the result holds is the subscriber's to read: one that does
	// not read is its refusal, and the subscription stays. Only a message
	// without a result breaks the protocol.
	const auto payload = message.find("payload");
	if (payload == message.end()) {
		QARN_LOG(LOG_GRAPHQL, log_severity::WARN)
			.append_string(fmt::sprintf("Next message without payload: %s", graphql_message_for_log(message)));
		close_connection_with_error("Next message without payload");
		return;
	}
	// A copy: the callback may end its own subscription.
	if (const graphql_next_callback next = it->second.next_callback)
		next(*payload);
}

void qarn_graphql_connection_ws::impl::on_complete(const nlohmann::json &message)
{
	const std::optional<int32_t> id = subscription_id_or_close(message, "Complete");
	if (!id)
		return;
	if (!subscriptions.contains(*id)) {
		count_late_end(*id, unknown_ids);
		return;
	}
	complete_subscription(*id, {});
}

void qarn_graphql_connection_ws::impl::on_error(const nlohmann::json &message)
{
	const std::optional<int32_t> id = subscription_id_or_close(message, "Error");
	if (!id)
		return;
	if (!subscriptions.contains(*id)) {
		count_late_end(*id, unknown_errors);
		return;
	}
	QARN_LOG(LOG_GRAPHQL, log_severity::WARN).append_string(fmt::sprintf("Error: %s", graphql_message_for_log(message)));
	static const nlohmann::json none;
	const auto payload = message.find("payload");
	complete_subscription(*id, graphql_errors_to_ret(payload != message.end() ? *payload : none, QARN_FFL));
}

} // namespace qarn
