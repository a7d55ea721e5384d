#pragma once

// The client of the playback service's playback endpoint ("/api/playback")
// and owner of its live connection ("/api/playback/ws"): reports of session
// changes, volume, order, positions, client info and playback events; the
// query Me; play-from and the remote queue; and the six live updates. Every
// operation carries the caller's playback token (never the device's access
// token) and ends later in exactly one of its two functions; the client
// makes no retries and keeps nothing between operations but the live
// connection. The playback plan module makes one and hands it to the
// scrobbler for its event reports, so one client serves both.
// Threads: application loop only, asserted by the loop's own objects; no
// locks.

#include "qarn/graphql/graphql_client.h"
#include "qarn/playback_api/client_info.h"
#include "qarn/playback_api/playback_client_connection.h"
#include "qarn/playback_api/playback_reply.h"
#include "qarn/playback_messages/playback_replies.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarn {

class qarn_application;
class qarn_playback_event_container;

class qarn_playback_client : public qarn_graphql_client {
public:
	// The final position report may take this long, also during shutdown.
	static constexpr duration_ns FINAL_POSITION_TIMEOUT = 3 * NS_PER_SEC;

	qarn_playback_client(qarn_application &app, qarn_graphql_client_context context);
	~qarn_playback_client() override;

	// Opens a new live connection with the token in its connection_init
	// payload; it replaces (and then ends) the one before. on_connected
	// hears of each acknowledgement, on_closed once of the end.
	virtual void connect(std::function<void()> on_connected, std::function<void(const ret_t &)> on_closed,
			     const std::string &token);
	// Ends and drops the live connection.
	virtual void disconnect();
	// Ends the live connection but keeps it (state 0 from then on).
	virtual void close();
	// 0 none or ended, 1 connecting, 2 acknowledged.
	virtual int32_t get_connection_state() const;

	virtual void report_session_change(const std::string &reply_to, playback_on_done on_success,
					   playback_on_error on_error, qarn_jwt_token token, const qarn_ffl &ffl);
	virtual void query_me(const std::optional<std::string> &reply_to,
			      playback_on_reply<qarn_playback_client_response> on_success, playback_on_error on_error,
			      qarn_jwt_token token, const qarn_ffl &ffl);
	virtual void report_playback_position(time_point_ns time, duration_ns from, duration_ns to,
					      const std::optional<std::string> &reply_to, playback_on_done on_success,
					      playback_on_error on_error, qarn_jwt_token token, const qarn_ffl &ffl);
	// The final position, sent with a short time-out even during shutdown.
	virtual void report_playback_position(time_point_ns time, duration_ns position, playback_on_done on_success,
					      playback_on_error on_error, qarn_jwt_token token, const qarn_ffl &ffl);
	virtual void report_volume(int32_t volume_percent, const std::optional<std::string> &reply_to,
				   playback_on_done on_success, playback_on_error on_error, qarn_jwt_token token,
				   const qarn_ffl &ffl);
	virtual void report_playback_order(qarn_playback_order order, playback_on_done on_success,
					   playback_on_error on_error, qarn_jwt_token token, const qarn_ffl &ffl);
	// With a playback id, each event carries it as "playbackId".
	virtual void report_playback_events(const std::optional<std::string> &playback_id,
					    const qarn_playback_event_container &events, bool has_next,
					    playback_on_reply<report_playback_response> on_success,
					    playback_on_error on_error, qarn_jwt_token token, const qarn_ffl &ffl);
	virtual void play_from(const qarn_playback_source_input &source, bool immediate,
			       playback_on_reply<play_from_response> on_success, playback_on_error on_error,
			       qarn_jwt_token token, const qarn_ffl &ffl);
	virtual void prepare_to_play_from(const qarn_playback_source_input &source, playback_on_done on_success,
					  playback_on_error on_error, qarn_jwt_token token, const qarn_ffl &ffl);
	virtual void report_client_info(const qarn_client_info &info, playback_on_done on_success,
					playback_on_error on_error, qarn_jwt_token token, const qarn_ffl &ffl);
	virtual void add_to_queue(const std::vector<std::string> &playable_ids, bool immediate,
				  playback_on_reply<play_from_response> on_success, playback_on_error on_error,
				  qarn_jwt_token token, const qarn_ffl &ffl);
	virtual void set_queue(const std::vector<std::string> &playable_ids, bool immediate,
			       playback_on_reply<play_from_response> on_success, playback_on_error on_error,
			       qarn_jwt_token token, const qarn_ffl &ffl);
	virtual void clear_queue(playback_on_reply<clear_queue_response> on_success, playback_on_error on_error,
				 qarn_jwt_token token, const qarn_ffl &ffl);

	// Without a live connection: the empty handle, and neither function is
	// ever called.
	virtual qarn_graphql_subscription
	subscribe_to_session_change_updates(playback_on_update<session_updated_response> on_update,
					    graphql_error_callback on_error);
	virtual qarn_graphql_subscription subscribe_to_playback_plan(playback_on_update<playback_plan_response> on_update,
								     graphql_error_callback on_error);
	virtual qarn_graphql_subscription subscribe_to_paused_updates(playback_on_update<paused_update_response> on_update,
								      graphql_error_callback on_error);
	virtual qarn_graphql_subscription subscribe_to_volume_updates(playback_on_update<volume_update_response> on_update,
								      graphql_error_callback on_error);
	virtual qarn_graphql_subscription
	subscribe_to_transition_updates(playback_on_update<transition_update_response> on_update,
					graphql_error_callback on_error);
	virtual qarn_graphql_subscription
	subscribe_to_playback_position_updates(playback_on_update<playback_position_update_response> on_update,
					       graphql_error_callback on_error);

	// {"vesk_connection": null} or {"vesk_connection": {"vesk_connection": ...}}.
	nlohmann::json status_json() const;

protected:
	request_ptr create_request() override;

private:
	void send(const std::string &document, const char *operation_name, nlohmann::json variables,
		  qarn_graphql_operation_options options, graphql_on_data on_data, playback_on_error on_error,
		  const qarn_ffl &ffl);
	void report_position(time_point_ns time, duration_ns from, duration_ns to, std::optional<std::string> reply_to,
			     bool final, playback_on_done on_success, playback_on_error on_error, qarn_jwt_token token,
			     const qarn_ffl &ffl);
	void queue_operation(const std::string &document, const char *operation_name, const char *field,
			     const char *operation, const std::vector<std::string> &playable_ids, bool immediate,
			     playback_on_reply<play_from_response> on_success, playback_on_error on_error,
			     qarn_jwt_token token, const qarn_ffl &ffl);

	qarn_application &app_;
	std::unique_ptr<qarn_playback_client_connection> connection_;
};

void to_json(nlohmann::json &out, const qarn_playback_client &client);

} // namespace qarn
