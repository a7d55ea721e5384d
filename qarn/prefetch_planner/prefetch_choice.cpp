// The choice of the next entry: whether planning may run, the upcoming
// timeline first, then the zone's channel within the allotment.

#include "qarn/app.h"
#include "qarn/channel/channel_store_interface.h"
#include "qarn/collection/schedulable_source_interface.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/play_mode.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/prefetch_planner/prefetch_planner.h"
#include "qarn/timeline/future_provider.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track/track_flags.h"
#include "qarn/track_db/track_db_interface.h"

#include <algorithm>

namespace qarn {
namespace {

constexpr const char *SCHEDULER_TASK = "scheduler::update";

} // namespace

ret_t qarn_prefetch::check_preconditions(time_point_ns now)
{
	if (peers_.tasks != nullptr)
		if (const auto task = peers_.tasks->get_task(SCHEDULER_TASK); task && task->get_last_result())
			return QARN_RET(FAIL_UNAVAILABLE, "Waiting for scheduler::update to succeed");
	bool have_entry = false;
	std::string next_id;
	{
		const std::lock_guard lock(mutex_);
		have_entry = !current_entry_.empty() || !next_entry_.empty();
		next_id = next_entry_.track_id.view();
	}
	// A running download does not stop planning: the next entry may be
	// replaced by a better one meanwhile.
	if (have_entry) {
		QARN_LOG(LOG_PREFETCH, log_severity::INFO)
			.append_string(fmt::sprintf("Already have prefetch entry: '%s'", next_id));
		return {};
	}
	if (peers_.diskcache == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "No disk cache to prefetch into");
	if (peers_.diskcache->is_read_only(now))
		return QARN_RET(FAIL_READ_ONLY, "Diskcache read only");
	if (write_error_latched_.load()) {
		QARN_LOG(LOG_PREFETCH, log_severity::DEBUG)
			.append_cstr("Not prefetching - latched diskcache write error not cleared");
		return QARN_RET(FAIL, "Diskcache write error not cleared");
	}
	return peers_.diskcache->check_ok_to_write(0);
}

ret_t qarn_prefetch::prepare(time_point_ns now)
{
	if (ret_t failed = check_preconditions(now)) {
		last_error_ = failed;
		return failed;
	}
	qarn_prefetch_entry entry;
	const choice chosen = get_next_entry_to_prefetch(now, entry);
	last_error_ = chosen.result;
	last_result_ = chosen.reason;
	QARN_LOG(LOG_PREFETCH, log_severity::INFO)
		.append_cstr("Got track '")
		.append_kv({"track_id", entry.empty() ? std::string("NO_TRACK") : std::string(entry.track_id.view())})
		.append_cstr("' result '")
		.append_kv({"prefetch_result", prefetch_reason_name(last_result_)})
		.append_cstr("' error '")
		.append_kv({"ret_string", ret_to_string(last_error_)})
		.append_cstr("' ");
	if (!entry.empty() && (!last_error_ || last_error_->get_code() == RECOVERABLE_ERROR)) {
		const std::lock_guard lock(mutex_);
		next_entry_ = std::move(entry);
	}
	return last_error_;
}

qarn_prefetch::choice qarn_prefetch::get_next_entry_to_prefetch(time_point_ns now, qarn_prefetch_entry &entry)
{
	if (peers_.diskcache != nullptr && !peers_.diskcache->is_timeline_or_burst_prefetch_allowed())
		return {PREFETCH_REASON_OVERTRANSACTION_LIMIT, {}};
	const bitrate_t bitrate = configured_bitrate();

	qarn_track_id playing;
	int32_t first = 0;
	if (peers_.timeline != nullptr) {
		qarn_timeline_entries &entries = peers_.timeline->get_entries();
		const timeline_lock_scope scope = entries.get_lock_scope(QARN_FFL);
		first = entries.get_first_unconsumed_play_pos();
		const int32_t pos = peers_.playback != nullptr ? peers_.playback->get_current_play_pos() : -1;
		if (const qarn_timeline_entry *current = entries.get(pos))
			playing = current->track_id;
	}

	bool chosen = false;
	if (peers_.future != nullptr) {
		qarn_timeline_entries &future = peers_.future->get_future();
		const timeline_lock_scope scope = future.get_lock_scope(QARN_FFL);
		for (int32_t p = std::max(first, future.get_first_play_pos()); p < future.get_last_play_pos(); ++p) {
			const qarn_timeline_entry *upcoming = future.get(p);
			if (should_prefetch_entry(upcoming, now, playing) &&
			    !load_prefetch_entry(*upcoming, bitrate, now, entry)) {
				chosen = true;
				break;
			}
		}
	}
	if (chosen) {
		++stage1_prefetches_;
		if (peers_.metrics != nullptr)
			peers_.metrics->get_metrics().families().prefetch_tracks_from_timeline_total.Increment();
		return {PREFETCH_REASON_FROM_TIMELINE, {}};
	}

	if (!prefetch_play_from_)
		return {PREFETCH_REASON_POST_TIMELINE_DISABLED, {}};
	if (use_burst_allotment_ && allotment_ <= 0) {
		if (!use_post_burst_trickle_)
			return {PREFETCH_REASON_POST_ROTATION_DISABLED, {}};
		if (peers_.diskcache != nullptr && !peers_.diskcache->is_trickle_prefetch_allowed())
			return {PREFETCH_REASON_TRICKLE_LIMIT, {}};
	}
	const choice from_channel = channel_stage(now, playing, entry);
	if (!entry.empty()) {
		entry.bitrate = bitrate;
		++stage2_prefetches_;
	}
	return from_channel;
}

qarn_prefetch::choice qarn_prefetch::channel_stage(time_point_ns now, const qarn_track_id &playing,
						   qarn_prefetch_entry &entry)
{
	const std::string id = peers_.soundzone != nullptr ? peers_.soundzone->get_channel_id() : std::string();
	const std::shared_ptr<qarn_channel_interface> channel =
		peers_.channels != nullptr ? peers_.channels->get_channel(id) : nullptr;
	auto *source = dynamic_cast<qarn_schedulable_source_interface *>(channel.get());
	if (source == nullptr) {
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf("Couldn't find a channel with ID: '%s' to prefetch from.", id));
		return {PREFETCH_REASON_UNKNOWN,
			QARN_RET(FAIL_NOT_FOUND, "Couldn't find or create a channel with ID: '%s'", id)};
	}
	int32_t status = PREFETCH_STATUS_NONE;
	const play_mode_setting mode = peers_.session != nullptr ? peers_.session->get_play_mode() : PLAY_MODE_AUTO;
	ret_t result = source->get_track_to_prefetch(std::string(playing.view()), &entry, &status, mode, now);
	return {prefetch_reason_of_status(status), std::move(result)};
}

bool qarn_prefetch::should_prefetch_entry(const qarn_timeline_entry *entry, time_point_ns now,
					  const qarn_track_id &playing)
{
	if (entry == nullptr)
		return false;
	const std::string id(entry->track_id.view());
	const auto skip = [&id](const char *before, const char *after) {
		QARN_LOG(LOG_PREFETCH, log_severity::DEBUG)
			.append_cstr(before)
			.append_kv({"track_id", id})
			.append_cstr(after);
		return false;
	};
	if (entry->playback_start < now)
		return skip("Wont prefetch ", " because it's scheduled in the past");
	if (!playing.empty() && entry->track_id.get_hash() == playing.get_hash())
		return skip("Track ", " is current track, skipping");
	// Until its download reports, the track in the engine's hands is not
	// yet marked as prefetched: without this it would be planned again.
	if (is_downloading(entry->track_id))
		return skip("Track ", " is being prefetched now, skipping");
	qarn_track *track = nullptr;
	if (peers_.track_db == nullptr || peers_.track_db->get(entry->track_id, &track) || track == nullptr)
		return skip("Can not load track ", " from db.");
	if (const playability verdict = peers_.track_db->get_playability(*track); verdict != playability::PLAYABLE) {
		QARN_LOG(LOG_PREFETCH, log_severity::DEBUG)
			.append_cstr("Track ")
			.append_kv({"track_id", id})
			.append_cstr(" is not playable (")
			.append_kv({"playability_status", playability_names().name_of(verdict).c_str()})
			.append_cstr("), won't prefetch.");
		return false;
	}
	if ((track->flags & track_flag::OFFLINE) != 0)
		return skip("Track ", " is already offline.");
	if (track->was_prefetched_recently(now))
		return skip("Track ", " was prefetched recently, skipping");
	return true;
}

ret_t qarn_prefetch::load_prefetch_entry(const qarn_timeline_entry &entry, bitrate_t bitrate, time_point_ns now,
					 qarn_prefetch_entry &out)
{
	const std::string id(entry.track_id.view());
	if (qarn_timeline_entry_data_vesk_accessor::has_vesk_data(entry) && !entry.audio_url)
		return QARN_RET(FAIL_UNAVAILABLE, "Can not prefetch entry '%s' without an URL", id);
	qarn_track *track = nullptr;
	if (peers_.track_db == nullptr || peers_.track_db->get(entry.track_id, &track) || track == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "Can not load track:%s from track db.", id);
	// Read only to prove the track's stored record loads.
	qarn_track_full full;
	if (peers_.track_db->load_track_full(track, full))
		return QARN_RET(FAIL_UNAVAILABLE, "Can not load track full:%s from track db.", id);
	out.clear();
	out.track_id = track->id;
	out.bitrate = bitrate;
	out.time = now;
	out.url = entry.audio_url;
	out.gain = entry.gain;
	return {};
}

} // namespace qarn
