#pragma once

// The per-URI subscriptions of the push channel: what the callers want
// (goal), where each stands with the service (state), and the handler its
// pushed payloads go to. The table lives in the client; these functions
// drive it. Threads: application loop only.

#include "util/clock.h"
#include "util/ret_value.h"

#include <functional>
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

struct qarn_pusher_subscription {
	std::string uri;
	push_handler handler;
	bool acked = false;
	qarn_subscription_state_t state = STATE_SUB_UNSUBSCRIBED;
	qarn_subscription_goal_t goal = GOAL_SUBSCRIBED;
	time_point_ns state_changed_at = 0;
	int message_count = 0;
	time_point_ns last_message_timestamp = 0;
};

// Wants the URI subscribed; an existing subscription keeps its handler.
[[nodiscard]] ret_t ws_subscribe(qarn_pusher_client &client, const std::string &uri, push_handler handler);
void ws_unsubscribe(qarn_pusher_client &client, const std::string &uri);
void ws_unsubscribe_all(qarn_pusher_client &client);
// A new connection: the service knows none of them.
void ws_mark_subscriptions_dead(qarn_pusher_client &client);
// Sends what moves each subscription to its goal and drops the unwanted.
[[nodiscard]] ret_t ws_subscriptions_commit(qarn_pusher_client &client);
[[nodiscard]] ret_t update_subscription_state(qarn_pusher_client &client, qarn_pusher_subscription &sub);
// A received "Message": its handler runs as a job on the loop with its own
// copy of the data.
[[nodiscard]] ret_t handle_subscriber_message(qarn_pusher_client &client, json_object *message);

} // namespace qarn
