// The prefetch pass: a few tracks at a time, those playing and coming next
// first, then tracks whose audio is cached, get their album image
// downloaded into the cache before anyone asks for it.

#include "qarn/album_image/fetch_album_image.h"

#include "qarn/album_image/image_download.h"
#include "qarn/config.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/request/request_manager.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/promise.h"

#include <fmt/printf.h>

#include <vector>

namespace qarn {
namespace {

// Both phases pass over a track with either flag: one has its image already, the other must not be
// requested twice.
constexpr uint64_t IN_PROGRESS_OR_DONE = track_flag::IMAGE_DOWNLOADED | track_flag::IMAGE_DOWNLOADING;

// The room a decoded image of the entry's size would take.
int64_t size_estimate(const image &entry)
{
	// A 640 by 640 entry gives 640 * 640 * 4 = 1638400. Widening the first factor makes the whole
	// product 64-bit; 30000 * 30000 * 4 would not fit an int.
	return static_cast<int64_t>(static_cast<int16_t>(entry.width)) * static_cast<int16_t>(entry.height) * 4;
}

} // namespace

// Gathers up to PREFETCH_BATCH tracks, first from the timeline and then, unless timeline_only is
// set, from the database, and starts a download for each. Success means that the downloads were
// started or passed over, not that they have ended.
ret_t qarn_fetch_album_image::album_image_prefetch(qarn_promise *promise, bool timeline_only)
{
	const qarn_config &config = session_->get_config();
	if (!config.get_bool("download_images", nullptr, true) || !config.get_bool("diskcache", "enabled", nullptr, true)) {
		QARN_LOG(LOG_ALBUM_IMAGE, log_severity::INFO).append_cstr("Image downloading is disabled by config");
		return {};
	}
	if (content_provider() == 0)
		return QARN_RET(FAIL_MISS_DATA, "No engine set");
	if (track_db_ == nullptr || diskcache_ == nullptr || request_manager_ == nullptr)
		return QARN_RET(FAIL_MISS_DATA, "No track database, disk cache or request manager");
	// A download writes to both stores, flags to the database and bytes to the cache, so the pass
	// ends here if either is read-only.
	if (track_db_->is_read_only())
		return QARN_RET(FAIL_READ_ONLY, "Track DB is read-only, cannot fetch album image");
	if (diskcache_->is_read_only(qarn_now()))
		return QARN_RET(FAIL_READ_ONLY, "Diskcache is read-only, cannot fetch album image");

	std::vector<qarn_track_id> candidates;
	if (timeline_ != nullptr) {
		qarn_timeline_entries &entries = timeline_->get_entries();
		// Held only while the entries are walked; the scope ends before the first download is
		// started.
		const timeline_lock_scope lock = entries.get_lock_scope(QARN_FFL);
		const int32_t end = entries.get_last_play_pos();
		// The position in end is not visited: a start of 3 and an end of 6 look at 3, 4 and 5.
		// Without a playback object the walk begins at -1, and positions without an entry are
		// skipped.
		const int32_t start = playback_ != nullptr ? playback_->get_current_play_pos() : -1;
		for (int32_t pos = start; pos < end && candidates.size() < PREFETCH_BATCH; ++pos) {
			const qarn_timeline_entry *entry = entries.get(pos);
			if (entry == nullptr)
				continue;
			uint64_t flags = 0;
			if (ret_t r = track_db_->get_track_flags(entry->track_id, &flags)) {
				// An entry may name a track the database does not have. That concerns this entry
				// alone, while another error ends the pass.
				if (ret_has_code(r, FAIL_NOT_FOUND))
					continue;
				return r;
			}
			if ((flags & IN_PROGRESS_OR_DONE) == 0)
				candidates.push_back(entry->track_id);
		}
	}
	if (!timeline_only) {
		// Fills only the places the timeline left free: if the batch were 4 and the timeline gave
		// 3, one track would be taken here.
		const int32_t count = track_db_->get_track_count();
		for (int32_t i = 0; i < count && candidates.size() < PREFETCH_BATCH; ++i) {
			const qarn_track *track = track_db_->get_track_by_index(i);
			if (track == nullptr) {
				QARN_LOG(LOG_ALBUM_IMAGE, log_severity::WARN)
					.append_cstr("Cannot get track from db by index ")
					.append_kv({"index", i});
				continue;
			}
			// DOWNLOAD_UNAVAILABLE is set by download_image for a track without a usable address.
			// The timeline phase does not test it, so such a track is still tried when it is about
			// to play.
			if ((track->flags & (IN_PROGRESS_OR_DONE | track_flag::DOWNLOAD_UNAVAILABLE)) != 0)
				continue;
			if (track->is_cached())
				candidates.push_back(track->id);
		}
	}
	// FAIL_NOT_FOUND is dropped as a lack of that one track. Another code, such as that of a full
	// cache, stops the pass, but downloads already started go on.
	for (const qarn_track_id &track : candidates)
		if (ret_t r = ret_drop_code(download_image(promise, track), FAIL_NOT_FOUND))
			return r;
	return {};
}

ret_t qarn_fetch_album_image::download_image(qarn_promise *promise, const qarn_track_id &track)
{
	qarn_track_full full;
	const time_point_ns started = qarn_now();
	// Tested for each track, since the cache may have become read-only after the pass began.
	if (diskcache_->is_read_only(started))
		return QARN_RET(FAIL_READ_ONLY, "Can't download image - diskcache read only");
	qarn_track *record = nullptr;
	ret_t found = track_db_->get(track, &record);
	if (!found)
		found = track_db_->load_track_full(record, full);
	if (found)
		return ret_chain(fire_failed(track, started, QARN_FFL), std::move(found));

	const std::string address(full.images[0].get_url());
	// An address that is missing or not https can never be fetched: the
	// track is kept out of later database phases. Either is the track's own
	// lack, which the pass passes over: the refusal is named in the text,
	// not chained, so nothing but the not-found code is left for the pass.
	ret_t unusable;
	if (address.empty())
		unusable = QARN_RET(FAIL_NOT_FOUND, "No track album image uri available for: %s", track.c_str());
	else if (ret_t refused = check_image_address(address))
		unusable = QARN_RET(FAIL_NOT_FOUND, "No usable album image uri for: %s (%s)", track.c_str(),
				    refused->get_message());
	if (unusable) {
		QARN_LOG(LOG_ALBUM_IMAGE, log_severity::DEBUG).append_string(ret_to_string(unusable));
		// Both calls are arguments, so the flag is written even when firing the event fails.
		ret_t side = ret_chain(fire_failed(track, started, QARN_FFL),
				       track_db_->change_flags(track, track_flag::DOWNLOAD_UNAVAILABLE, 0, QARN_FFL));
		return ret_chain(side, std::move(unusable));
	}

	// Set before the request goes out, so that a pass running during the download skips the track.
	if (ret_t r = track_db_->change_flags(track, track_flag::IMAGE_DOWNLOADING, 0, QARN_FFL))
		return ret_chain(fire_failed(track, started, QARN_FFL), std::move(r));
	// The real size is known only when the body has arrived, so room is judged by the recorded
	// width and height.
	const int64_t estimate = size_estimate(full.images[0]);
	if (ret_t refused = diskcache_->check_ok_to_write(estimate)) {
		// IMAGE_DOWNLOADING stays: the track database clears it at its
		// next start, and until then no pass picks the track again.
		ret_t fired = fire_failed(track, started, QARN_FFL);
		return ret_chain(ret_chain(fired, std::move(refused)),
				 QARN_RET(FAIL_TOO_FULL_TO_WRITE,
					  "Not enough room in cache to write album image, estimated size: %lld",
					  static_cast<long long>(estimate)));
	}

	auto request = std::make_shared<image_request>(address);
	QARN_LOG(LOG_ALBUM_IMAGE, log_severity::INFO)
		.append_cstr("Kinging off image download: ")
		.append_kv({"uri", address});
	// The completion owns copies of what it needs, because the locals of this function are gone
	// when the reply arrives.
	auto *step = new qarn_promise_fnc_sibling(
		promise,
		[this, request, full = std::move(full), started](qarn_promise *self, ret_t result) {
			return prefetch_completion(self, std::move(result), request, full, started);
		},
		QARN_FFL);
	step->resolve(request_manager_->perform_promise(request, step, QARN_FFL));
	return {};
}

// Returns a failure for the step to carry, or else leaves a child promise open until the image has
// been written.
ret_t qarn_fetch_album_image::prefetch_completion(qarn_promise *step, ret_t result, const image_request_ptr &request,
						  const qarn_track_full &full, time_point_ns started)
{
	// Comes first and whatever the result, so a failed download does not stay marked as in
	// progress.
	result = ret_chain(result, track_db_->change_flags(full.id, 0, track_flag::IMAGE_DOWNLOADING, QARN_FFL));
	result = judge_image_reply(*request, full.id, std::move(result),
				   "Failed fetching image for %s, since the linked image is not available");
	if (result)
		return ret_chain(result, fire_failed(full.id, started, QARN_FFL));

	// Created before the write starts, because diskcache_write_image can call back at once, for
	// example during shutdown.
	auto *written = new qarn_promise_child(step, QARN_FFL);
	const std::string &body = request->body;
	diskcache_write_image(full.id, static_cast<int32_t>(body.size()), lookup_content_type(*request), body,
			      [this, written, track_id = full.id, started](const ret_t &r) {
				      // A stored image asks for the next pass 2 seconds later, which keeps the
				      // batches coming while writes succeed. A failed write does not ask for one.
				      if (!r)
					      schedule_prefetch(2 * NS_PER_SEC, QARN_FFL);
				      else if (ret_t fired = fire_failed(track_id, started, QARN_FFL))
					      QARN_LOG_FAILURE(fired, LOG_CORVO, log_severity::ERROR);
				      // Resolved after a failure too; otherwise the child would stay open.
				      written->resolve(r);
			      });
	return {};
}

} // namespace qarn
