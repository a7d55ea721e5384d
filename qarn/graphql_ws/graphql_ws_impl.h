#pragma once

// The state of one qarn_graphql_connection_ws, shared by its two sources:
// the connection's own course (graphql_transport_ws.cpp) and the messages it
// receives (graphql_ws_receive.cpp).
// Threads: the websocket's loop only; no locks.

#include "qarn/graphql_ws/graphql_transport_ws.h"
#include "qarn/websocket/cancellation_token.h"
#include "qarn/websocket/peer_frame_count.h"
#include "qarn/websocket/peer_message_rate.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace qarn {

struct qarn_graphql_connection_ws::impl {
	struct subscription_entry {
		graphql_next_callback next_callback;
		// One-shot; may be empty.
		graphql_error_callback error_callback;
		std::shared_ptr<std::atomic<bool>> active;
	};

	http::url url;
	std::function<void()> on_connected;
	// One-shot.
	std::function<void(const ret_t &)> on_closed;
	std::map<std::string, std::string> connection_init_payload;
	bool connected = false;
	// A protocol error has asked the websocket to close: what still comes
	// in is not read.
	bool closing = false;
	int32_t next_subscription_id = 1;
	std::map<int32_t, subscription_entry> subscriptions;
	std::unique_ptr<qarn_websocket_interface> websocket;
	// Held while the websocket should stay connected; its release
	// disconnects at once.
	qarn_websocket_interface::connection_handle connection_token;
	std::shared_ptr<qarn_cancellation_token_source> cancellation_token_source;
	// Messages that call for nothing of their own: counted, not logged one
	// by one, and past the bound the end of the connection.
	peer_frame_count pings{{"Ping message", "ping messages", log_severity::DEBUG, LOG_GRAPHQL}};
	// This side sends no ping messages: every pong is unasked.
	peer_frame_count pongs{{"Pong message", "unasked pong messages", log_severity::DEBUG, LOG_GRAPHQL}};
	// The first acknowledges the connection; a later one repeats it.
	peer_frame_count repeated_acks{
		{"Connection ack", "repeated connection_ack messages", log_severity::INFO, LOG_GRAPHQL}};
	peer_frame_count unknown_ids{{"Unknown subscription", "next and complete messages of no subscription",
				      log_severity::INFO, LOG_GRAPHQL}};
	peer_frame_count unknown_errors{
		{"Error message", "error messages of no subscription", log_severity::WARN, LOG_GRAPHQL}};
	// Every message that answers none of this side's, against MESSAGE_BUDGET.
	peer_message_rate unasked{MESSAGE_BUDGET, LOG_GRAPHQL};
	// The newest subscriptions this side ended: the server may have ended
	// one itself before it heard, and that end is no stray.
	static constexpr size_t ENDED_HERE_KEPT = 16;
	std::set<int32_t> ended_here;

	// Connection course.
	void on_open();
	void on_close(const ret_t &result);
	[[nodiscard]] ret_t send_message(const nlohmann::json &message);
	qarn_graphql_subscription subscribe(const std::string &query, const graphql_variables &variables,
					    graphql_next_callback next, graphql_error_callback error);
	void unsubscribe(int32_t id);
	void complete_subscription(int32_t id, const ret_t &result);
	// Releases the connection token: on_close runs before it returns when
	// the websocket had not ended yet.
	void release_connection();

	// Received messages.
	void on_message(const std::string &text);
	void close_connection_with_error(const std::string &reason);
	// Ends the connection with the protocol's close code 4400 and reason;
	// on_close hears result.
	void close_connection(const std::string &reason, ret_t result);
	// One more message of kind, sent unasked; a flood ends the connection.
	void count(peer_frame_count &kind);
	// One more message the peer sent on its own; false once it has ended
	// the connection.
	bool count_unasked();
	// The end of a subscription that is no longer in the table: counted,
	// unless it answers this side's own end.
	void count_late_end(int32_t id, peer_frame_count &kind);
	void record_counts();
	// The message's subscription id; none, after one record, when it has
	// none that reads: the connection ends.
	std::optional<int32_t> subscription_id_or_close(const nlohmann::json &message, const char *kind);
	void on_connection_ack(const nlohmann::json &message);
	void on_ping(const nlohmann::json &message);
	void on_pong(const nlohmann::json &message);
	void on_next(const nlohmann::json &message);
	void on_complete(const nlohmann::json &message);
	void on_error(const nlohmann::json &message);
};

} // namespace qarn
