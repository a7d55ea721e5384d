// What the module tells the playback service on its own (volume, play mode,
// seeks, the final position) and the queue and play-from requests it
// forwards. Each request is sent and returns; its answer ends in a record
// and, for the requests that bring a plan, in post_playback_plan.

#include "qarn/playback_plan/playback_plan.h"

#include "qarn/playback_plan/plan_acceptance.h"
#include "qarn/playback_plan/plan_events.h"
#include "util/time.h"

namespace qarn {

namespace {

constexpr duration_ns DEFERRED_RETRY = 10 * NS_PER_SEC;

std::optional<qarn_playback_source_input>
playback_source_input_from_channel(const std::string &id, qarn_channel_type type,
				   const std::optional<qarn_playback_request::track_ref> &target,
				   const std::optional<std::string> &snapshot)
{
	if (type == qarn_channel_type::SCHEDULE)
		return qarn_playback_source_schedule_input{id};
	if (type != qarn_channel_type::COLLECTION)
		return std::nullopt;
	qarn_playback_source_playlist_input playlist{id, snapshot, std::nullopt, std::nullopt};
	if (target) {
		playlist.playable_id = target->track_id;
		playlist.playable_index = target->track_index;
	}
	return playlist;
}

} // namespace

void qarn_playback_plan::report_volume(int32_t volume)
{
	std::optional<std::string> reply = reply_to_.with([volume](plan_reply_to_fields &f) -> std::optional<std::string> {
		if (!f.report_volume || f.report_volume->target_volume != volume)
			return std::nullopt;
		std::string text = std::move(f.report_volume->reply_to);
		f.report_volume.reset();
		return text;
	});
	PLAN_EVENT_WITH(log_severity::INFO, "report_volume",
			(nlohmann::json{{"volume", volume}, {"reply_to", optional_json(reply)}}));
	if (!playback_client_)
		return;
	playback_client_->report_volume(
		volume, reply, [] { PLAN_EVENT(log_severity::INFO, "report_volume_succeeded"); },
		[volume](ret_t failure) {
			PLAN_EVENT_WITH(log_severity::INFO, "report_volume_failed",
					(nlohmann::json{{"error", error_text(failure)}, {"volume", volume}}));
		},
		playback_token_, QARN_FFL);
}

void qarn_playback_plan::report_play_mode(play_mode_setting setting)
{
	if (setting == PLAY_MODE_AUTO) {
		QARN_LOG(LOG_PLAYBACK_PLAN, log_severity::NOTICE)
			.append_cstr("Play mode set to Auto, will not report playback order to Vesk");
		return;
	}
	if (setting != PLAY_MODE_LINEAR && setting != PLAY_MODE_SHUFFLE && setting != PLAY_MODE_SMART_SHUFFLE)
		return;
	const auto order = static_cast<qarn_playback_order>(static_cast<int32_t>(setting) - 1);
	PLAN_EVENT_WITH(log_severity::INFO, "report_play_mode", (nlohmann::json{{"order", order}}));
	if (!playback_client_)
		return;
	playback_client_->report_playback_order(
		order, [] { PLAN_EVENT(log_severity::INFO, "report_play_mode_succeeded"); },
		[order](ret_t failure) {
			PLAN_EVENT_WITH(log_severity::ERROR, "report_play_mode_failed",
					(nlohmann::json{{"error", error_text(failure)}, {"order", order}}));
		},
		playback_token_, QARN_FFL);
}

void qarn_playback_plan::report_playback_position(duration_ns from, duration_ns to)
{
	std::optional<std::string> reply = reply_to_.with([](plan_reply_to_fields &f) -> std::optional<std::string> {
		if (!f.report_playback_position)
			return std::nullopt;
		std::string text = std::move(f.report_playback_position->reply_to);
		f.report_playback_position.reset();
		return text;
	});
	PLAN_EVENT_WITH(log_severity::INFO, "report_playback_position",
			(nlohmann::json{{"from_position", format_duration_seconds(from)},
					{"new_position", format_duration_seconds(to)},
					{"reply_to", optional_json(reply)}}));
	if (!playback_client_)
		return;
	playback_client_->report_playback_position(
		qarn_now(), from, to, reply, [] { PLAN_EVENT(log_severity::INFO, "report_playback_position_succeeded"); },
		[from, to](ret_t failure) {
			PLAN_EVENT_WITH(log_severity::ERROR, "report_playback_position_failed",
					(nlohmann::json{{"error", error_text(failure)},
							{"from_position", format_duration_seconds(from)},
							{"new_position", format_duration_seconds(to)}}));
		},
		playback_token_, QARN_FFL);
}

void qarn_playback_plan::report_final_position(duration_ns position)
{
	PLAN_EVENT_WITH(log_severity::INFO, "report_final_position",
			(nlohmann::json{{"position", format_duration_seconds(position)},
					{"playback_session_id", optional_json(playback_session_id_)}}));
	if (!playback_client_)
		return;
	playback_client_->report_playback_position(
		qarn_now(), position, [] { PLAN_EVENT(log_severity::INFO, "report_final_position_succeeded"); },
		[](ret_t failure) {
			PLAN_EVENT_WITH(log_severity::WARN, "report_final_position_failed",
					(nlohmann::json{{"error", error_text(failure)}}));
		},
		playback_token_, QARN_FFL);
}

void qarn_playback_plan::post_reply_plan(const playback_plan &plan, const std::optional<playback_item> &transition_to,
				       const plan_session_mark &sent_under)
{
	if (!is_reply_of_current_session(sent_under, "command"))
		return;
	const ret_t r = post_playback_plan(fetched_playback_plan{plan, qarn_now()}, transition_to);
	if (!r || r->get_message() != PLAN_DEFERRED_MESSAGE)
		return;
	// The user's request must still take effect: kept, and tried again
	// after the next reports and the next fetch of the session.
	deferred_reply_ = deferred_reply{plan, transition_to, sent_under};
	if (peers_.tasks != nullptr)
		QARN_LOG_FAILURE(peers_.tasks->run_in(TASK_QUERY_ME, DEFERRED_RETRY, QARN_FFL), LOG_CORVO,
				 log_severity::ERROR);
}

void qarn_playback_plan::retry_deferred_reply()
{
	if (!deferred_reply_)
		return;
	deferred_reply reply = std::move(*deferred_reply_);
	deferred_reply_.reset();
	post_reply_plan(reply.plan, reply.transition_to, reply.sent_under);
}

ret_t qarn_playback_plan::set_play_from(const std::string &id, int32_t channel_type,
					const qarn_playback_request &request)
{
	const auto type = static_cast<qarn_channel_type>(channel_type);
	std::optional<qarn_playback_source_input> source =
		playback_source_input_from_channel(id, type, request.track, request.snapshot);
	if (!source) {
		PLAN_EVENT_WITH(log_severity::ERROR, "set_play_from_invalid_source",
				(nlohmann::json{{"source_id", id}, {"source_type", channel_type_name(type)}}));
		return QARN_RET(FAIL_BAD_DATA, "Invalid source type for set_play_from");
	}
	PLAN_EVENT_WITH(log_severity::INFO, "set_play_from", (nlohmann::json{{"source", *source}}));
	if (!playback_client_)
		return QARN_RET(FAIL_UNAVAILABLE, "No playback client");
	std::weak_ptr<int> alive = alive_;
	playback_client_->play_from(
		*source, request.immediate,
		[this, alive, sent_under = get_playback_session_mark()](play_from_response reply) {
			PLAN_EVENT_WITH(log_severity::INFO, "set_play_from_response", nlohmann::json(reply));
			if (!alive.expired())
				post_reply_plan(reply.plan, reply.transition_to, sent_under);
		},
		[](ret_t failure) {
			PLAN_EVENT_WITH(log_severity::WARN, "set_play_from_failed",
					(nlohmann::json{{"error", error_text(failure)}}));
		},
		playback_token_, QARN_FFL);
	return {};
}

ret_t qarn_playback_plan::prepare_to_play_from(const std::string &id, qarn_channel_type type,
					       std::optional<qarn_playback_request::track_ref> target,
					       std::optional<std::string> snapshot)
{
	std::optional<qarn_playback_source_input> source = playback_source_input_from_channel(id, type, target, snapshot);
	if (!source) {
		PLAN_EVENT_WITH(log_severity::ERROR, "prepare_to_play_from_invalid_source",
				(nlohmann::json{{"source_id", id}, {"source_type", channel_type_name(type)}}));
		return QARN_RET(FAIL_BAD_DATA, "Invalid source type for prepare_to_play_from");
	}
	PLAN_EVENT_WITH(log_severity::INFO, "prepare_to_play_from", (nlohmann::json{{"source", *source}}));
	if (!playback_client_)
		return QARN_RET(FAIL_UNAVAILABLE, "No playback client");
	playback_client_->prepare_to_play_from(
		*source, [] { PLAN_EVENT(log_severity::INFO, "prepare_to_play_from_succeeded"); },
		[](ret_t failure) {
			PLAN_EVENT_WITH(log_severity::WARN, "prepare_to_play_from_failed",
					(nlohmann::json{{"error", error_text(failure)}}));
		},
		playback_token_, QARN_FFL);
	return {};
}

ret_t qarn_playback_plan::queue_tracks(const std::vector<std::string> &track_ids, bool immediate)
{
	return send_queue_edit({"queue_tracks", "queue_tracks_succeeded", "add_to_queue_failed",
				&qarn_playback_client::add_to_queue},
			       track_ids, immediate);
}

ret_t qarn_playback_plan::set_queue(const std::vector<std::string> &track_ids, bool immediate)
{
	return send_queue_edit({"set_queue", "set_queue_succeeded", "set_queue_failed", &qarn_playback_client::set_queue},
			       track_ids, immediate);
}

ret_t qarn_playback_plan::send_queue_edit(const queue_edit &edit, const std::vector<std::string> &track_ids,
					  bool immediate)
{
	PLAN_EVENT_WITH(log_severity::INFO, edit.request_record,
			(nlohmann::json{{"first_as_immediate", immediate}, {"track_ids", track_ids}}));
	if (!playback_client_)
		return QARN_RET(FAIL_UNAVAILABLE, "No playback client");
	std::weak_ptr<int> alive = alive_;
	const char *answer_record = edit.answer_record;
	const char *failure_record = edit.failure_record;
	(playback_client_.get()->*edit.send)(
		track_ids, immediate,
		[this, alive, answer_record, sent_under = get_playback_session_mark()](play_from_response reply) {
			PLAN_EVENT_WITH(log_severity::INFO, answer_record,
					(nlohmann::json{{"status", reply.status},
							{"transitionTo", reply.transition_to ? nlohmann::json(*reply.transition_to)
											     : nlohmann::json(nullptr)}}));
			if (!alive.expired())
				post_reply_plan(reply.plan, reply.transition_to, sent_under);
		},
		[failure_record](ret_t failure) {
			PLAN_EVENT_WITH(log_severity::ERROR, failure_record,
					(nlohmann::json{{"error", error_text(failure)}}));
		},
		playback_token_, QARN_FFL);
	return {};
}

ret_t qarn_playback_plan::clear_queue()
{
	PLAN_EVENT(log_severity::INFO, "clear_queue");
	if (!playback_client_)
		return QARN_RET(FAIL_UNAVAILABLE, "No playback client");
	std::weak_ptr<int> alive = alive_;
	playback_client_->clear_queue(
		[this, alive, sent_under = get_playback_session_mark()](clear_queue_response reply) {
			PLAN_EVENT(log_severity::INFO, "clear_queue_succeeded");
			if (!alive.expired())
				post_reply_plan(reply.plan, std::nullopt, sent_under);
		},
		[](ret_t failure) {
			PLAN_EVENT_WITH(log_severity::ERROR, "clear_queue_failed",
					(nlohmann::json{{"error", error_text(failure)}}));
		},
		playback_token_, QARN_FFL);
	return {};
}

} // namespace qarn
