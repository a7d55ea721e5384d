// The subscriptions of the push channel: marks, commits, the completions of
// Subscribe and Unsubscribe, and the delivery of pushed messages.

#include "qarn/pusher_client/pusher_subscription.h"

#include "qarn/log/log.h"
#include "qarn/pusher_client/pusher_client.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <utility>

namespace qarn {
namespace {

constexpr const char *STATE_NAMES[] = {nullptr, "pending", "subscribed", "unsubscribe_pending", "unsubscribed",
				       "error"};

void set_state(qarn_pusher_subscription &sub, qarn_subscription_state_t state)
{
	if (sub.state == state)
		return;
	QARN_LOG(LOG_PUSHER, log_severity::INFO)
		.append_string(fmt::sprintf("Pusher channel '%s' transition: %s -> %s", sub.uri,
					    subscription_state_name(sub.state), subscription_state_name(state)));
	sub.state = state;
}

ret_t subscribe_completed(qarn_pusher_client &client, qarn_push_request &request, json_object *reply);
ret_t unsubscribe_completed(qarn_pusher_client &client, qarn_push_request &request, json_object *reply);

// Sends "Subscribe" or "Unsubscribe" for the subscription. Refused, the
// subscription goes back to where it was: no state waits on a request that
// was never queued. Past the subscriptions' share of the queue it waits for
// room (ws_send_awaiting_room) where it stands, not for the task's retry.
ret_t send_change(qarn_pusher_client &client, qarn_pusher_subscription &sub, const char *type,
		  qarn_subscription_state_t next, push_completion completion)
{
	if (client.pending_count() >= qarn_pusher_client::MAX_PENDING_SUBSCRIPTIONS) {
		if (!std::exchange(sub.awaiting_room, true))
			client.awaiting_room.push_back(sub.uri);
		return {};
	}
	sub.awaiting_room = false;
	const qarn_subscription_state_t before = sub.state;
	set_state(sub, next);
	json_ptr message = json_make_object();
	json_add_cstr(message.get(), "Type", type);
	json_add_string(message.get(), "URI", sub.uri);
	ret_t sent = client.send_message(message, completion);
	if (sent)
		sub.state = before;
	return sent;
}

qarn_pusher_subscription *find(qarn_pusher_client &client, const char *uri)
{
	if (uri == nullptr)
		return nullptr;
	auto found = client.subscriptions.find(uri);
	return found == client.subscriptions.end() ? nullptr : &found->second;
}

ret_t subscribe_completed(qarn_pusher_client &client, qarn_push_request &request, json_object *reply)
{
	const char *uri = json_get_cstr(request.json.get(), "URI");
	QARN_LOG(LOG_PUSHER, log_severity::DEBUG)
		.append_cstr("subscribe_completed uri:'")
		.append_kv({"uri", std::string(uri != nullptr ? uri : "<null>")})
		.append_cstr("' reply: '")
		.append_kv({"json", reply != nullptr ? redacted_text(reply) : std::string("null")})
		.append_cstr("'");
	if (uri == nullptr)
		return QARN_RET(FAIL, "Subscription request broken?: %s", request.status);
	qarn_pusher_subscription *sub = find(client, uri);
	if (!request.acked) {
		if (request.status == "shutdown")
			return QARN_RET(FAIL, "Subscription request failed: %s", request.status);
		if (sub != nullptr) {
			sub->acked = false;
			sub->state_changed_at = qarn_now();
			set_state(*sub, STATE_SUB_ERROR);
		}
		return {};
	}
	if (sub == nullptr)
		return {};
	sub->acked = true;
	return update_subscription_state(client, *sub);
}

// Runs the channel's handler (a copy: it may change the table) on data; a
// refusal is told through the channel's refusals.
void hand_on(qarn_pusher_client &client, const std::string &uri, push_handler handler, json_object *data)
{
	ret_t refused = handler(uri, data);
	if (!refused)
		return;
	// Purged meanwhile: its refusals are no one's to count.
	if (qarn_pusher_subscription *now_sub = find(client, uri.c_str()))
		now_sub->refusals.add(uri, refused, steady_now());
}

ret_t unsubscribe_completed(qarn_pusher_client &client, qarn_push_request &request, json_object *)
{
	const char *uri = json_get_cstr(request.json.get(), "URI");
	if (uri == nullptr || !request.acked)
		return QARN_RET(FAIL, "ERROR: unsubscription request failed: %s", request.status);
	qarn_pusher_subscription *sub = find(client, uri);
	if (sub == nullptr)
		return QARN_RET(FAIL, "Failed to remove subscription to %s, not found", uri);
	sub->acked = true;
	return update_subscription_state(client, *sub);
}

} // namespace

void push_refusals::add(const std::string &uri, const ret_t &refusal, time_point_ns now)
{
	if (told_ && now - since_ < RECORD_INTERVAL) {
		++untold_;
		return;
	}
	record(uri, now);
	told_ = true;
	since_ = now;
	QARN_LOG(LOG_PUSHER, severity_)
		.append_string(fmt::sprintf("A message pushed on %s %s: %s", uri.substr(0, 200), what_,
					    refusal ? ret_to_string(refusal).substr(0, 300) : std::string("-")));
}

void push_refusals::record(const std::string &uri, time_point_ns now)
{
	if (untold_ == 0)
		return;
	QARN_LOG(LOG_PUSHER, severity_)
		.append_string(fmt::sprintf("%zu more messages pushed on %s %s in %.1f s", untold_, uri.substr(0, 200),
					    what_, to_seconds(now - since_)));
	untold_ = 0;
}

const char *subscription_state_name(int state) noexcept
{
	if (state <= 0 || state >= static_cast<int>(std::size(STATE_NAMES)))
		return "unknown";
	return STATE_NAMES[state];
}

const char *subscription_goal_name(int goal) noexcept
{
	switch (goal) {
	case GOAL_UNSUBSCRIBED:
		return "unsubscribed";
	case GOAL_SUBSCRIBED:
		return "subscribed";
	default:
		return "unknown";
	}
}

ret_t ws_subscribe(qarn_pusher_client &client, const std::string &uri, push_handler handler, push_payload payload)
{
	QARN_LOG(LOG_PUSHER, log_severity::DEBUG).append_cstr("ws_subscribe ").append_kv({"uri", uri});
	auto [it, created] = client.subscriptions.try_emplace(uri);
	qarn_pusher_subscription &sub = it->second;
	if (created) {
		sub.uri = uri;
		sub.handler = std::move(handler);
		sub.payload = payload;
		sub.state_changed_at = qarn_now();
	}
	sub.goal = GOAL_SUBSCRIBED;
	return {};
}

void ws_unsubscribe(qarn_pusher_client &client, const std::string &uri)
{
	QARN_LOG(LOG_PUSHER, log_severity::DEBUG).append_cstr("ws_unsubscribe ").append_kv({"uri", uri});
	qarn_pusher_subscription *sub = find(client, uri.c_str());
	if (sub == nullptr) {
		QARN_LOG(LOG_PUSHER, log_severity::ERROR)
			.append_cstr("Trying to unsubscribe unknown subscription ")
			.append_kv({"uri", uri});
		return;
	}
	sub->goal = GOAL_UNSUBSCRIBED;
}

void ws_unsubscribe_all(qarn_pusher_client &client)
{
	for (auto &[uri, sub] : client.subscriptions)
		sub.goal = GOAL_UNSUBSCRIBED;
}

void ws_mark_subscriptions_dead(qarn_pusher_client &client)
{
	client.awaiting_room.clear();
	for (auto &[uri, sub] : client.subscriptions) {
		sub.acked = false;
		sub.awaiting_room = false;
		sub.state = STATE_SUB_UNSUBSCRIBED;
		// A new connection may bring the record again after a poll.
		sub.last_record.clear();
	}
}

void ws_record_refusals(qarn_pusher_client &client, time_point_ns now)
{
	for (auto &[uri, sub] : client.subscriptions) {
		sub.refusals.record(uri, now);
		sub.repeats.record(uri, now);
	}
}

ret_t update_subscription_state(qarn_pusher_client &client, qarn_pusher_subscription &sub)
{
	// Each pass either returns or moves the state on; six states bound it.
	for (int pass = 0; pass < 8; ++pass) {
		switch (sub.state) {
		case STATE_SUB_PENDING:
			if (!sub.acked)
				return {};
			sub.acked = false;
			sub.state_changed_at = 0;
			set_state(sub, STATE_SUB_SUBSCRIBED);
			break;
		case STATE_SUB_SUBSCRIBED:
			if (sub.goal != GOAL_UNSUBSCRIBED)
				return {};
			return send_change(client, sub, "Unsubscribe", STATE_SUB_UNSUBSCRIBE_PENDING, unsubscribe_completed);
		case STATE_SUB_UNSUBSCRIBE_PENDING:
			if (!sub.acked)
				return {};
			QARN_LOG(LOG_PUSHER, log_severity::INFO).append_cstr("Subscription removed: ").append_kv({"uri", sub.uri});
			sub.acked = false;
			set_state(sub, STATE_SUB_UNSUBSCRIBED);
			break;
		case STATE_SUB_ERROR:
			QARN_LOG(LOG_PUSHER, log_severity::INFO)
				.append_string(fmt::sprintf("Retrying subscription of %s... (failed %s ago)", sub.uri,
							    format_duration_seconds(qarn_now() - sub.state_changed_at)));
			[[fallthrough]];
		case STATE_SUB_UNSUBSCRIBED:
			if (sub.goal != GOAL_SUBSCRIBED)
				return {};
			return send_change(client, sub, "Subscribe", STATE_SUB_PENDING, subscribe_completed);
		default:
			return QARN_RET(FAIL, "Subscription of %s in no known state: %d", sub.uri, int(sub.state));
		}
	}
	return {};
}

ret_t ws_subscriptions_commit(qarn_pusher_client &client)
{
	ret_t result;
	for (auto &[uri, sub] : client.subscriptions)
		result = ret_chain(result, update_subscription_state(client, sub));
	for (auto it = client.subscriptions.begin(); it != client.subscriptions.end();) {
		// One whose Unsubscribe waits for room stays until it is sent.
		if (it->second.goal != GOAL_UNSUBSCRIBED || it->second.awaiting_room) {
			++it;
			continue;
		}
		QARN_LOG(LOG_PUSHER, log_severity::DEBUG).append_cstr("Purged subscription ").append_kv({"uri", it->first});
		it = client.subscriptions.erase(it);
	}
	return result;
}

void ws_send_awaiting_room(qarn_pusher_client &client)
{
	while (!client.awaiting_room.empty() &&
	       client.pending_count() < qarn_pusher_client::MAX_PENDING_SUBSCRIPTIONS) {
		const std::string uri = std::move(client.awaiting_room.front());
		client.awaiting_room.pop_front();
		qarn_pusher_subscription *sub = find(client, uri.c_str());
		// Purged, or sent by a commit meanwhile.
		if (sub == nullptr || !sub->awaiting_room)
			continue;
		sub->awaiting_room = false;
		QARN_LOG_FAILURE(update_subscription_state(client, *sub), LOG_PUSHER, log_severity::ERROR);
	}
}

bool ws_take_channel_share(qarn_pusher_client &client, json_object *message, time_point_ns now)
{
	qarn_pusher_subscription *sub = find(client, json_get_cstr(message, "URI"));
	if (sub == nullptr || sub->payload == push_payload::REQUEST || now < sub->share_due)
		return false;
	sub->share_due = now + qarn_pusher_client::CHANNEL_SHARE_INTERVAL;
	return true;
}

ret_t handle_subscriber_message(qarn_pusher_client &client, json_object *message)
{
	json_object *data = nullptr;
	const char *uri = json_get_cstr(message, "URI");
	if (!json_object_object_get_ex(message, "Data", &data) || uri == nullptr)
		return QARN_RET(FAIL_MISS_DATA, "Missing URI - ignoring message");
	qarn_pusher_subscription *sub = find(client, uri);
	// A channel just unsubscribed may still deliver: dropped and counted,
	// the connection is fine unless the service floods them.
	if (sub == nullptr)
		return client.unmatched_messages.add(steady_now());
	if (!sub->handler)
		return {};
	if (client.loop == nullptr) {
		QARN_LOG(LOG_PUSHER, log_severity::WARN)
			.append_cstr("No loop to run the handler of ")
			.append_kv({"uri", sub->uri});
		return {};
	}
	++sub->message_count;
	sub->last_message_timestamp = qarn_now();
	if (sub->payload == push_payload::RECORD) {
		std::string text = json_to_string(data);
		if (text == sub->last_record) {
			sub->repeats.add(sub->uri, {}, steady_now());
			return {};
		}
		sub->last_record = std::move(text);
	}
	if (sub->payload == push_payload::REQUEST) {
		QARN_LOG_FAILURE(client.loop->post(
					 [&client, handler = sub->handler, data = json_deep_copy(data), uri = sub->uri] {
						 hand_on(client, uri, handler, data.get());
					 },
					 QARN_FFL),
				 LOG_PUSHER, log_severity::ERROR);
		return {};
	}
	// Of a record or a change the latest says all: one whose job has not
	// run yet takes the waiting one's place, and the handler runs once.
	const bool job_waiting = sub->waiting_change.has_value();
	sub->waiting_change = json_deep_copy(data);
	if (job_waiting)
		return {};
	ret_t posted = client.loop->post(
		[&client, uri = sub->uri] {
			qarn_pusher_subscription *now_sub = find(client, uri.c_str());
			// Purged meanwhile: its change is no one's to hand on.
			if (now_sub == nullptr || !now_sub->waiting_change)
				return;
			json_ptr change = std::move(*now_sub->waiting_change);
			now_sub->waiting_change.reset();
			hand_on(client, uri, now_sub->handler, change.get());
		},
		QARN_FFL);
	if (posted)
		sub->waiting_change.reset();
	QARN_LOG_FAILURE(std::move(posted), LOG_PUSHER, log_severity::ERROR);
	return {};
}

} // namespace qarn
