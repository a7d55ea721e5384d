// Track flags, and which tracks count as stored: OFFLINE and
// IMAGE_DOWNLOADED follow the full record's stored parts under the two
// flagged resource keys.

#include "qarn/track_db_module/track_db.h"

#include "qarn/app.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/event.h"
#include "qarn/log/log.h"
#include "qarn/slow_timer.h"
#include "qarn/track/resource_parts.h"

#include <fmt/printf.h>

namespace qarn {
namespace {

// The check returns an error value, so the negation reads as "no error", not as "invalid". A key
// the record does not have counts as not stored, and find does not add it as operator[] would.
bool stored(const qarn_track_full &full, const qarn_track_full_resource_key &key)
{
	const auto found = full.resources.find(key);
	return found != full.resources.end() && !is_all_resources_valid(found->second, key);
}

// Flags of work under way, which the next start clears or sets anew: no
// reason to write the index sooner.
constexpr uint64_t TRANSIENT_FLAGS =
	track_flag::DIRTY | track_flag::IMAGE_DOWNLOADING | track_flag::PENDING_ETAG_CHECK | track_flag::SYNC_DIRTY;

log_kv track_kv(const qarn_track_id &id)
{
	// The id is copied into a string, so the log value does not depend on the id living on.
	return {"track_id", std::string(id.view())};
}

} // namespace

// Clear wins over set when a bit is in both: old 0101, set 0010 and clear 0011 give 0100. A call
// that changes nothing returns before logging or marking the record dirty.
ret_t qarn_track_db::change_flags(const qarn_track_id &id, uint64_t set, uint64_t clear, qarn_ffl ffl)
{
	qarn_track *track = nullptr;
	if (ret_t ret = get(id, &track))
		return ret;
	const uint64_t old = track->flags;
	const uint64_t changed = (old | set) & ~clear;
	if (changed == old)
		return {};
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf("Changing flag to track: '%s' set: '%s' clear: '%s' old: '%s' from: '%s'",
					    id.c_str(), track_flags_to_string(set), track_flags_to_string(clear),
					    track_flags_to_string(old), ffl.to_string()));
	track->flags = changed;
	// The exclusive or leaves just the bits that really changed. DIRTY alone takes the lighter
	// path, but DIRTY together with OFFLINE is marked durable, because one lasting bit is enough.
	if (((old ^ changed) & ~TRANSIENT_FLAGS) != 0)
		mark_dirty_durable(*track);
	else
		mark_dirty(*track);
	return {};
}

// Compares what the full record holds with the flags in the index and acts only on a difference,
// so a repeated call fires no second event. The record must have been loaded so that index_record
// is set, and parts must be changed before the call.
ret_t qarn_track_db::update_track_flags(qarn_track_full &full)
{
	qarn_track *track = full.index_record;
	if (track == nullptr)
		return QARN_RET(FAIL_UNINITIALIZED, "No index record");
	// Without a usable key there is nothing to measure against, so the flags stay as they are. The
	// inventory treats this code as no obstacle to saving.
	if (flagged_key_.get_cache_key()[0] == '\0')
		return QARN_RET(FAIL_UNAVAILABLE, "flagged_resource_key is not valid");
	// A failed event is only logged; the flag change stands regardless.
	const auto fire = [this, track](t_event type) {
		if (app_ != nullptr)
			QARN_LOG_FAILURE(app_->fire_event_with_string(type, qarn_now(), QARN_FFL, track->id.c_str()), LOG_CORVO,
				     log_severity::ERROR);
	};
	const bool audio = stored(full, flagged_key_);
	if (audio && !track->is_cached()) {
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_cstr("Adding track_flag::OFFLINE flag to '")
			.append_kv(track_kv(track->id))
			.append_cstr("'");
		track->flags |= track_flag::OFFLINE;
		// A download just completed: worth a write of its own, now, so a
		// power cut in the next seconds does not forget it.
		mark_dirty(*track);
		write_back_soon(0);
		fire(TRACK_CACHE_STATUS_UPDATED);
	} else if (!audio && track->is_cached()) {
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_cstr("Removing (track_flag::OFFLINE | track_flag::PREFETCHED | track_flag::OUTDATED) from '")
			.append_kv(track_kv(track->id))
			.append_cstr("'");
		// PREFETCHED and OUTDATED go together with OFFLINE, since they say something only about
		// audio that is stored.
		track->flags &= ~(track_flag::OFFLINE | track_flag::PREFETCHED | track_flag::OUTDATED);
		mark_dirty_durable(*track);
		fire(TRACK_CACHE_STATUS_UPDATED);
	}
	// Judged apart from the audio, so one call can change both states and fire both events.
	const bool image = stored(full, flagged_image_key_);
	const bool has_image = (track->flags & track_flag::IMAGE_DOWNLOADED) != 0;
	if (image && !has_image) {
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_cstr("Adding track_flag::IMAGE_DOWNLOADED flag to '")
			.append_kv(track_kv(track->id))
			.append_cstr("'");
		track->flags |= track_flag::IMAGE_DOWNLOADED;
		mark_dirty_durable(*track);
		if (app_ != nullptr)
			QARN_LOG_FAILURE(app_->fire_event(make_event<ALBUM_IMAGE_FETCHED>(qarn_now(), QARN_FFL, {track->id.c_str()})),
					 LOG_CORVO, log_severity::ERROR);
	} else if (!image && has_image) {
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_cstr("Removing track_flag::IMAGE_DOWNLOADED from '")
			.append_kv(track_kv(track->id))
			.append_cstr("'");
		track->flags &= ~track_flag::IMAGE_DOWNLOADED;
		mark_dirty_durable(*track);
	}
	return {};
}

// An empty result covers both having no disk cache and having no usable flagged key.
std::string qarn_track_db::stored_audio_etag(const qarn_track_id &id)
{
	// OFFLINE follows the flagged key's rendition: its file is the one kept.
	if (diskcache_ == nullptr || flagged_key_.get_cache_key()[0] == '\0')
		return {};
	return diskcache_->stored_audio_etag(id, flagged_key_);
}

// Records one downloaded part: checks the arguments, loads the full record, sets the part, brings
// the flags in line and saves. The argument checks come first, so a bad call changes nothing.
ret_t qarn_track_db::set_offline(const qarn_track_id &track_id, const qarn_track_full_resource_key &key,
				 int32_t part_index, int32_t total_parts, int32_t size, content_type_t content_type)
{
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf(
			"set_offline track: '%s' resource_key: '%s' part_index: %d total_parts: %d resource_size: %d",
			track_id.c_str(), key.to_string(), part_index, total_parts, size));
	if (get_state() == MODULE_SHUT_DOWN)
		return QARN_RET(FAIL_SHUTTING_DOWN, "Track db have been shut down");
	if (total_parts > qarn_track_full_resource_value::MAX_PARTS)
		return QARN_RET(FAIL_BAD_INDEX, "ONLY SUPPORTS %d parts, trying to offline part %d",
				qarn_track_full_resource_value::MAX_PARTS, total_parts);
	// A negative part or count would index outside the part arrays.
	if (part_index < 0 || part_index >= total_parts)
		return QARN_RET(FAIL, "This part does not exist: %d/%d", part_index, total_parts);
	qarn_track *track = nullptr;
	if (ret_t ret = get(track_id, &track))
		return ret;
	qarn_track_full full;
	if (ret_t ret = load_track_full(track, full))
		return ret_chain(ret, QARN_RET(FAIL, "ERROR: Setting non-existent track offline: '%s'", track_id.c_str()));
	// An untouched copy, compared at the end to tell a real change from a repeated report.
	const qarn_track_full loaded = full;
	// The subscript creates an empty value when this key is stored for the first time.
	qarn_track_full_resource_value &value = full.resources[key];
	const int32_t delta = set_part(value, part_index, total_parts, size, content_type);
	// The cache total moves by the difference set_part returns, not by the size of the part, so
	// that replacing a part does not count it anew.
	if (diskcache_ != nullptr)
		diskcache_->add_cache_size(key.get_type(), delta);
	if (key.get_type() == resource_type::AUDIO_DATA) {
		// Another rendition is recorded all the same, but it does not set OFFLINE, which follows
		// the flagged key alone.
		if (key.get_hash() != flagged_key_.get_hash())
			QARN_LOG(LOG_CORVO, log_severity::INFO)
				.append_string(fmt::sprintf("set_offline with inconsistent resource key on track '%s' "
							    "resource_key: '%s' but flags are following: '%s'",
							    track_id.c_str(), key.to_string(), flagged_key_.to_string()));
		if (part_index == 1 && size < 1000)
			QARN_LOG(LOG_CORVO, log_severity::WARN)
				.append_string(fmt::sprintf("Suspicious resource size in part %d of '%s': %d", 1,
							    track_id.c_str(), size));
	}
	ret_t ret = update_track_flags(full);
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf("Now offline: '%s' part: %d size: %d (delta %d) type: %s", track_id.c_str(),
					    part_index, size, delta, resource_type_names().name_of(key.get_type())));
	// The save runs even if updating the flags failed, for instance while no flagged key is set;
	// otherwise the downloaded part would go unrecorded. The caller gets both results chained.
	ret = ret_chain_move(std::move(ret), save_track_full(full));
	// The record's parts reach the disk with the write-back, which syncs
	// the database file. Every open of a cached track reports it complete
	// again: that changes nothing and asks for nothing, so plays never put
	// off a write-back due.
	if (!(full == loaded))
		write_back_soon();
	return ret;
}

// Undoes set_offline for one part. Flags are updated after the part is removed, so losing a needed
// part of the flagged rendition takes OFFLINE away in the same call.
ret_t qarn_track_db::clear_offline(const qarn_track_id &track_id, const qarn_track_full_resource_key &key,
				   int32_t part_index)
{
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf("clear_offline track: '%s' resource_key: '%s' part_index: %d",
					    track_id.c_str(), key.to_string(), part_index));
	qarn_track *track = nullptr;
	if (ret_t ret = get(track_id, &track))
		return ret;
	if (part_index < 0 || part_index >= qarn_track_full_resource_value::MAX_PARTS)
		return QARN_RET(FAIL_BAD_INDEX, "Invalid part_index: %d", part_index);
	qarn_track_full full;
	if (ret_t ret = load_track_full(track, full))
		return ret_chain(ret, QARN_RET(FAIL,
					       "ERROR: Setting non-existent track not-offline track_id: '%s' part_index: "
					       "%d resource_key: '%s'",
					       track_id.c_str(), part_index, key.to_string()));
	const auto found = full.resources.find(key);
	// Clearing something that was not recorded counts as success, so the call can be repeated.
	if (found == full.resources.end()) {
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_string(fmt::sprintf("Did not find resource '%s' in track, so there is nothing to clear",
						    key.to_string()));
		return {};
	}
	const int32_t delta = clear_part(found->second, part_index);
	if (diskcache_ != nullptr)
		diskcache_->add_cache_size(key.get_type(), delta);
	// A resource with no bytes left is dropped altogether. The iterator is invalid after the
	// erase, so everything that needs it has to come before.
	if (found->second.total_size() == 0) {
		QARN_LOG(LOG_TRACKDB, log_severity::DEBUG).append_cstr("Last part cleared, removing key");
		full.resources.erase(found);
	}
	ret_t ret = update_track_flags(full);
	ret = ret_chain_move(std::move(ret), save_track_full(full));
	write_back_soon();
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf("Not offline anymore: '%s' part: %d size_delta: %d", track_id.c_str(),
					    part_index, delta));
	return ret;
}

ret_t qarn_track_db::update_offline_content_type(const qarn_track_id &track_id,
						 const qarn_track_full_resource_key &key, int32_t part_index,
						 content_type_t content_type)
{
	if (part_index < 0)
		return QARN_RET(FAIL_BAD_INDEX, "");
	qarn_track *track = nullptr;
	if (ret_t ret = get(track_id, &track))
		return ret;
	qarn_track_full full;
	if (ret_t ret = load_track_full(track, full))
		return ret;
	const auto found = full.resources.find(key);
	// An unknown resource is logged and reported as success, as there is no part whose type could
	// be updated.
	if (found == full.resources.end()) {
		QARN_LOG(LOG_HTTP, log_severity::INFO)
			.append_cstr("Could not retrieve track id '")
			.append_kv(track_kv(track_id))
			.append_cstr("' from track_db.")
			.append_cstr(" Unable to update part: '")
			.append_kv({"resource_part_index", static_cast<int64_t>(part_index)})
			.append_cstr("' with content_type: '")
			.append_kv({"content_type_enum",
				    std::string(content_type_names().name_or(content_type, "<null>"))})
			.append_cstr("'");
		return {};
	}
	bool changed = false;
	if (ret_t ret = update_part_content_type(found->second, part_index, content_type, changed))
		return ret;
	// An unchanged type costs neither a save nor a write-back.
	if (!changed)
		return {};
	ret_t saved = save_track_full(full);
	write_back_soon();
	return saved;
}

// Moves the whole index over to a new flagged key. Force repeats the walk with unchanged keys, as
// when stored parts may have changed without the flags following.
ret_t qarn_track_db::update_offline_flags(const qarn_track_full_resource_key &new_key, bool force)
{
	const qarn_timer timer(QARN_FFL, NS_PER_SEC, "update_offline_flags");
	// Derived from the provider of the audio key, so a change of provider alters the image key
	// too.
	const qarn_track_full_resource_key image_key = qarn_track_full_resource_key::album_image(new_key.get_eid());
	const bool key_changed = new_key.get_hash() != flagged_key_.get_hash();
	const bool image_changed = image_key.get_hash() != flagged_image_key_.get_hash();
	if (key_changed)
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_string(fmt::sprintf("Detected resource_key       change from '%s' to '%s'",
						    flagged_key_.to_string(), new_key.to_string()));
	if (image_changed)
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_string(fmt::sprintf("Detected image_resource_key change from '%s' to '%s'",
						    flagged_image_key_.to_string(), image_key.to_string()));
	if (!key_changed && !image_changed && !force)
		return {};
	if (flagged_key_.get_cache_key()[0] != '\0' && new_key.get_cache_key()[0] == '\0')
		QARN_LOG(LOG_TRACKDB, log_severity::WARN)
			.append_cstr("Chageing flagged_resource_key to a no longer valid cache key");
	// Both keys are stored before the early returns below, so tracks added or changed later are
	// judged by them even if no walk takes place now.
	flagged_key_ = new_key;
	flagged_image_key_ = image_key;
	if (files_->db_size() == 0)
		return {};
	// With no usable key the existing flags are left standing rather than cleared.
	if (flagged_key_.get_cache_key()[0] == '\0') {
		QARN_LOG(LOG_TRACKDB, log_severity::INFO).append_cstr("No valid cache key.");
		return {};
	}
	// The new key is already in place at this point, so a second call with the same key and
	// without force returns success above and does not come here again.
	if (flagged_key_.get_bitrate() == bitrate_t::NA)
		return QARN_RET(FAIL_UNAVAILABLE, "");
	// A record that cannot be loaded (none stored yet, or damaged) keeps
	// its flags; the others are still brought up to date.
	int32_t skipped = 0;
	for (int32_t i = 0; i < files_->db_size(); ++i) {
		qarn_track *track = get_track_by_index(i);
		if (track->disk_offset == 0) {
			++skipped;
			continue;
		}
		qarn_track_full full;
		if (ret_t ret = load_track_full(track, full)) {
			QARN_LOG_FAILURE(ret, LOG_TRACKDB, log_severity::WARN);
			++skipped;
			continue;
		}
		// The key was checked above, so the only error left is a missing index record. It ends the
		// walk before the write-back below.
		if (ret_t ret = update_track_flags(full))
			return ret;
	}
	if (skipped > 0)
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_string(fmt::sprintf("update_offline_flags skipped %d of %d tracks without a full record",
						    skipped, files_->db_size()));
	// One write-back is run for the whole walk, after the last track.
	return run_task_now(WRITEBACK_TASK, qarn_ffl{__FILE__, "update_offline_flags", __LINE__, nullptr});
}

} // namespace qarn
