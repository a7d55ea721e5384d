// Track notifications of the engine applied to the timeline: which entry
// started, is heard, paused, resumed, stopped or failed, with the playback
// events reported for it.

#include "qarn/app.h"
#include "qarn/event.h"
#include "qarn/event_util.h"
#include "qarn/interfaces/playback_plan_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback/playback.h"
#include "qarn/playback_event/playback_event.h"
#include "qarn/timeline/timeline_flag.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/util/metrics.h"
#include "util/thread_role.h"

#include <algorithm>
#include <utility>

namespace qarn {

namespace {

using notify = engine_callbacks;

struct failure_kind {
	timeline_flag flag;
	int32_t reason;
};

// The flag and failed-track reason of a failure notification.
std::optional<failure_kind> failure_of(int32_t type)
{
	switch (type) {
	case notify::kLocalPlaybackHttpFailed:
		return failure_kind{timeline_flag::HttpFail, 3};
	case notify::kLocalPlaybackDecoderOpenFailed:
		return failure_kind{timeline_flag::DecoderOpenFail, 4};
	case notify::kLocalPlaybackDecoderFailed:
		return failure_kind{timeline_flag::DecoderFail, 4};
	case notify::kLocalPlaybackEncryptionFailed:
		return failure_kind{timeline_flag::EncryptionFail, 5};
	case notify::kLocalPlaybackDiskcacheFailed:
		return failure_kind{timeline_flag::DiskcacheFail, 6};
	case notify::kLocalPlaybackBadTrack:
		return failure_kind{timeline_flag::BadTrack, 7};
	case notify::kLocalPlaybackUnknownFailed:
		return failure_kind{timeline_flag::UnknownFail, 0};
	default:
		return std::nullopt;
	}
}

// The entry's stop event of that id; none once its events were trimmed.
qarn_playback_event_stop *stop_event_of(qarn_timeline_entry &entry, int32_t id)
{
	for (const auto &event : entry.playback_events.events())
		if (auto *stop = dynamic_cast<qarn_playback_event_stop *>(event.get()); stop != nullptr && stop->id == id)
			return stop;
	return nullptr;
}

TransitionReason stop_reason(const qarn_timeline_entry &entry)
{
	if (entry.has_any_flags(failed_flags))
		return entry.has_flags(timeline_flag::HttpFail) ? TransitionReason::ErrorDownload
								: TransitionReason::ErrorPlayback;
	if (entry.has_flags(timeline_flag::Quit))
		return TransitionReason::AppShutdown;
	if (entry.has_any_flags(timeline_flag::SkippedByChannel | timeline_flag::SkippedByQueue |
				timeline_flag::SkippedByBlock))
		return TransitionReason::SkippedByApp;
	if (entry.has_flags(timeline_flag::SkippedByUser))
		return TransitionReason::SkippedByUser;
	return TransitionReason::OK;
}

} // namespace

// One track notification of the engine, as the handler of its kind takes it.
struct qarn_playback::track_notice {
	const qarn_track_id &track_id;
	int32_t index;
	int32_t position_ms;
	time_point_ns time;
	// The track boundaries the chain had taken in when the engine told it.
	uint64_t chain_boundaries;

	duration_ns position() const { return static_cast<duration_ns>(position_ms) * NS_PER_MS; }
};

ret_t qarn_playback::handle_timeline_event(int32_t type, const qarn_track_id &track_id, int32_t timeline_index,
					   int32_t track_position_ms, time_point_ns time, uint64_t chain_boundaries)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (timeline_ == nullptr)
		return {};
	QARN_ASSERT_WINDOW_LOCKED(timeline_->get_entries());
	const track_notice notice{track_id, timeline_index, track_position_ms, time, chain_boundaries};
	if (const auto failure = failure_of(type))
		return on_track_failed(notice, failure->flag, failure->reason);
	switch (type) {
	case notify::kLocalPlaybackTransitionStart:
		return flag_notice(notice, timeline_flag::TransitionStarted, timeline_flag::None);
	case notify::kLocalPlaybackHttpStreamStarted:
		return flag_notice(notice, timeline_flag::Streamed, timeline_flag::None);
	case notify::kLocalPlaybackNotifyStartTrack:
		return on_start_track(notice);
	case notify::kLocalPlaybackNotifyDidStartTrack:
		return on_did_start_track(notice);
	case notify::kLocalPlaybackNotifyStopTrack:
		return on_stop_track(notice);
	case notify::kLocalPlaybackNotifyPauseTrack:
		return on_pause_track(notice);
	case notify::kLocalPlaybackNotifyResumeTrack:
		return on_resume_track(notice);
	default:
		return {};
	}
}

qarn_timeline_entry *qarn_playback::notice_entry(const track_notice &notice)
{
	return timeline_->get_entries().get(notice.index);
}

ret_t qarn_playback::flag_notice(const track_notice &notice, timeline_flag set, timeline_flag clear)
{
	return timeline_->flag_entry(notice.index, set, clear, true);
}

ret_t qarn_playback::fire_track_event(const track_notice &notice, t_event type, qarn_event_data data)
{
	qarn_event event;
	event.type = type;
	event.time = notice.time;
	event.ffl = QARN_FFL;
	event.data = std::move(data);
	return app_->fire_event(std::move(event));
}

bool qarn_playback::is_bad_notice(const track_notice &notice, const char *what)
{
	if (notice.index >= 0)
		return false;
	QARN_LOG(LOG_CORVO, log_severity::WARN).append_string(fmt::format("{}: bad timeline index {}", what, notice.index));
	return true;
}

ret_t qarn_playback::on_track_failed(const track_notice &notice, timeline_flag flag, int32_t reason)
{
	ret_t r = flag_notice(notice, flag, timeline_flag::None);
	if (const qarn_timeline_entry *entry = notice_entry(notice))
		fire_failed_track_event(entry->track_id.c_str(), *app_, reason, entry->ondemand, QARN_FFL);
	else
		r = ret_chain(r, QARN_RET(FAIL_BAD_INDEX, "invalid timeline_index:%d when fire_failed_track_event",
					  notice.index));
	return r;
}

ret_t qarn_playback::on_start_track(const track_notice &notice)
{
	if (is_bad_notice(notice, "StartTrack"))
		return {};
	// What starts while the session counts the player offline is stored and
	// reported as such.
	const bool online = session_ != nullptr && session_->get_online_state() == qarn_session_interface::ONLINE;
	const timeline_flag started = online ? timeline_flag::Started : timeline_flag::Started | timeline_flag::StartedOffline;
	ret_t r = flag_notice(notice, started, timeline_flag::Stopped | timeline_flag::Pending);
	r = ret_chain(r, timeline_->set_playtime(notice.index, notice.time));
	if (qarn_metric_families *families = metrics())
		families->playback_item_started.Increment();
	const qarn_timeline_entry *entry = notice_entry(notice);
	if (entry == nullptr)
		return ret_chain(r, QARN_RET(FAIL_BAD_INDEX, "Failed to get entry at %d", notice.index));
	if (entry->track_id != notice.track_id) {
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::format("StartTrack id MISMATCH at {} (entry: {} != notified: {}), "
						   "requesting reinit_at_end_of_song too be safe.",
						   notice.index, entry->track_id.c_str(), notice.track_id.c_str()));
		if (session_ != nullptr)
			session_->reinit_at_end_of_song.store(true);
	}
	return r;
}

ret_t qarn_playback::on_did_start_track(const track_notice &notice)
{
	if (is_bad_notice(notice, "StartTrack"))
		return {};
	const qarn_timeline_entry *entry = notice_entry(notice);
	if (entry == nullptr)
		return {};
	const std::string id = entry->track_id.c_str();
	const bool started = entry->has_flags(timeline_flag::Started);
	ret_t r = timeline_->add_playback_event_to_entry(
		notice.index, std::make_unique<qarn_playback_event_start>(
				      notice.time, notice.position(),
				      playback_plan_ != nullptr ? playback_plan_->take_item_started_reply_to(*entry)
								: std::nullopt));
	// Heard from here on: what the scrobbler reports and the played-length
	// check looks at. Nothing else marks a track played, so without it no
	// track that simply played to its end would ever be reported.
	if (started)
		r = ret_chain(r, flag_notice(notice,
					     timeline_flag::Playing | timeline_flag::ScrobblePending | timeline_flag::Played,
					     timeline_flag::None));
	else
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::format("DidStartTrack event is triggered before StartTrack event at {} "
						   "(entry: {} != notified: {})",
						   notice.index, id, notice.track_id.c_str()));
	QARN_LOG_FAILURE(fire_track_event(notice, TRACK_STARTED,
					  qarn_event_track_started{id, notice.index, notice.position_ms,
								   std::string(notice.track_id.c_str()), entry->item_id}),
		     LOG_CORVO, log_severity::ERROR);
	return r;
}

ret_t qarn_playback::on_stop_track(const track_notice &notice)
{
	if (is_bad_notice(notice, "StopTrack"))
		return {};
	ret_t r = flag_notice(notice, timeline_flag::None, timeline_flag::Pending);
	const qarn_timeline_entry *entry = notice_entry(notice);
	std::string id;
	if (entry == nullptr) {
		r = ret_chain(r, QARN_RET(FAIL_BAD_INDEX, "Failed to get entry at %d", notice.index));
	} else {
		id = entry->track_id.c_str();
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
			.append_cstr("engine_callbacks::kLocalPlaybackNotifyStopTrack timeline_index: ")
			.append_kv({"timeline_index", notice.index})
			.append_cstr(" track_id: '")
			.append_kv({"id", id})
			.append_cstr("' track_pos_ms: ")
			.append_kv({"duration", notice.position_ms});
		if (!r && !is_paused() && !entry->has_any_flags(skipped_flags | failed_flags) &&
		    entry->has_flags(timeline_flag::Played))
			post_played_duration_check(*entry, notice.position(), notice.index);
	}
	QARN_LOG_FAILURE(timeline_->update_played_time(notice.index, notice.position(), QARN_FFL), LOG_CORVO,
		     log_severity::ERROR);
	r = ret_chain(r, fire_track_event(notice, TRACK_STOPPED,
					  qarn_event_track_stopped{id, notice.index, notice.position_ms}));
	r = ret_chain(r, flag_notice(notice, timeline_flag::Stopped | timeline_flag::ScrobblePending,
				     timeline_flag::Playing));
	if (!expect_playback_.load() && (soundzone_ == nullptr || soundzone_->get_channel_id().empty())) {
		r = ret_chain(r, flag_notice(notice, timeline_flag::SkippedByChannel, timeline_flag::None));
		log_timeline_reason("SkippedByChannel", notice.track_id, QARN_FFL,
				    static_cast<double>(notice.position_ms));
	}
	if (entry != nullptr)
		r = ret_chain(r, close_stopped_entry(notice));
	if (session_ != nullptr && session_->reinit_at_end_of_song.exchange(false)) {
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO)
			.append_cstr("Track stopped and reinit_at_end_of_song = true : doing reinit");
		request_reinit("reinit_at_end_of_song", QARN_FFL);
	}
	return r;
}

ret_t qarn_playback::close_stopped_entry(const track_notice &notice)
{
	qarn_timeline_entry &entry = *notice_entry(notice);
	const int32_t stop_id = entry.playback_events.get_next_id();
	stopped_end end{notice.index, notice.position(), stop_id, notice.chain_boundaries + 1, std::nullopt};
	const duration_ns unheard = entry.has_any_flags(failed_flags) ? 0 : unheard_of(end);
	const duration_ns heard = std::max<duration_ns>(notice.position() - unheard, 0);
	const ret_t r = timeline_->add_playback_event_to_entry(
		notice.index, std::make_unique<qarn_playback_event_stop>(notice.time, heard,
									 static_cast<int32_t>(stop_reason(entry)),
									 std::nullopt));
	// A track that ends with its end heard (or failed before any audio)
	// leaves the ends held before it waiting for the output.
	if (unheard <= 0) {
		count_ended_entry(entry);
		return r;
	}
	// Each end waits for its own: a track shorter than the fade ends while
	// the end of the one before is still to come. Beyond the bound the
	// oldest closes with what the chain says of it now.
	if (ends_in_chain_.size() >= MAX_ENDS_IN_CHAIN) {
		const stopped_end oldest = ends_in_chain_.front();
		ends_in_chain_.pop_front();
		finish_end_in_chain(oldest);
	}
	// Not reported while the chain holds the end (the last seconds of a
	// fade): the played time and the stop say what has been heard so far,
	// which is what a kill leaves in the saved state.
	entry.end_in_chain = true;
	ends_in_chain_.push_back(end);
	QARN_LOG_FAILURE(timeline_->update_played_time(notice.index, heard, QARN_FFL), LOG_CORVO,
			 log_severity::ERROR);
	return r;
}

void qarn_playback::set_heard(qarn_timeline_entry &entry, const stopped_end &end, duration_ns heard)
{
	QARN_LOG_FAILURE(timeline_->update_played_time(end.index, heard, QARN_FFL), LOG_CORVO,
			 log_severity::ERROR);
	if (qarn_playback_event_stop *stop = stop_event_of(entry, end.stop_id))
		stop->position = heard;
}

void qarn_playback::finish_ends_in_chain()
{
	QARN_ASSERT_PLAYBACK_THREAD();
	const std::deque<stopped_end> ends = std::exchange(ends_in_chain_, {});
	for (const stopped_end &end : ends)
		finish_end_in_chain(end);
}

void qarn_playback::finish_end_in_chain(const stopped_end &end)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	// The window may have been refilled since (a restore), with the entry
	// closed there already.
	qarn_timeline_entry *entry = timeline_ != nullptr ? timeline_->get_entries().get(end.index) : nullptr;
	if (entry == nullptr || !entry->end_in_chain)
		return;
	entry->end_in_chain = false;
	set_heard(*entry, end, std::max<duration_ns>(end.position - unheard_of(end), 0));
	if (qarn_playback_event_stop *stop = stop_event_of(*entry, end.stop_id))
		stop->time = qarn_now();
	count_ended_entry(*entry);
	// The report it waited for can go now.
	QARN_LOG_FAILURE(app_->fire_event_no_data(PLAYBACK_EVENT_ADDED, qarn_now(), QARN_FFL), LOG_CORVO,
			 log_severity::ERROR);
}

void qarn_playback::follow_ends_in_chain()
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (ends_in_chain_.empty())
		return;
	// Tried again next tick while another thread holds the timeline.
	const window_lock lock = lock_timeline_for(0);
	if (!lock)
		return;
	// Each closes as the output passes its own end, in whatever order.
	for (auto end = ends_in_chain_.begin(); end != ends_in_chain_.end();) {
		const duration_ns unheard = unheard_of(*end);
		if (end->dropped || unheard <= 0) {
			const stopped_end heard = *end;
			end = ends_in_chain_.erase(end);
			finish_end_in_chain(heard);
			continue;
		}
		// What a kill leaves in the saved state: what has been heard so far.
		qarn_timeline_entry *entry = timeline_->get_entries().get(end->index);
		const duration_ns heard = std::max<duration_ns>(end->position - unheard, 0);
		if (entry != nullptr && entry->end_in_chain && entry->played_time != heard)
			set_heard(*entry, *end, heard);
		++end;
	}
}

ret_t qarn_playback::on_pause_track(const track_notice &notice)
{
	if (is_bad_notice(notice, "PauseTrack"))
		return {};
	std::string id;
	ret_t r;
	if (const qarn_timeline_entry *entry = notice_entry(notice)) {
		id = entry->track_id.c_str();
		r = timeline_->add_playback_event_to_entry(
			notice.index,
			std::make_unique<qarn_playback_event_pause>(
				notice.time, true, notice.position(),
				playback_plan_ != nullptr ? playback_plan_->take_paused_reply_to() : std::nullopt));
		QARN_LOG_FAILURE(timeline_->update_played_time(notice.index, notice.position(), QARN_FFL), LOG_CORVO,
			     log_severity::ERROR);
	} else {
		r = QARN_RET(FAIL_BAD_INDEX, "Failed to get entry at %d", notice.index);
	}
	r = ret_chain(r, fire_track_event(notice, TRACK_PAUSED, qarn_event_track_paused{id, notice.position_ms}));
	return ret_chain(r, flag_notice(notice, timeline_flag::WasPaused, timeline_flag::Playing));
}

ret_t qarn_playback::on_resume_track(const track_notice &notice)
{
	if (is_bad_notice(notice, "ResumeTrack"))
		return {};
	const qarn_timeline_entry *entry = notice_entry(notice);
	if (entry == nullptr)
		return {};
	const std::string id = entry->track_id.c_str();
	const bool resumable = entry->has_flags(timeline_flag::Started) && !entry->has_flags(timeline_flag::Playing);
	ret_t r = timeline_->add_playback_event_to_entry(
		notice.index, std::make_unique<qarn_playback_event_pause>(
				      notice.time, false, notice.position(),
				      playback_plan_ != nullptr ? playback_plan_->take_resumed_reply_to() : std::nullopt));
	if (resumable) {
		r = ret_chain(r, flag_notice(notice, timeline_flag::Playing | timeline_flag::ScrobblePending |
							     timeline_flag::WasResumed,
					     timeline_flag::None));
		QARN_LOG_FAILURE(fire_track_event(notice, TRACK_RESUMED, qarn_event_track_resumed{id, notice.position_ms}),
			     LOG_CORVO, log_severity::ERROR);
	} else {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::format("ResumeTrack event is triggered before StartTrack event at {} "
						   "(entry: {} != notified: {})",
						   notice.index, id, notice.track_id.c_str()));
	}
	return r;
}

void qarn_playback::count_ended_entry(const qarn_timeline_entry &entry)
{
	qarn_metric_families *families = metrics();
	if (families == nullptr)
		return;
	// The first that the entry has names why it ended.
	static constexpr timeline_flag END_REASONS[] = {
		timeline_flag::HttpFail,	 timeline_flag::DecoderFail,	 timeline_flag::DecoderOpenFail,
		timeline_flag::DiskcacheFail,	 timeline_flag::EncryptionFail,	 timeline_flag::FailNotifyQueue,
		timeline_flag::BadTrack,	 timeline_flag::UnknownFail,	 timeline_flag::Quit,
		timeline_flag::SkippedByBlock,	 timeline_flag::SkippedByChannel, timeline_flag::SkippedByQueue,
		timeline_flag::SkippedByUser,
	};
	families->played_seconds.Increment(to_seconds(std::max<duration_ns>(entry.played_time, 0)));
	const std::string source = qarn_timeline_entry_data_vesk_accessor::has_vesk_data(entry) ? "vesk" : "corvo";
	const auto *reason = std::ranges::find_if(END_REASONS, [&](timeline_flag f) { return entry.has_flags(f); });
	if (reason == std::end(END_REASONS)) {
		families->playback_item_ended.Add({{"source", source}, {"reason", "Natural"}}).Increment();
		return;
	}
	const name_table<timeline_flag> &names = timeline_flag_names();
	families->playback_item_ended.Add({{"source", source}, {"reason", names.name_of(*reason)}}).Increment();
	for (const auto &[flag, name] : names.entries)
		if (any(flag & failed_flags) && entry.has_flags(flag))
			families->playback_item_error.Add({{"source", source}, {"reason", name}}).Increment();
}

} // namespace qarn
