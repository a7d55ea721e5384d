#pragma once

// The client side of graphql-transport-ws: one websocket, authenticated by
// the connection_init payload, carrying any number of subscriptions by
// numeric id. Used once: it connects when made and, once closed, stays
// closed.
// Threads: everything on the websocket's loop, callbacks called from inside
// its own message handling; no locks. The owner may drop it from any of
// them: what is still running is freed on a later turn of the loop.

#include "qarn/graphql_ws/graphql_connection.h"
#include "qarn/http/url.h"
#include "qarn/websocket/peer_message_rate.h"
#include "qarn/websocket/websocket_interface.h"

#include <map>
#include <memory>
#include <string>

namespace qarn {

class qarn_select;

class qarn_graphql_connection_ws final : public qarn_graphql_connection {
public:
	// A ping every 30 s, the pong due within 15 s.
	static constexpr duration_ns PING_INTERVAL = 30 * NS_PER_SEC;
	static constexpr duration_ns PONG_TIMEOUT = 15 * NS_PER_SEC;
	// What the peer may send unasked, of messages of any kind; its answers
	// (the first connection_ack, the end of a subscription, the end of one
	// this side ended) are not counted. Right after the acknowledgement the
	// playback service replays the updates it queued while the box was
	// away, about a hundred at a reconnect, besides a result for each of
	// the six subscriptions, and sends a few a second while a technician
	// drags the volume slider: 300 at once leave the replay three times its
	// size, ten a second the slider twice its pace; a flood ends at 300.
	static constexpr peer_message_budget MESSAGE_BUDGET{300, NS_PER_SEC / 10};

	// Starts connecting the new websocket, which it owns from now on, with
	// the subprotocol "graphql-transport-ws". on_connected hears of the
	// first "connection_ack" (a later one is a stray), on_closed once of the
	// end. The payload carries the credentials: it goes only over a secure
	// websocket ("wss", "https").
	static std::unique_ptr<qarn_graphql_connection> create(qarn_select &loop,
							       std::unique_ptr<qarn_websocket_interface> websocket,
							       http::url url, std::function<void()> on_connected,
							       std::function<void(const ret_t &)> on_closed,
							       std::map<std::string, std::string> connection_init_payload);

	~qarn_graphql_connection_ws() override;

	bool is_connected() const override;
	bool is_connecting() const override;
	void close() override;
	void execute(const std::string &query, const graphql_variables &variables, graphql_next_callback data,
		     graphql_error_callback error) override;
	qarn_graphql_subscription subscribe(const std::string &query, const graphql_variables &variables,
					    graphql_next_callback next, graphql_error_callback error) override;
	nlohmann::json status_json() const override;

	struct impl;

private:
	qarn_graphql_connection_ws(qarn_select &loop, std::unique_ptr<impl> state);

	qarn_select &loop_;
	std::unique_ptr<impl> impl_;
};

} // namespace qarn
