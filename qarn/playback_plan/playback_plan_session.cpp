// The zone's playback session and the service's live updates, the reports
// the module sends back, and the queue and play-from commands.

#include "qarn/playback_plan/playback_plan.h"

#include "qarn/event.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/playback_interface.h"
#include "qarn/playback_plan/plan_events.h"
#include "qarn/util/promise.h"
#include "util/time.h"

namespace qarn {

namespace {

constexpr int32_t MAX_VOLUME = 100;

play_mode_setting play_mode_of(std::optional<qarn_playback_order> order)
{
	if (!order)
		return PLAY_MODE_AUTO;
	switch (*order) {
	case qarn_playback_order::LINEAR:
		return PLAY_MODE_LINEAR;
	case qarn_playback_order::SHUFFLE:
		return PLAY_MODE_SHUFFLE;
	case qarn_playback_order::SMART_SHUFFLE:
		return PLAY_MODE_SMART_SHUFFLE;
	}
	return PLAY_MODE_AUTO;
}

} // namespace

void qarn_playback_plan::query_me(qarn_promise *promise)
{
	if (!playback_token_.valid) {
		PLAN_EVENT(log_severity::INFO, "query_me_no_token");
		return promise->resolve(QARN_RET(FAIL_UNAVAILABLE, "Missing playback token"));
	}
	const int32_t state = playback_client_ ? playback_client_->get_connection_state() : 0;
	if (state != 2) {
		PLAN_EVENT_WITH(log_severity::INFO, "query_me_not_connected",
				(nlohmann::json{{"has_vesk_connection", state == 1}}));
		return promise->resolve(QARN_RET(FAIL_UNAVAILABLE, "Not connected to Vesk"));
	}
	std::optional<std::string> reply =
		reply_to_.with([](plan_reply_to_fields &fields) { return std::exchange(fields.query_me, {}); });
	PLAN_EVENT_WITH(log_severity::INFO, "query_me", (nlohmann::json{{"reply_to", optional_json(reply)}}));
	std::weak_ptr<int> alive = alive_;
	const uint64_t paused_heard = paused_updates_heard_;
	playback_client_->query_me(
		reply,
		[this, alive, promise, paused_heard](qarn_playback_client_response response) {
			PLAN_EVENT(log_severity::INFO, "query_me_succeeded");
			if (!alive.expired())
				handle_playback_session(std::move(response.session), paused_heard);
			promise->resolve({});
		},
		[promise](ret_t failure) {
			PLAN_EVENT_WITH(log_severity::ERROR, "query_me_failed", (nlohmann::json{{"error", error_text(failure)}}));
			promise->resolve(failure);
		},
		playback_token_, QARN_FFL);
}

void qarn_playback_plan::handle_playback_session(std::optional<playback_session> session,
						 std::optional<uint64_t> paused_heard_at_ask)
{
	if (!session) {
		PLAN_EVENT_WITH(log_severity::INFO, "session_lost",
				(nlohmann::json{{"previous_session_id", optional_json(playback_session_id_)},
						{"had_playback_plan", fetched_playback_plan_.has_value()}}));
		fetched_playback_plan_.reset();
		if (playback_session_id_) {
			playback_session_id_.reset();
			fire(PLAYBACK_SESSION_UPDATED);
		}
		(void)peers_.tasks->run_in_if_not_failed(TASK_TRANSFER, NS_PER_MS, QARN_FFL);
		return;
	}
	const bool changed = playback_session_id_ != session->id;
	if (changed) {
		take_session(session->id);
		PLAN_EVENT_WITH(log_severity::INFO, "session_changed",
				(nlohmann::json{{"session_id", session->id},
						{"has_playback_plan", session->plan.has_value()},
						{"has_playing_from", session->source.has_value()},
						{"settings", session->settings}}));
	}
	if (!session->plan) {
		PLAN_EVENT_WITH(log_severity::ERROR, "session_without_playback_plan",
				(nlohmann::json{{"session_id", session->id},
						{"has_playing_from", session->source.has_value()},
						{"settings", session->settings}}));
		fetched_playback_plan_.reset();
		if (changed)
			fire(PLAYBACK_SESSION_UPDATED);
		return;
	}
	if (changed)
		fire(PLAYBACK_SESSION_UPDATED);
	// A paused update that came while the session was on its way was said
	// after it: the plan's status must not undo it.
	const bool status_said_last = !paused_heard_at_ask || *paused_heard_at_ask == paused_updates_heard_;
	(void)post_playback_plan(fetched_playback_plan{*session->plan, qarn_now()}, std::nullopt, status_said_last);
	apply_session_settings(*session);
	retry_deferred_reply();
}

void qarn_playback_plan::apply_session_settings(const playback_session &session)
{
	const auto &offered = session.settings.available_playback_orders;
	if (offered != available_playback_orders_) {
		available_playback_orders_ = offered;
		fire(AVAILABLE_PLAYBACK_ORDERS_UPDATED);
	}
	if (peers_.session != nullptr)
		QARN_LOG_FAILURE(peers_.session->set_play_mode(play_mode_of(session.settings.playback_order), QARN_FFL),
				 LOG_CORVO, log_severity::ERROR);
	if (session.source && peers_.soundzone != nullptr)
		(void)peers_.soundzone->assign_play_from(std::visit([](const auto &s) { return s.id; }, *session.source),
							 std::holds_alternative<playlist_source>(*session.source) ? 2 : 1,
							 qarn_now());
}

void qarn_playback_plan::on_session_change_update(session_updated_response update)
{
	const bool id_updated = update.session_id != playback_session_id_;
	take_session(update.session_id);
	if (!update.token.valid) {
		if (refused_session_changes_.add(steady_now()))
			PLAN_EVENT_WITH(log_severity::ERROR, "session_change_update_invalid_token",
					(nlohmann::json{{"session_id", optional_json(update.session_id)},
							{"reply_to", update.reply_to}}));
		return;
	}
	const bool token_updated = update.token.token != playback_token_.token;
	if (token_updated)
		playback_token_ = update.token;
	// The session the module holds, under the token it holds: nothing to
	// take over or tell, but the service still waits for its answer (its
	// first may have been lost). Repeats are told by the paced report.
	if (id_updated || token_updated)
		PLAN_EVENT_WITH(log_severity::INFO, "session_change_update",
				(nlohmann::json{{"session_id", optional_json(update.session_id)},
						{"session_id_updated", id_updated},
						{"playback_token_updated", token_updated},
						{"reply_to", update.reply_to},
						{"token_subject", update.token.subject},
						{"token_valid", update.token.valid}}));
	if (id_updated)
		fire(PLAYBACK_SESSION_UPDATED);
	if (token_updated) {
		update_entry_decorator();
		fire(PLAYBACK_TOKEN_UPDATED);
	}
	reply_to_.with([&update](plan_reply_to_fields &f) { f.report_session_changed = update.reply_to; });
	(void)peers_.tasks->run_paced(TASK_REPORT_SESSION_CHANGE, NS_PER_MS, true, QARN_FFL);
}

void qarn_playback_plan::report_session_change(qarn_promise *promise)
{
	std::optional<std::string> reply =
		reply_to_.with([](plan_reply_to_fields &f) { return std::exchange(f.report_session_changed, {}); });
	if (!reply) {
		PLAN_EVENT(log_severity::INFO, "report_session_change_no_reply_to");
		return promise->resolve(QARN_RET(FAIL_UNAVAILABLE, "No session update event available for replying to"));
	}
	if (!playback_token_.valid || !playback_client_) {
		PLAN_EVENT_WITH(log_severity::INFO, "report_session_change_no_token", (nlohmann::json{{"reply_to", *reply}}));
		return promise->resolve(QARN_RET(FAIL_UNAVAILABLE, "Missing playback token"));
	}
	PLAN_EVENT_WITH(log_severity::INFO, "report_session_change", (nlohmann::json{{"reply_to", *reply}}));
	playback_client_->report_session_change(
		*reply,
		[this, promise] {
			PLAN_EVENT(log_severity::INFO, "report_session_change_succeeded");
			promise->resolve({});
			(void)peers_.tasks->run_paced(TASK_QUERY_ME, NS_PER_MS, true, QARN_FFL);
		},
		[promise](ret_t failure) {
			PLAN_EVENT_WITH(log_severity::ERROR, "report_session_change_failed",
					(nlohmann::json{{"error", error_text(failure)}}));
			promise->resolve(failure);
		},
		playback_token_, QARN_FFL);
}

void qarn_playback_plan::on_playback_plan_update(playback_plan_response update)
{
	PLAN_EVENT_WITH(log_severity::INFO, "playback_plan_update_received", nlohmann::json(update));
	reply_to_.with([&update](plan_reply_to_fields &f) { f.query_me = update.reply_to; });
	// Each update asks for the plan, and the next query carries the latest
	// reply: paced, a flood of updates is a query every few seconds, and a
	// service that refused the last one (429, 5xx) keeps its back-off.
	(void)peers_.tasks->run_paced(TASK_QUERY_ME, NS_PER_MS, true, QARN_FFL);
}

void qarn_playback_plan::on_paused_update(paused_update_response update)
{
	++paused_updates_heard_;
	if (peers_.playback == nullptr)
		return;
	// What the module asked for and the player still holds is not asked
	// again: the player's own state alone may lag a request still on its
	// way.
	if (paused_asked_ == update.paused && peers_.playback->is_paused() == update.paused)
		return;
	PLAN_EVENT_WITH(log_severity::INFO, "paused_update_received", nlohmann::json(update));
	reply_to_.with([&update](plan_reply_to_fields &f) {
		(update.paused ? f.report_paused : f.report_resumed) = update.reply_to;
	});
	paused_asked_ = update.paused;
	QARN_LOG_FAILURE(peers_.playback->set_paused(update.paused, QARN_FFL), LOG_CORVO, log_severity::ERROR);
}

void qarn_playback_plan::on_volume_update(volume_update_response update)
{
	// The service's number goes to the output only when it is a volume.
	if (update.volume < 0 || update.volume > MAX_VOLUME) {
		if (refused_volumes_.add(steady_now()))
			QARN_LOG_FAILURE(QARN_RET(FAIL_BAD_DATA, "Volume %d from the playback service is outside 0-100",
						  update.volume),
					 LOG_PLAYBACK_PLAN, log_severity::ERROR);
		return;
	}
	if (peers_.playback == nullptr)
		return;
	// As for a pause: each volume set is a configuration write.
	if (volume_asked_ == update.volume && peers_.playback->get_volume() == update.volume)
		return;
	PLAN_EVENT_WITH(log_severity::INFO, "volume_update_received", nlohmann::json(update));
	reply_to_.with([&update](plan_reply_to_fields &f) { f.report_volume = volume_reply{update.volume, update.reply_to}; });
	volume_asked_ = update.volume;
	QARN_LOG_FAILURE(peers_.playback->set_volume(update.volume), LOG_CORVO, log_severity::ERROR);
}

void qarn_playback_plan::on_transition_update(transition_update_response update)
{
	PLAN_EVENT_WITH(log_severity::INFO, "transition_update_received", nlohmann::json(update));
	const std::string item_id = update.to.id;
	(void)post_playback_plan(std::nullopt, std::move(update.to));
	reply_to_.with([&](plan_reply_to_fields &f) { f.report_item_started = item_started_reply{item_id, update.reply_to}; });
	(void)peers_.tasks->run_paced(TASK_QUERY_ME, NS_PER_MS, true, QARN_FFL);
}

void qarn_playback_plan::on_playback_position_update(playback_position_update_response update)
{
	const auto from = static_cast<duration_ns>(peers_.playback != nullptr ? peers_.playback->get_position_in_entry() * 1e9
									      : 0.0);
	PLAN_EVENT_WITH(log_severity::INFO, "playback_position_update_received",
			(nlohmann::json{{"current_position", format_duration_seconds(from)}, {"response", update}}));
	if (update.position < 0) {
		if (refused_positions_.add(steady_now()))
			QARN_LOG_FAILURE(QARN_RET(FAIL_BAD_DATA, "Negative seek position from the playback service"),
					 LOG_PLAYBACK_PLAN, log_severity::ERROR);
		return;
	}
	reply_to_.with([&](plan_reply_to_fields &f) {
		f.report_playback_position = playback_position_reply{from, update.position, update.reply_to};
	});
	if (peers_.playback != nullptr)
		(void)peers_.playback->seek_to(update.position);
}

} // namespace qarn
