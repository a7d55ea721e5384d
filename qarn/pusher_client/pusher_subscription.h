#pragma once

// The per-URI subscriptions of the push channel: what the callers want
// (goal), where each stands with the service (state), and the handler its
// pushed payloads go to. The table lives in the client; these functions
// drive it. Threads: application loop only.

#include "qarn/log/log_tags.h"
#include "util/clock.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <functional>
#include <optional>
#include <string>

struct json_object;

namespace qarn {

class qarn_pusher_client;

enum qarn_subscription_state_t : int {
	STATE_SUB_UNKNOWN = 0,
	STATE_SUB_PENDING = 1,
	STATE_SUB_SUBSCRIBED = 2,
	STATE_SUB_UNSUBSCRIBE_PENDING = 3,
	STATE_SUB_UNSUBSCRIBED = 4,
	STATE_SUB_ERROR = 5,
};

enum qarn_subscription_goal_t : int {
	GOAL_UNSUBSCRIBED = 1,
	GOAL_SUBSCRIBED = 2,
};

// "pending", "subscribed", ...; "unknown" for a value without a name.
const char *subscription_state_name(int state) noexcept;
const char *subscription_goal_name(int goal) noexcept;

// Receives the channel URI and the pushed "Data" (borrowed, may be null).
using push_handler = std::function<ret_t(const std::string &uri, json_object *data)>;

// What a channel pushes: a request, each its own; a record (the same one
// twice changes nothing, so a repeat of the last is not handed on); or a
// change of what the player fetches again (a collection's, a schedule's),
// where a repeat is news. Of a record or a change the latest says all.
enum class push_payload { REQUEST, RECORD, CHANGE };

// The refused (or repeated) messages of one channel, told one record an
// interval: the first in full, the rest as a count when the next interval
// begins or the connection ends. A service that sends one refused message
// without end would otherwise write a record for each.
class push_refusals {
public:
	static constexpr duration_ns RECORD_INTERVAL = 60 * NS_PER_SEC;

	push_refusals(const char *what, log_severity severity) noexcept : what_(what), severity_(severity) {}

	void add(const std::string &uri, const ret_t &refusal, time_point_ns now);
	// The untold count, if any, in one record.
	void record(const std::string &uri, time_point_ns now);

private:
	const char *what_;
	log_severity severity_;
	size_t untold_ = 0;
	time_point_ns since_ = 0;
	bool told_ = false;
};

struct qarn_pusher_subscription {
	std::string uri;
	push_handler handler;
	bool acked = false;
	qarn_subscription_state_t state = STATE_SUB_UNSUBSCRIBED;
	qarn_subscription_goal_t goal = GOAL_SUBSCRIBED;
	time_point_ns state_changed_at = 0;
	int message_count = 0;
	time_point_ns last_message_timestamp = 0;
	push_payload payload = push_payload::REQUEST;
	// The text of the last record handed on over this connection.
	std::string last_record;
	push_refusals refusals{"refused", log_severity::WARN};
	// Harmless, yet each would be a record.
	push_refusals repeats{"repeating the last record", log_severity::INFO};
	// A record or change channel's own share of the connection's budget:
	// one message an interval, counted here and not against the budget.
	// The moment the share is whole again (steady time).
	time_point_ns share_due = 0;
	// A record or change received and not yet handed on; a later one takes
	// its place, so its handler runs once for all that came meanwhile.
	std::optional<json_ptr> waiting_change;
	// Its Subscribe or Unsubscribe waits for room in the queue of requests
	// to send (queued in the client's awaiting_room).
	bool awaiting_room = false;
};

// Wants the URI subscribed; an existing subscription keeps its handler.
[[nodiscard]] ret_t ws_subscribe(qarn_pusher_client &client, const std::string &uri, push_handler handler,
				 push_payload payload = push_payload::REQUEST);
void ws_unsubscribe(qarn_pusher_client &client, const std::string &uri);
void ws_unsubscribe_all(qarn_pusher_client &client);
// A new connection: the service knows none of them.
void ws_mark_subscriptions_dead(qarn_pusher_client &client);
// The connection ended: the untold refusals in their records.
void ws_record_refusals(qarn_pusher_client &client, time_point_ns now);
// Sends what moves each subscription to its goal and drops the unwanted.
[[nodiscard]] ret_t ws_subscriptions_commit(qarn_pusher_client &client);
[[nodiscard]] ret_t update_subscription_state(qarn_pusher_client &client, qarn_pusher_subscription &sub);
// A "Message" on a record or change channel whose share is whole takes the
// share at now: true, and the connection's budget does not count it.
[[nodiscard]] bool ws_take_channel_share(qarn_pusher_client &client, json_object *message, time_point_ns now);
// Sends the Subscribes and Unsubscribes that waited for room, oldest first,
// as far as the queue of requests to send has room for them.
void ws_send_awaiting_room(qarn_pusher_client &client);
// A received "Message": its handler runs as a job on the loop with its own
// copy of the data, unless it repeats the channel's last record; on a
// record or change channel one whose job still waits takes the waiting
// one's place. A refusal of the handler is told through the channel's
// refusals.
[[nodiscard]] ret_t handle_subscriber_message(qarn_pusher_client &client, json_object *message);

} // namespace qarn
