#pragma once

// The playback client's live connection: one GraphQL-over-websocket
// connection to "/api/playback/ws", owned for its whole life, and the
// service's six live updates on it. Each update reaches its function as its
// message; one that does not read is dropped and the subscription goes on:
// the first of a minute is logged with its text, the rest of that minute of
// the same subscription counted in one record.
// Threads: application loop only, like the connection; no locks.

#include "qarn/graphql_ws/graphql_connection.h"
#include "qarn/playback_messages/playback_replies.h"

#include <functional>
#include <memory>

namespace qarn {

template <typename Event>
using playback_on_update = std::function<void(Event)>;

class qarn_playback_client_connection {
public:
	explicit qarn_playback_client_connection(std::unique_ptr<qarn_graphql_connection> connection)
		: connection_(std::move(connection))
	{
	}

	qarn_graphql_connection *connection() const noexcept { return connection_.get(); }

	// Each: the empty handle, after on_error, when the connection is not
	// acknowledged yet.
	qarn_graphql_subscription subscribe_to_session_change_updates(playback_on_update<session_updated_response> on_update,
								     graphql_error_callback on_error) const;
	qarn_graphql_subscription subscribe_to_playback_plan(playback_on_update<playback_plan_response> on_update,
							     graphql_error_callback on_error) const;
	qarn_graphql_subscription subscribe_to_paused_updates(playback_on_update<paused_update_response> on_update,
							      graphql_error_callback on_error) const;
	qarn_graphql_subscription subscribe_to_volume_updates(playback_on_update<volume_update_response> on_update,
							      graphql_error_callback on_error) const;
	qarn_graphql_subscription subscribe_to_transition_updates(playback_on_update<transition_update_response> on_update,
								  graphql_error_callback on_error) const;
	qarn_graphql_subscription
	subscribe_to_playback_position_updates(playback_on_update<playback_position_update_response> on_update,
					       graphql_error_callback on_error) const;

	// {"vesk_connection": the connection's status}.
	nlohmann::json status_json() const;

private:
	template <typename Event>
	qarn_graphql_subscription subscribe(const std::string &document, const char *field, const char *label,
					    playback_on_update<Event> on_update, graphql_error_callback on_error) const;

	std::unique_ptr<qarn_graphql_connection> connection_;
};

} // namespace qarn
