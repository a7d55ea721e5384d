// What other modules report about one track: prefetch outcomes, plays,
// durations, requests for an update check or a mark-delete pass.

#include "qarn/track_db_module/track_db.h"

#include "qarn/log/log.h"
#include "qarn/log/log_entry.h"

#include <cstdlib>

namespace qarn {

void qarn_track_db::mark_dirty(qarn_track &track)
{
	track.flags |= track_flag::DIRTY;
	files_->set_ram_dirty();
}

void qarn_track_db::mark_dirty_durable(qarn_track &track)
{
	mark_dirty(track);
	write_back_soon();
}

void qarn_track_db::write_back_soon(duration_ns within)
{
	if (task_manager_ == nullptr)
		return;
	const std::shared_ptr<qarn_task_interface> task = task_manager_->get_task(WRITEBACK_TASK);
	if (task && task->get_last_result())
		return;
	log_task_request(task_manager_->run_within(WRITEBACK_TASK, within, QARN_FFL));
}

ret_t qarn_track_db::set_time_prefetched(const qarn_track_id &id, time_point_ns t)
{
	qarn_track *track = nullptr;
	if (ret_t ret = get(id, &track))
		return ret;
	if (track->time_prefetched != t) {
		track->time_prefetched = t;
		mark_dirty(*track);
	}
	return {};
}

ret_t qarn_track_db::set_time_played(const qarn_track_id &id, time_point_ns t)
{
	qarn_track *track = nullptr;
	if (ret_t ret = get(id, &track))
		return ret;
	if (track->time_played != t) {
		track->time_played = t;
		mark_dirty(*track);
	}
	return {};
}

ret_t qarn_track_db::set_etag(const qarn_track_id &id, const std::string &etag)
{
	if (etag.size() > MAX_ETAG_SIZE)
		return QARN_RET(FAIL_PARAM, "Entity tag of %d bytes for track '%s' is too long", etag.size(), id.c_str());
	qarn_track *track = nullptr;
	if (ret_t ret = get(id, &track))
		return ret;
	if (track->etag != etag) {
		track->etag = etag;
		mark_dirty_durable(*track);
	}
	return {};
}

ret_t qarn_track_db::mark_prefetch_track_success(const qarn_track_id &id, time_point_ns t)
{
	ret_t flags = change_flags(id, track_flag::PREFETCHED, track_flag::PERMA_FAIL,
				   qarn_ffl{__FILE__, "mark_prefetch_track_success", __LINE__, nullptr});
	return ret_chain_move(std::move(flags), set_time_prefetched(id, t));
}

ret_t qarn_track_db::mark_prefetch_track_fail(const qarn_track_id &id, time_point_ns t, bool permanent)
{
	ret_t flags;
	if (permanent)
		flags = change_flags(id, track_flag::PERMA_FAIL, 0,
				     qarn_ffl{__FILE__, "mark_prefetch_track_fail", __LINE__, nullptr});
	return ret_chain_move(std::move(flags), set_time_prefetched(id, t));
}

ret_t qarn_track_db::sync_track(const qarn_track_id &id)
{
	qarn_track *track = nullptr;
	if (ret_t ret = get(id, &track))
		return ret;
	// Only first in the next batch; the check's answer writes the record.
	track->flags |= track_flag::SYNC_DIRTY;
	return run_task_now(UPDATE_TRACK_TASK, qarn_ffl{__FILE__, "sync_track", __LINE__, nullptr});
}

ret_t qarn_track_db::mark_synced(const qarn_track_id &id, time_point_ns time)
{
	qarn_track *track = nullptr;
	if (ret_t ret = get(id, &track))
		return ret;
	track->mark_synced(time);
	mark_dirty_durable(*track);
	return {};
}

ret_t qarn_track_db::request_mark_delete()
{
	if (task_manager_ == nullptr)
		return {};
	return task_manager_->run_now(MARK_DELETE_TASK, qarn_ffl{__FILE__, "request_mark_delete", __LINE__, nullptr});
}

ret_t qarn_track_db::update_track_duration(const qarn_track_id &id, int32_t duration_ms)
{
	qarn_track *track = nullptr;
	if (ret_t ret = get(id, &track))
		return ret;
	if (track->duration_ms == duration_ms)
		return {};
	const int64_t diff = std::llabs(static_cast<int64_t>(track->duration_ms) - duration_ms);
	if (diff > 20000) {
		const log_severity severity = diff > 30000 ? log_severity::WARN : log_severity::NOTICE;
		QARN_LOG(LOG_TRACKDB, severity)
			.append_cstr("Considerable track duration diff between Content-API and audio file is: ")
			.append_kv(make_log_kv(diff * NS_PER_MS))
			.append_cstr(", for track_id: ")
			.append_kv({"track_id", std::string(id.view())});
	}
	track->duration_ms = duration_ms;
	mark_dirty(*track);
	return {};
}

} // namespace qarn
