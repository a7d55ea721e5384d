#pragma once

// Module "pusher_client": the one websocket to the back end's push service.
// It opens the connection (its own upgrade request, frames through the
// websocket client), keeps it alive with heartbeats, waits for the Welcome,
// backs off and obeys the circuit breaker after failures, and carries the
// requests of the protocol layer (pusher.h) with their acknowledgements.
// Threads: everything on the application loop (socket completions, timers,
// posted steps, events); no locks but the atomic wait_connect_until.

#include "qarn/pusher_client/pusher_client_interface.h"
#include "qarn/pusher_client/pusher_handlers.h"
#include "qarn/pusher_client/pusher_subscription.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/util/metrics.h"
#include "qarn/http/url.h"
#include "qarn/util/jwt.h"
#include "qarn/util/random.h"
#include "qarn/websocket/peer_frame_count.h"
#include "qarn/websocket/peer_message_rate.h"
#include "qarn/websocket/websocket_interface.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace qarn {

class qarn_auth_interface;
class qarn_circuit_breaker_interface;
class qarn_deadline_timer;
class qarn_error_set_interface;
class qarn_select;
class qarn_session_interface;
class qarn_task_manager_interface;
class qarn_websocket_wslay;

// The modules the client calls, found once at start-up.
struct pusher_peers {
	qarn_application *app = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_auth_interface *auth = nullptr;
	qarn_task_manager_interface *task_manager = nullptr;
	qarn_error_set_interface *error_set = nullptr;
	qarn_circuit_breaker_interface *circuit_breaker = nullptr;
	// Null without the metric collector: nothing is counted.
	qarn_metrics *metrics = nullptr;
};

class qarn_pusher_client final : public qarn_pusher_client_interface {
public:
	static constexpr const char *SUBSCRIPTIONS_TASK = "websockets::update_subscriptions";
	// The box's own requests waiting to go out: at a Welcome one Subscribe a
	// URI, and a zone of a thousand collections and a thousand schedules has
	// over 2,000 (those past MAX_PENDING_SUBSCRIPTIONS wait in the table);
	// the relay's replies go a few at a time (relay_gate).
	static constexpr size_t MAX_PENDING = 4096;
	// Sending pauses while more than this many wait for their acknowledgement.
	static constexpr size_t MAX_WAITING = 256;
	static constexpr duration_ns REQUEST_EXPIRY = 300 * NS_PER_SEC;
	static constexpr duration_ns CONNECT_LIMIT = 60 * NS_PER_SEC;
	static constexpr duration_ns FIRST_RETRY_DELAY = 10 * NS_PER_SEC;
	static constexpr duration_ns MAX_RETRY_BASE = 240 * NS_PER_SEC;
	static constexpr duration_ns FIRST_WELCOME_TIMEOUT = 40 * NS_PER_SEC;
	// The wait for a Welcome doubles after each connection that had none,
	// up to this.
	static constexpr duration_ns MAX_WELCOME_TIMEOUT = 640 * NS_PER_SEC;
	static constexpr duration_ns DEFAULT_HEARTBEAT = 60 * NS_PER_SEC;
	// A Welcome's shorter heartbeat gives way to the built-in one: it would
	// have heartbeats sent back to back.
	static constexpr duration_ns MIN_HEARTBEAT = 5 * NS_PER_SEC;
	static constexpr duration_ns DEFAULT_SESSION_TIMEOUT = 5 * NS_PER_SEC;
	// With the breaker open, the next attempt is tried after this.
	static constexpr duration_ns BREAKER_RETRY = 60 * NS_PER_SEC;
	static constexpr duration_ns FORCE_POLL_QUIET = 30 * NS_PER_SEC;
	// A connection that fails within this of its Welcome was no good one:
	// the back-off goes on growing from where the last such failure left it.
	static constexpr duration_ns SHORT_CONNECTION = 60 * NS_PER_SEC;
	// After a connection that lasted this long the back-off of earlier
	// failures is forgotten.
	static constexpr duration_ns HEALTHY_CONNECTION = 600 * NS_PER_SEC;
	// What the service may send unasked, whatever the kind; its answers to
	// the connection's own requests (an Ack or Error of a waiting request,
	// the Heartbeat that answers the client's, the Welcome) are not
	// counted, so a box with a thousand subscriptions costs it nothing.
	// Unasked at most: a web request relayed a second for each page open
	// through the relay (a page polls once a second), the service's own
	// heartbeat every 5 s at the shortest a Welcome may set, a handful of
	// changes and pings a minute, and at once a page's views together or a
	// change on every subscribed channel (which the connection adds to the
	// burst, one a subscription). Four a second and 300 at once leave three
	// pages polling side by side with margin; a flood of them ends at 300
	// beyond the subscriptions.
	static constexpr peer_message_budget MESSAGE_BUDGET{300, NS_PER_SEC / 4};
	// A record or change channel's own share beside the budget: its first
	// message an interval is not counted, so a change on every collection
	// of the zone once a minute (a back office's bulk edit, and the next
	// one a minute later) costs the budget nothing however many collections
	// the zone has, while a channel that sends more spends the budget like
	// any other message and a flood on it still ends the connection.
	static constexpr duration_ns CHANNEL_SHARE_INTERVAL = 60 * NS_PER_SEC;
	// The Subscribes and Unsubscribes fill the queue of requests to send no
	// further than this: the rest wait in the subscription table and go as
	// room frees, and the queue keeps room for the box's other requests.
	static constexpr size_t MAX_PENDING_SUBSCRIPTIONS = MAX_PENDING / 2;
	// The fixed Origin of the upgrade request.
	static constexpr const char *ORIGIN = "https://player.vantrel.invalid";

	qarn_pusher_client();
	~qarn_pusher_client() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_shutdown(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	json_ptr get_json() override;

	void set_user_agent(std::string user_agent) override { user_agent_ = std::move(user_agent); }
	[[nodiscard]] ret_t send_message(json_ptr &message, push_completion &callback) override;
	bool has_welcome() const override { return welcome_received; }
	// A message to uri waits in the queue, not yet sent.
	bool is_queued(const std::string &uri) const;
	// The requests in the queue, not yet sent.
	size_t pending_count() const noexcept { return pending_requests_.size(); }
	bool is_enabled() const override { return enabled; }
	void reconnect(qarn_ffl ffl) override;

	// The state of the connection as the status view names it.
	qarn_websocket_state get_state() const;
	const pusher_peers &peers() const noexcept { return peers_; }
	qarn_pusher_handlers &get_handlers() noexcept { return handlers_; }
	// The access token as the connection uses it: invalid when none is held.
	qarn_jwt_token current_token() const;
	// Counts one of the push channel's metrics when the collector is there.
	using metric_pick = prometheus::Counter &(*)(qarn_metric_families &);
	void count(metric_pick pick) const;

	// Protocol state, written by the protocol layer (pusher.h) and the
	// subscriptions; read by the status view.
	bool enabled = false;
	bool welcome_received = false;
	// The current connection has had its Welcome: a later one is a stray.
	bool connection_welcomed = false;
	std::string session_id;
	duration_ns heartbeat_interval = DEFAULT_HEARTBEAT;
	duration_ns session_timeout = DEFAULT_SESSION_TIMEOUT;
	duration_ns loop_timeout = 0;
	time_point_ns last_server_heartbeat = 0;
	// When the current connection's Welcome came; zero before it.
	time_point_ns welcome_at = 0;
	duration_ns retry_delay = FIRST_RETRY_DELAY;
	duration_ns welcome_timeout = FIRST_WELCOME_TIMEOUT;
	// Sent requests awaiting their acknowledgement, by id.
	std::map<std::string, push_request_ptr> waiting_requests;
	// The service's Acks and Errors that no waiting request takes, counted
	// over the connection (a flood of them ends it), recorded at its end.
	peer_frame_count unmatched_acks{{"Ack", "Acks of no waiting request", log_severity::WARN, LOG_PUSHER}};
	peer_frame_count unmatched_errors{{"Error", "Errors of no waiting request", log_severity::WARN, LOG_PUSHER}};
	// Pushed Messages of no subscription (a channel just unsubscribed may
	// still deliver one or two), and the service's Heartbeats that answer
	// none of the client's: each takes the loop's core, so a flood of
	// either ends the connection. With the shortest heartbeat a Welcome may
	// set, the service's own make 12 a minute, well within the bound.
	peer_frame_count unmatched_messages{{"Message", "Messages of no subscription", log_severity::WARN, LOG_PUSHER}};
	peer_frame_count heartbeats{{"Heartbeat", "heartbeats", log_severity::DEBUG, LOG_PUSHER}};
	// Every message of the service that answers none of the connection's
	// requests, against MESSAGE_BUDGET.
	peer_message_rate unasked_messages{MESSAGE_BUDGET, LOG_PUSHER};
	// The client's last heartbeat has had no Heartbeat back yet: the next
	// one the service sends answers it.
	bool heartbeat_owed = false;
	// Welcomes after the connection's first: each would subscribe, pong and
	// poll again, so they run nothing.
	peer_frame_count stray_welcomes{{"Welcome", "repeated Welcomes", log_severity::WARN, LOG_PUSHER}};
	// The URIs authorized again on this connection after an
	// AuthorizationError: a second refusal of one ends the connection, or a
	// service that refuses every request keeps the cycle going without end.
	std::set<std::string> reauthorized_uris;
	std::map<std::string, qarn_pusher_subscription> subscriptions;
	// The URIs whose Subscribe or Unsubscribe waits for room, oldest first
	// (pusher_subscription.h); one whose flag is down was sent meanwhile.
	std::deque<std::string> awaiting_room;
	// The loop of the session, attached while it is loaded.
	qarn_select *loop = nullptr;

	// Expires waiting requests created at or before cutoff with status.
	void clear_older_requests(time_point_ns cutoff, const char *status);
	// Posts a step to the loop (nothing before the session is loaded).
	void post_pump(qarn_ffl ffl);

private:
	void read_settings();
	void read_endpoint();
	void pump();
	void connect();
	void disconnect(ret_t failure);
	void wait_connect_retry_duration(const std::string &reason, bool reset);
	void arm_connect_timer(time_point_ns at);
	void report_failure(const ret_t &failure);
	std::string upgrade_request(const std::string &key);
	// The transport's callbacks.
	void on_open();
	void on_message(const std::string &text);
	void on_closed(const ret_t &reason);
	// CONNECTED: the queue handed on, then the heartbeat and Welcome checks.
	void connected_step();
	[[nodiscard]] ret_t send_requests();
	void supervise();
	void on_heartbeat_timer(const ret_t &result);
	[[nodiscard]] ret_t handle_config_changed(const qarn_event &event);
	[[nodiscard]] ret_t handle_token(qarn_application *app);
	[[nodiscard]] ret_t post_pong_job(qarn_application *app);
	void attach_loop(qarn_application *app);

	pusher_peers peers_;
	qarn_pusher_handlers handlers_;
	qarn_task_def update_subscriptions_task_;
	http::url endpoint_;
	std::string user_agent_;
	bool reconnect_requested_ = false;
	// Told once a connection: each Ack lets one more request out, so a box
	// with many subscriptions is at the bound over and over at a Welcome.
	bool capping_told_ = false;
	uint32_t request_counter_ = 0;
	std::deque<push_request_ptr> pending_requests_;
	ret_code_t last_error_code_ = T_OK;
	time_point_ns last_connect_attempt_ = 0;
	time_point_ns connected_at_ = 0;
	time_point_ns last_heartbeat_sent_ = 0;
	time_point_ns disconnected_at_ = 0;
	time_point_ns last_no_session_warning_ = 0;
	std::atomic<time_point_ns> wait_connect_until_{0};
	std::string wait_connect_reason_;
	qarn_jwt_token connected_token_;
	// The transport: one client for the module's life, one connection at a time.
	std::unique_ptr<qarn_websocket_wslay> websocket_;
	qarn_websocket_interface::connection_handle connection_;
	// The upgrade of the current connection succeeded.
	bool opened_ = false;
	// The back-off after the last connection that failed soon after its
	// Welcome or that a limit ended (its peer flooded it): the Welcome of
	// the next one does not restart it. Zero after a healthy connection.
	duration_ns kept_retry_delay_ = 0;
	std::shared_ptr<qarn_deadline_timer> heartbeat_timer_;
	std::shared_ptr<qarn_deadline_timer> connect_timer_;
	qarn_random random_;
};

extern const qarn_module_descriptor pusher_client_module_descriptor;

} // namespace qarn
