#include "qarn/playback_api/playback_client.h"

#include "qarn/app.h"
#include "qarn/graphql_ws/graphql_transport_ws.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/playback_api/playback_documents.h"
#include "qarn/playback_api/playback_endpoint.h"
#include "qarn/playback_event/playback_event_container.h"
#include "qarn/playback_messages/wire_values.h"
#include "qarn/websocket/websocket_wslay.h"
#include "util/thread_role.h"

#include <utility>

namespace qarn {

qarn_playback_client::qarn_playback_client(qarn_application &app, qarn_graphql_client_context context)
	: qarn_graphql_client(context), app_(app)
{
}

qarn_playback_client::~qarn_playback_client() = default;

request_ptr qarn_playback_client::create_request()
{
	if (context().session == nullptr)
		return nullptr;
	return make_playback_request(context().session->get_config());
}

void qarn_playback_client::connect(std::function<void()> on_connected, std::function<void(const ret_t &)> on_closed,
				   const std::string &token)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (context().session == nullptr) {
		if (on_closed)
			on_closed(QARN_RET(FAIL_UNINITIALIZED, "No configuration for the live connection"));
		return;
	}
	http::url url = playback_service_url(context().session->get_config(), PLAYBACK_WS_PATH);
	url.scheme = "wss";
	auto fresh = std::make_unique<qarn_playback_client_connection>(qarn_graphql_connection_ws::create(
		app_.get_loop(), std::make_unique<qarn_websocket_wslay>(app_, context().metrics), std::move(url), std::move(on_connected),
		std::move(on_closed), {{"Authorization", "Bearer " + token}}));
	// The new connection is in place before the old one ends, so whatever
	// the old one's end calls finds the new one.
	connection_.swap(fresh);
	fresh.reset();
}

void qarn_playback_client::disconnect()
{
	QARN_ASSERT_APPLICATION_THREAD();
	std::unique_ptr<qarn_playback_client_connection> ending = std::move(connection_);
}

void qarn_playback_client::close()
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (connection_ && connection_->connection() != nullptr)
		connection_->connection()->close();
}

int32_t qarn_playback_client::get_connection_state() const
{
	const qarn_graphql_connection *connection = connection_ ? connection_->connection() : nullptr;
	if (connection == nullptr)
		return 0;
	if (connection->is_connected())
		return 2;
	return connection->is_connecting() ? 1 : 0;
}

nlohmann::json qarn_playback_client::status_json() const
{
	return {{"vesk_connection", connection_ ? connection_->status_json() : nlohmann::json(nullptr)}};
}

void to_json(nlohmann::json &out, const qarn_playback_client &client)
{
	out = client.status_json();
}

void qarn_playback_client::send(const std::string &document, const char *operation_name, nlohmann::json variables,
				qarn_graphql_operation_options options, graphql_on_data on_data,
				playback_on_error on_error, const qarn_ffl &ffl)
{
	QARN_ASSERT_APPLICATION_THREAD();
	perform_graphql_operation(nullptr, document, operation_name, std::move(variables), options, std::move(on_data),
				  forward_failure(std::move(on_error)), ffl);
}

namespace {

qarn_graphql_operation_options with_token(qarn_jwt_token token)
{
	qarn_graphql_operation_options options;
	options.token = std::move(token);
	return options;
}

nlohmann::json text_or_null(const std::optional<std::string> &text)
{
	return wire::nullable(text);
}

} // namespace

void qarn_playback_client::report_session_change(const std::string &reply_to, playback_on_done on_success,
						 playback_on_error on_error, qarn_jwt_token token, const qarn_ffl &ffl)
{
	send(playback_documents::get().report_session_change, "ReportSessionChange", {{"replyTo", reply_to}},
	     with_token(std::move(token)), on_any_data(std::move(on_success)), std::move(on_error), ffl);
}

void qarn_playback_client::report_position(time_point_ns time, duration_ns from, duration_ns to,
					   std::optional<std::string> reply_to, bool final, playback_on_done on_success,
					   playback_on_error on_error, qarn_jwt_token token, const qarn_ffl &ffl)
{
	qarn_graphql_operation_options options = with_token(std::move(token));
	if (final) {
		options.timeout = FINAL_POSITION_TIMEOUT;
		options.allow_during_shutdown = true;
	}
	nlohmann::json variables = {{"time", wire::time_text(time)},
				    {"fromPositionMs", wire::to_milliseconds(from)},
				    {"toPositionMs", wire::to_milliseconds(to)},
				    {"replyTo", text_or_null(reply_to)}};
	send(playback_documents::get().report_playback_position, "ReportPlaybackPosition", std::move(variables),
	     std::move(options), on_any_data(std::move(on_success)), std::move(on_error), ffl);
}

void qarn_playback_client::report_playback_position(time_point_ns time, duration_ns from, duration_ns to,
						    const std::optional<std::string> &reply_to,
						    playback_on_done on_success, playback_on_error on_error,
						    qarn_jwt_token token, const qarn_ffl &ffl)
{
	report_position(time, from, to, reply_to, false, std::move(on_success), std::move(on_error), std::move(token),
			ffl);
}

void qarn_playback_client::report_playback_position(time_point_ns time, duration_ns position,
						    playback_on_done on_success, playback_on_error on_error,
						    qarn_jwt_token token, const qarn_ffl &ffl)
{
	report_position(time, position, position, std::nullopt, true, std::move(on_success), std::move(on_error),
			std::move(token), ffl);
}

void qarn_playback_client::report_volume(int32_t volume_percent, const std::optional<std::string> &reply_to,
					 playback_on_done on_success, playback_on_error on_error, qarn_jwt_token token,
					 const qarn_ffl &ffl)
{
	send(playback_documents::get().report_volume, "ReportVolume",
	     {{"volumePercent", volume_percent}, {"replyTo", text_or_null(reply_to)}}, with_token(std::move(token)),
	     on_any_data(std::move(on_success)), std::move(on_error), ffl);
}

void qarn_playback_client::report_playback_order(qarn_playback_order order, playback_on_done on_success,
						 playback_on_error on_error, qarn_jwt_token token, const qarn_ffl &ffl)
{
	send(playback_documents::get().report_playback_order, "ReportPlaybackOrder", {{"order", order}},
	     with_token(std::move(token)), on_any_data(std::move(on_success)), std::move(on_error), ffl);
}

void qarn_playback_client::report_client_info(const qarn_client_info &info, playback_on_done on_success,
					      playback_on_error on_error, qarn_jwt_token token, const qarn_ffl &ffl)
{
	send(playback_documents::get().report_client_info, "ReportClientInfo", {{"info", info}},
	     with_token(std::move(token)), on_any_data(std::move(on_success)), std::move(on_error), ffl);
}

void qarn_playback_client::report_playback_events(const std::optional<std::string> &playback_id,
						  const qarn_playback_event_container &events, bool has_next,
						  playback_on_reply<report_playback_response> on_success,
						  playback_on_error on_error, qarn_jwt_token token, const qarn_ffl &ffl)
{
	nlohmann::json list = events.to_json();
	if (playback_id)
		for (nlohmann::json &event : list)
			if (event.is_object())
				event["playbackId"] = *playback_id;
	nlohmann::json variables = {{"input", {{"events", std::move(list)}, {"hasNext", has_next}}}};
	send(playback_documents::get().report_playback, "ReportPlayback", std::move(variables),
	     with_token(std::move(token)),
	     read_reply<report_playback_response>("reportPlayback", "report_playback_events", std::move(on_success),
						  on_error, QARN_FFL_TAG("report_playback_events response")),
	     on_error, ffl);
}

void qarn_playback_client::query_me(const std::optional<std::string> &reply_to,
				    playback_on_reply<qarn_playback_client_response> on_success,
				    playback_on_error on_error, qarn_jwt_token token, const qarn_ffl &ffl)
{
	send(playback_documents::get().me, "Me", {{"replyTo", text_or_null(reply_to)}}, with_token(std::move(token)),
	     read_reply<qarn_playback_client_response>("me", "query_me", std::move(on_success), on_error,
						       QARN_FFL_TAG("query_me response")),
	     on_error, ffl);
}

void qarn_playback_client::play_from(const qarn_playback_source_input &source, bool immediate,
				     playback_on_reply<play_from_response> on_success, playback_on_error on_error,
				     qarn_jwt_token token, const qarn_ffl &ffl)
{
	send(playback_documents::get().play_from, "PlayFrom", {{"source", source}, {"immediate", immediate}},
	     with_token(std::move(token)),
	     read_reply<play_from_response>("playFrom", "play_from", std::move(on_success), on_error,
					    QARN_FFL_TAG("play_from response")),
	     on_error, ffl);
}

void qarn_playback_client::prepare_to_play_from(const qarn_playback_source_input &source,
						playback_on_done on_success, playback_on_error on_error,
						qarn_jwt_token token, const qarn_ffl &ffl)
{
	send(playback_documents::get().prepare_to_play_from, "PrepareToPlayFrom", {{"source", source}},
	     with_token(std::move(token)), on_any_data(std::move(on_success)), std::move(on_error), ffl);
}

void qarn_playback_client::queue_operation(const std::string &document, const char *operation_name,
					   const char *field, const char *operation,
					   const std::vector<std::string> &playable_ids, bool immediate,
					   playback_on_reply<play_from_response> on_success, playback_on_error on_error,
					   qarn_jwt_token token, const qarn_ffl &ffl)
{
	send(document, operation_name, {{"playableIds", playable_ids}, {"immediate", immediate}},
	     with_token(std::move(token)),
	     read_reply<play_from_response>(field, operation, std::move(on_success), on_error,
					    QARN_FFL_TAG("queue response")),
	     on_error, ffl);
}

void qarn_playback_client::add_to_queue(const std::vector<std::string> &playable_ids, bool immediate,
					playback_on_reply<play_from_response> on_success, playback_on_error on_error,
					qarn_jwt_token token, const qarn_ffl &ffl)
{
	queue_operation(playback_documents::get().add_to_queue, "AddToQueue", "addToQueue", "add_to_queue",
			playable_ids, immediate, std::move(on_success), std::move(on_error), std::move(token), ffl);
}

void qarn_playback_client::set_queue(const std::vector<std::string> &playable_ids, bool immediate,
				     playback_on_reply<play_from_response> on_success, playback_on_error on_error,
				     qarn_jwt_token token, const qarn_ffl &ffl)
{
	queue_operation(playback_documents::get().set_queue, "SetQueue", "setQueue", "set_queue", playable_ids,
			immediate, std::move(on_success), std::move(on_error), std::move(token), ffl);
}

void qarn_playback_client::clear_queue(playback_on_reply<clear_queue_response> on_success,
				       playback_on_error on_error, qarn_jwt_token token, const qarn_ffl &ffl)
{
	send(playback_documents::get().clear_queue, "ClearQueue", nullptr, with_token(std::move(token)),
	     read_reply<clear_queue_response>("clearQueue", "clear_queue", std::move(on_success), on_error,
					      QARN_FFL_TAG("clear_queue response")),
	     on_error, ffl);
}

qarn_graphql_subscription
qarn_playback_client::subscribe_to_session_change_updates(playback_on_update<session_updated_response> on_update,
							   graphql_error_callback on_error)
{
	if (!connection_)
		return {};
	return connection_->subscribe_to_session_change_updates(std::move(on_update), std::move(on_error));
}

qarn_graphql_subscription
qarn_playback_client::subscribe_to_playback_plan(playback_on_update<playback_plan_response> on_update,
						 graphql_error_callback on_error)
{
	if (!connection_)
		return {};
	return connection_->subscribe_to_playback_plan(std::move(on_update), std::move(on_error));
}

qarn_graphql_subscription
qarn_playback_client::subscribe_to_paused_updates(playback_on_update<paused_update_response> on_update,
						  graphql_error_callback on_error)
{
	if (!connection_)
		return {};
	return connection_->subscribe_to_paused_updates(std::move(on_update), std::move(on_error));
}

qarn_graphql_subscription
qarn_playback_client::subscribe_to_volume_updates(playback_on_update<volume_update_response> on_update,
						  graphql_error_callback on_error)
{
	if (!connection_)
		return {};
	return connection_->subscribe_to_volume_updates(std::move(on_update), std::move(on_error));
}

qarn_graphql_subscription
qarn_playback_client::subscribe_to_transition_updates(playback_on_update<transition_update_response> on_update,
						      graphql_error_callback on_error)
{
	if (!connection_)
		return {};
	return connection_->subscribe_to_transition_updates(std::move(on_update), std::move(on_error));
}

qarn_graphql_subscription qarn_playback_client::subscribe_to_playback_position_updates(
	playback_on_update<playback_position_update_response> on_update, graphql_error_callback on_error)
{
	if (!connection_)
		return {};
	return connection_->subscribe_to_playback_position_updates(std::move(on_update), std::move(on_error));
}

} // namespace qarn
