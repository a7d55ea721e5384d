#include "corvo-state/sequencing_service.h"

#include "corvo-state/message_conversions.h"
#include "corvo-state/module_missing.h"

#include "proto-util/time_convert.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/timeline/timeline_entries.h"
#include "qarn/track/track_full.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/file_ops.h"
#include "util/thread_role.h"
#include "util/time.h"

#include <algorithm>
#include <cstring>

using namespace qarn;

namespace corvo_state {

namespace {

constexpr duration_ns PUSHBACK_DELAY = 500 * NS_PER_MS;

// The album image's file path of a track message, made on the way.
Display::Image::Sizes &image_sizes(Track &track)
{
	return *track.mutable_album()->mutable_display()->mutable_image()->mutable_sizes();
}

bool has_image_path(const Track &track)
{
	return track.has_album() && track.album().has_display() && track.album().display().has_image() &&
	       track.album().display().image().has_sizes() &&
	       !track.album().display().image().sizes().corvo_file_path().empty();
}

} // namespace

sequencing_service::entry_copy::entry_copy(const qarn_timeline_entry &entry, const std::string &queue_id)
	: track_id(entry.track_id), from_queue(queue_id == entry.collection_id), playback_start(entry.playback_start),
	  source(entry), origin(entry.origin)
{
}

// The lock guards only this copy: the track-database reads of the
// conversion come after it, so the playback thread, which only tries the
// lock for short times, never waits behind them.
ret_t sequencing_service::copy_window(const std::string &queue_id, window_copy &out)
{
	const int32_t p = peers_.playing_pos();
	qarn_timeline_entries &entries = *peers_.timeline;
	const time_point_ns locked_at = steady_now();
	const timeline_lock_scope scope = entries.get_lock_scope(QARN_FFL);
	const int32_t end = entries.get_last_play_pos() - 1;
	const int32_t begin = entries.get_first_play_pos();
	int32_t first = 0;
	int32_t last = 0;
	if (p < 0) {
		last = end;
		first = std::max(begin, end - num_recent_);
	} else {
		first = std::max(begin, p - num_recent_);
		last = std::min(end, p + num_upcoming_);
	}
	out.first = first;
	out.playing = p;
	if (last >= first)
		out.entries.reserve(static_cast<size_t>(last - first + 1));
	for (int32_t pos = first; pos <= last; ++pos) {
		const qarn_timeline_entry *e = entries.get(pos);
		if (!e) {
			last_lock_hold_ = steady_now() - locked_at;
			return qarn_make_ret_fmt(FAIL_BAD_INDEX, QARN_FFL, "bad play position in timeline: %d", pos);
		}
		out.entries.emplace_back(*e, queue_id);
	}
	last_lock_hold_ = steady_now() - locked_at;
	return {};
}

void sequencing_service::fill_view(const entry_copy &entry, int32_t pos, TimelineEntry &out)
{
	out.set_from_queue(entry.from_queue);
	to_timestamp(entry.playback_start, *out.mutable_timestamp());
	out.set_timeline_id(std::to_string(pos));
	fill_playback_source(*out.mutable_playback_source(), entry.source);
	if (entry.origin)
		origin_to_data(*entry.origin, *out.mutable_origin());
}

ret_t sequencing_service::convert_track(const qarn_track_id &id, int32_t pos, TimelineEntry &out,
					track_source &source)
{
	qarn_track *track = nullptr;
	if (ret_t failed = peers_.track_db->get(id, &track))
		return failed;
	if (track != nullptr)
		source.record = {track->disk_offset, track->time_synced};
	// The same record (and the index record's length) means the message
	// shown is still the record's.
	const int64_t before = static_cast<int64_t>(pos) - timeline_first_;
	const bool held = before >= 0 && before < static_cast<int64_t>(track_records_.size());
	const Track *shown = held ? &timeline_[static_cast<size_t>(before)].track() : nullptr;
	if (source.record.disk_offset != 0 && shown != nullptr &&
	    track_records_[static_cast<size_t>(before)] == source.record && shown->id() == id.view() &&
	    shown->duration_ms() == track->duration_ms) {
		// The comparison reads only the id: the message moves over once
		// the window is known to have changed.
		out.mutable_track()->set_id(std::string(id.view()));
		source.reuse = static_cast<int32_t>(before);
		return {};
	}
	qarn_track_full full;
	if (ret_t failed = peers_.track_db->load_track_full(track, full))
		return failed;
	fill_track(*out.mutable_track(), full);
	return {};
}

void sequencing_service::adopt_window(std::vector<TimelineEntry> views, int32_t first,
				      const std::vector<track_source> &sources, int32_t current)
{
	track_records_.resize(sources.size());
	for (size_t k = 0; k < sources.size(); ++k) {
		track_records_[k] = sources[k].record;
		if (sources[k].reuse < 0)
			continue;
		// Without the file path, as a message read anew: the response
		// fills it in from the files kept then.
		Track &kept = *timeline_[static_cast<size_t>(sources[k].reuse)].mutable_track();
		image_sizes(kept).clear_corvo_file_path();
		views[k].mutable_track()->Swap(&kept);
	}
	log_timeline_change(views, current);
	timeline_ = std::move(views);
	timeline_first_ = first;
	current_index_ = current;
}

ret_t sequencing_service::get_timeline()
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (!peers_.timeline || !peers_.playing_pos || !peers_.track_db || !peers_.queue_collection_id)
		return module_missing("unable to get modules", QARN_FFL);
	const std::string queue_id = peers_.queue_collection_id();
	window_copy window;
	if (ret_t failed = copy_window(queue_id, window))
		return failed;

	const size_t count = window.entries.size();
	bool changed = timeline_.size() != count;
	std::vector<TimelineEntry> views(count);
	std::vector<track_source> sources(count);
	std::map<qarn_track_id, std::string> kept_files;
	int32_t current = static_cast<int32_t>(count);
	for (size_t k = 0; k < count; ++k) {
		const qarn_track_id &id = window.entries[k].track_id;
		const int32_t pos = window.first + static_cast<int32_t>(k);
		TimelineEntry &t = views[k];
		fill_view(window.entries[k], pos, t);
		if (ret_t failed = convert_track(id, pos, t, sources[k])) {
			QARN_LOG_FAILURE(failed, LOG_CORVO_STATE, log_severity::ERROR);
			t.Clear();
			sources[k] = {};
			continue;
		}
		if (pos == window.playing)
			current = static_cast<int32_t>(k);
		if (!changed)
			changed = !same_timeline_entry(timeline_[k], t);
		if (auto file = album_image_files_.find(id); file != album_image_files_.end()) {
			kept_files[id] = std::move(file->second);
			album_image_files_.erase(file);
		}
	}

	ret_t result;
	for (const auto &[id, path] : album_image_files_) {
		if (ret_t failed = checked_unlink(path))
			result = ret_chain(result, std::move(failed));
	}
	album_image_files_ = std::move(kept_files);

	changed = changed || current_index_ != current;
	if (!changed)
		return result;
	adopt_window(std::move(views), window.first, sources, current);
	pack_timeline_with_pushback();
	return result;
}

void sequencing_service::log_timeline_change(const std::vector<TimelineEntry> &entries, int32_t current) const
{
	if (!log_enabled(LOG_CORVO_STATE, log_severity::DEBUG))
		return;
	auto id_at = [&entries](int32_t i) {
		return i >= 0 && static_cast<size_t>(i) < entries.size() ? entries[static_cast<size_t>(i)].timeline_id()
									 : std::string();
	};
	QARN_LOG(LOG_CORVO_STATE, log_severity::DEBUG)
		.append_cstr("timeline updated, current: ")
		.append_kv({"current_timeline_id", id_at(current)})
		.append_cstr(" next: ")
		.append_kv({"next_timeline_id", id_at(current + 1)});
}

void sequencing_service::pack_timeline_with_pushback()
{
	QARN_LOG(LOG_CORVO_STATE, log_severity::DEBUG)
		.append_cstr("timeline update debounce at: ")
		.append_string(format_time_utc(qarn_now()));
	if (!pushback_timer_)
		return;
	pushback_timer_->cancel();
	std::weak_ptr<char> alive = alive_;
	pushback_timer_->async_wait_after(PUSHBACK_DELAY, [this, alive](const ret_t &fired) {
		if (fired || alive.expired())
			return;
		sequencing_result record;
		fill_timeline_response(*record.response().mutable_timeline());
		record.add(SEQUENCING_STATE_TIMELINE);
		notifications().notify(record);
	});
}

void sequencing_service::fill_timeline_response(TimelineResponse &out)
{
	for (size_t i = 0; i < timeline_.size(); ++i) {
		TimelineEntry &m = timeline_[i];
		if (m.has_track() && !m.track().id().empty() && !has_image_path(m.track())) {
			Track &track = *m.mutable_track();
			const bool fetch = static_cast<int32_t>(i) >= current_index_;
			image_sizes(track).set_corvo_file_path(get_album_image_file_url(qarn_track_id(track.id()), fetch));
		}
		*out.add_entries() = m;
	}
	out.set_current_index(current_index_);
}

} // namespace corvo_state
