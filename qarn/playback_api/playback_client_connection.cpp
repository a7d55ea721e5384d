#include "qarn/playback_api/playback_client_connection.h"

#include "qarn/graphql/json_field.h"
#include "qarn/log/log_tags.h"
#include "qarn/playback_api/peer_refusal_count.h"
#include "qarn/playback_api/playback_documents.h"
#include "util/thread_role.h"

#include <memory>
#include <string>

namespace qarn {

template <typename Event>
qarn_graphql_subscription qarn_playback_client_connection::subscribe(const std::string &document, const char *field,
								      const char *label,
								      playback_on_update<Event> on_update,
								      graphql_error_callback on_error) const
{
	QARN_ASSERT_APPLICATION_THREAD();
	// The count lives as long as the subscription's handler: what it holds
	// is told when the subscription ends.
	auto unreadable = std::make_shared<peer_refusal_count>(std::string("Unreadable ") + label + "s", LOG_GRAPHQL);
	auto on_payload = [field, label, unreadable, on_update = std::move(on_update)](const nlohmann::json &payload) {
		json_field<Event> event = get_json_field<Event>(payload, QARN_FFL_TAG(label), {"data", field});
		if (!event) {
			if (unreadable->add(steady_now()))
				event.error().log(LOG_GRAPHQL);
			return;
		}
		on_update(std::move(event).value());
	};
	return connection_->subscribe(document, {}, std::move(on_payload), std::move(on_error));
}

qarn_graphql_subscription
qarn_playback_client_connection::subscribe_to_session_change_updates(playback_on_update<session_updated_response> on_update,
								      graphql_error_callback on_error) const
{
	return subscribe(playback_documents::get().session_change_updates, "sessionChangeUpdates",
			 "session change update", std::move(on_update), std::move(on_error));
}

qarn_graphql_subscription
qarn_playback_client_connection::subscribe_to_playback_plan(playback_on_update<playback_plan_response> on_update,
							    graphql_error_callback on_error) const
{
	return subscribe(playback_documents::get().playback_plan_updates, "playbackPlanUpdates", "playback plan update",
			 std::move(on_update), std::move(on_error));
}

qarn_graphql_subscription
qarn_playback_client_connection::subscribe_to_paused_updates(playback_on_update<paused_update_response> on_update,
							     graphql_error_callback on_error) const
{
	return subscribe(playback_documents::get().paused_updates, "pausedUpdates", "paused update",
			 std::move(on_update), std::move(on_error));
}

qarn_graphql_subscription
qarn_playback_client_connection::subscribe_to_volume_updates(playback_on_update<volume_update_response> on_update,
							     graphql_error_callback on_error) const
{
	return subscribe(playback_documents::get().volume_updates, "volumeUpdates", "volume update",
			 std::move(on_update), std::move(on_error));
}

qarn_graphql_subscription
qarn_playback_client_connection::subscribe_to_transition_updates(playback_on_update<transition_update_response> on_update,
								 graphql_error_callback on_error) const
{
	return subscribe(playback_documents::get().transition_updates, "transitionUpdates", "transition update",
			 std::move(on_update), std::move(on_error));
}

qarn_graphql_subscription qarn_playback_client_connection::subscribe_to_playback_position_updates(
	playback_on_update<playback_position_update_response> on_update, graphql_error_callback on_error) const
{
	return subscribe(playback_documents::get().playback_position_updates, "playbackPositionUpdates",
			 "playback position update", std::move(on_update), std::move(on_error));
}

nlohmann::json qarn_playback_client_connection::status_json() const
{
	return {{"vesk_connection", connection_ ? connection_->status_json() : nlohmann::json(nullptr)}};
}

} // namespace qarn
