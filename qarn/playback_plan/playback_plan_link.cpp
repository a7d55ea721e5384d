// The playback client registration (client id and playback token), the client
// info, the live connection with its six subscriptions, and the transfer of
// the zone's playback to this client.

#include "qarn/playback_plan/playback_plan.h"

#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/playback_plan/plan_events.h"
#include "qarn/playback_plan/playback_plan_link.h"
#include "qarn/util/promise.h"
#include "qarn/util/random.h"

#include <algorithm>
#include <utility>

namespace qarn {

duration_ns plan_link_back_off::ended(time_point_ns now, const ret_t &reason)
{
	const time_point_ns acked = std::exchange(acked_at_, 0);
	const bool failure = std::exchange(service_ended_, false) || (reason && !ret_has_code(reason, FAIL_SHUTTING_DOWN));
	// One the service ended before its acknowledgement lasted nothing.
	const duration_ns lasted = acked != 0 ? now - acked : 0;
	if (acked != 0 && lasted >= HEALTHY_CONNECTION)
		grown_ = 0;
	const duration_ns first = random_duration(FIRST_MIN, FIRST_MAX);
	const bool short_lived = lasted < SHORT_CONNECTION;
	if (!failure || !(short_lived || ret_has_code(reason, FAIL_LIMIT)))
		return first;
	grown_ = grown_ == 0 ? first : std::min(2 * grown_, MAX_WAIT);
	return grown_;
}

void qarn_playback_plan::acquire_playback_token(qarn_promise *promise)
{
	if (playback_token_.valid)
		return promise->resolve({});
	if (peers_.auth == nullptr || !peers_.auth->is_paired()) {
		PLAN_EVENT(log_severity::INFO, "acquire_playback_token_not_paired");
		return promise->resolve(QARN_RET(FAIL_UNAVAILABLE, "Device not paired"));
	}
	if (!control_client_)
		return promise->resolve(QARN_RET(FAIL_UNAVAILABLE, "No control client"));
	PLAN_EVENT(log_severity::INFO, "acquire_playback_token");
	const bool caching = peers_.session->get_config().get_bool("diskcache", "enabled", nullptr, false);
	const std::string zone = peers_.soundzone != nullptr ? peers_.soundzone->get_soundzone_id() : std::string();
	std::weak_ptr<int> alive = alive_;
	control_client_->create_playback_client(
		zone, client_info_, caching ? CHALLENGE_CACHING : CHALLENGE_STREAMING,
		[this, alive, promise](qarn_control_client::create_playback_client_response reply) {
			if (alive.expired())
				return promise->resolve({});
			const bool updated = reply.token.token != playback_token_.token;
			PLAN_EVENT_WITH(log_severity::INFO, "playback_token_acquired",
					(nlohmann::json{{"client_id", reply.id},
							{"token_subject", reply.token.subject},
							{"token_type", reply.token.qarn_type},
							{"playback_token_updated", updated}}));
			client_id_ = reply.id;
			if (updated) {
				playback_token_ = std::move(reply.token);
				update_entry_decorator();
				fire(PLAYBACK_TOKEN_UPDATED);
			}
			promise->resolve({});
			(void)peers_.tasks->run_now(TASK_CONNECT, QARN_FFL);
		},
		[promise](ret_t failure) {
			PLAN_EVENT_WITH(log_severity::ERROR, "acquire_playback_token_failed",
					(nlohmann::json{{"error", error_text(failure)}}));
			promise->resolve(failure);
		},
		QARN_FFL);
}

void qarn_playback_plan::populate_client_info()
{
	if (peers_.session == nullptr)
		return;
	const qarn_config &config = peers_.session->get_config();
	qarn_client_info info;
	info.type = qarn_client_type_from_device_type(config.get_string("device_type", nullptr, std::string()));
	info.name = config.get_string("display_name", nullptr, std::string());
	info.description = peers_.soundzone != nullptr ? peers_.soundzone->get_device_label() : std::string();
	const bool same = info.type == client_info_.type && info.name == client_info_.name &&
			  info.description == client_info_.description;
	client_info_ = info;
	if (same || !playback_token_.valid || !playback_session_id_ || !playback_client_)
		return;
	PLAN_EVENT_WITH(log_severity::INFO, "report_client_info", nlohmann::json(info));
	playback_client_->report_client_info(
		info, [] { PLAN_EVENT(log_severity::INFO, "report_client_info_succeeded"); },
		[info](ret_t failure) {
			PLAN_EVENT_WITH(log_severity::ERROR, "report_client_info_failed",
					(nlohmann::json{{"error", error_text(failure)}, {"client_info", info}}));
		},
		playback_token_, QARN_FFL);
}

void qarn_playback_plan::connect_to_vesk_ws(qarn_promise *promise)
{
	auto *attempt = new qarn_promise_fnc_child(
		promise,
		[this, alive = std::weak_ptr<int>(alive_)](qarn_promise *, ret_t result) {
			if (result && !alive.expired() && std::holds_alternative<future_provider_init>(selector_))
				set_selector(future_provider_fallback{});
			return result;
		},
		QARN_FFL);
	promise->resolve({});
	if (!enabled_)
		return attempt->resolve(QARN_RET(FAIL_UNAVAILABLE, "Playback plan is not enabled"));
	if (!playback_client_)
		return attempt->resolve(QARN_RET(FAIL_UNAVAILABLE, "No playback client"));
	const int32_t state = playback_client_->get_connection_state();
	if (state == 1 || state == 2)
		return attempt->resolve({});
	if (!playback_token_.valid) {
		PLAN_EVENT_WITH(log_severity::INFO, "connect_to_vesk_ws_no_token",
				(nlohmann::json{{"client_id", optional_json(client_id_)},
						{"playback_session_id", optional_json(playback_session_id_)}}));
		return attempt->resolve(QARN_RET(FAIL_UNAVAILABLE, "Missing playback token"));
	}
	PLAN_EVENT_WITH(log_severity::INFO, "connect_to_vesk_ws",
			(nlohmann::json{{"has_playback_token", playback_token_.valid},
					{"playback_session_id", optional_json(playback_session_id_)},
					{"client_id", optional_json(client_id_)}}));
	auto settled = std::make_shared<bool>(false);
	std::weak_ptr<int> alive = alive_;
	playback_client_->connect(
		[this, alive, attempt, settled] {
			if (!alive.expired())
				on_vesk_connected(attempt, settled);
		},
		[this, alive, attempt, settled](const ret_t &reason) {
			if (!alive.expired())
				on_vesk_closed(attempt, settled, reason);
		},
		playback_token_.token);
}

void qarn_playback_plan::on_vesk_connected(qarn_promise *attempt, const std::shared_ptr<bool> &settled)
{
	PLAN_EVENT_WITH(log_severity::INFO, "vesk_connected",
			(nlohmann::json{{"playback_session_id", optional_json(playback_session_id_)},
					{"client_id", optional_json(client_id_)}}));
	link_back_off_.acknowledged(steady_now());
	subscribe_all();
	(void)peers_.tasks->run_in_if_not_failed(TASK_QUERY_ME, NS_PER_MS, QARN_FFL);
	if (!*settled) {
		*settled = true;
		attempt->resolve({});
	}
}

void qarn_playback_plan::on_vesk_closed(qarn_promise *attempt, const std::shared_ptr<bool> &settled,
					const ret_t &reason)
{
	const duration_ns wait = link_back_off_.ended(steady_now(), reason);
	if (!*settled) {
		*settled = true;
		// Set while the attempt's run is still going, the wait is the one
		// its failed end keeps, in place of the task's own retry.
		(void)peers_.tasks->run_in(TASK_CONNECT, wait, QARN_FFL);
		attempt->resolve(reason);
	} else {
		(void)peers_.tasks->run_in_if_not_failed(TASK_CONNECT, wait, QARN_FFL);
	}
	if (std::holds_alternative<future_provider_active>(selector_) && !is_future_ready())
		set_selector(future_provider_fallback{});
	PLAN_EVENT_WITH(log_severity::INFO, "vesk_disconnected",
			(nlohmann::json{{"playback_session_id", optional_json(playback_session_id_)},
					{"client_id", optional_json(client_id_)},
					{"error", error_text(reason)}}));
	// The connection is still inside its own close notification: it is
	// dropped on a later turn of the loop, never while its code runs.
	if (peers_.app != nullptr)
		(void)peers_.app->post(
			[this, alive = std::weak_ptr<int>(alive_)]() -> ret_t {
				if (!alive.expired() && playback_client_ && playback_client_->get_connection_state() == 0)
					playback_client_->disconnect();
				return {};
			},
			QARN_FFL);
}

void qarn_playback_plan::subscribe_all()
{
	std::weak_ptr<int> alive = alive_;
	const auto ended = [this, alive](const char *record) {
		return [this, alive, record](const ret_t &reason) {
			if (alive.expired())
				return;
			PLAN_EVENT_WITH(log_severity::INFO, record, (nlohmann::json{{"reason", error_text(reason)}}));
			on_unsubscribe(record, reason);
		};
	};
	const auto keep = [this, alive](auto handler) {
		return [this, alive, handler](auto update) {
			if (!alive.expired())
				(this->*handler)(std::move(update));
		};
	};
	qarn_playback_client &client = *playback_client_;
	if (!session_change_subscription_.is_active())
		session_change_subscription_ = client.subscribe_to_session_change_updates(
			keep(&qarn_playback_plan::on_session_change_update), ended("session_change_unsubscribed"));
	if (!playback_plan_subscription_.is_active())
		playback_plan_subscription_ = client.subscribe_to_playback_plan(
			keep(&qarn_playback_plan::on_playback_plan_update), ended("playback_plan_unsubscribed"));
	if (!paused_subscription_.is_active())
		paused_subscription_ = client.subscribe_to_paused_updates(keep(&qarn_playback_plan::on_paused_update),
									   ended("paused_updates_unsubscribed"));
	if (!volume_subscription_.is_active())
		volume_subscription_ = client.subscribe_to_volume_updates(keep(&qarn_playback_plan::on_volume_update),
									   ended("volume_updates_unsubscribed"));
	if (!transition_subscription_.is_active())
		transition_subscription_ = client.subscribe_to_transition_updates(
			keep(&qarn_playback_plan::on_transition_update), ended("transition_updates_unsubscribed"));
	if (!playback_position_subscription_.is_active())
		playback_position_subscription_ = client.subscribe_to_playback_position_updates(
			keep(&qarn_playback_plan::on_playback_position_update),
			ended("playback_position_updates_unsubscribed"));
}

void qarn_playback_plan::on_unsubscribe(const char *, const ret_t &reason)
{
	if (ret_has_code(reason, FAIL_SHUTTING_DOWN) || !playback_client_ ||
	    playback_client_->get_connection_state() != 2)
		return;
	PLAN_EVENT_WITH(log_severity::INFO, "on_unsubscribe_closing_vesk",
			(nlohmann::json{{"reason", error_text(reason)},
					{"playback_session_id", optional_json(playback_session_id_)}}));
	link_back_off_.service_ended();
	playback_client_->close();
}

void qarn_playback_plan::transfer_playback(qarn_promise *promise)
{
	if (!peers_.session->get_config().get_bool("playback_plan", "force_transfer_playback_to_self", nullptr, false)) {
		PLAN_EVENT(log_severity::INFO, "transfer_playback_disabled_by_config");
		return promise->resolve(QARN_RET(FAIL_UNAVAILABLE, "Transfer playback to self is disabled by config"));
	}
	const std::string zone = peers_.soundzone != nullptr ? peers_.soundzone->get_soundzone_id() : std::string();
	if (zone.empty()) {
		PLAN_EVENT(log_severity::INFO, "transfer_playback_no_soundzone");
		return promise->resolve(QARN_RET(FAIL_UNAVAILABLE, "Need soundzone id to be able to transfer playback"));
	}
	if (!client_id_) {
		PLAN_EVENT_WITH(log_severity::INFO, "transfer_playback_no_client_id",
				(nlohmann::json{{"soundzone_id", zone}}));
		return promise->resolve(QARN_RET(FAIL_UNAVAILABLE, "Need client id to be able to transfer playback"));
	}
	if (playback_session_id_ == zone)
		return promise->resolve({});
	if (!control_client_)
		return promise->resolve(QARN_RET(FAIL_UNAVAILABLE, "No control client"));
	PLAN_EVENT_WITH(log_severity::INFO, "transfer_playback",
			(nlohmann::json{{"soundzone_id", zone},
					{"client_id", *client_id_},
					{"playback_session_id", optional_json(playback_session_id_)}}));
	control_client_->transfer_playback(
		zone, *client_id_,
		[promise] {
			PLAN_EVENT(log_severity::INFO, "transfer_playback_succeeded");
			promise->resolve({});
		},
		[promise](ret_t failure) {
			PLAN_EVENT_WITH(log_severity::ERROR, "transfer_playback_failed",
					(nlohmann::json{{"error", error_text(failure)}}));
			promise->resolve(failure);
		},
		QARN_FFL);
}

} // namespace qarn
