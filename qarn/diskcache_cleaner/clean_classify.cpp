// How the cleaner judges each file of the cache subdirectories: left alone,
// removed at once, kept, or a purge candidate.

#include "qarn/diskcache_cleaner/clean_job.h"

#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/prefetch/prefetch_interface.h"
#include "qarn/timeline/future_provider.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/clock.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace qarn {
namespace {

// Entries before the playing one that a restart may still play.
constexpr int32_t TIMELINE_BEHIND = 3;
// Longest wait for a timeline lock: the application loop must not stall.
constexpr duration_ns WANTED_LOCK_WAIT = 200 * NS_PER_MS;

// Adds the tracks from the later of the given and the first play position up to, but not
// including, the last one; positions without an entry are skipped. Only hashes are stored, so a
// collision can make one track too many wanted but never lose a wanted one.
void add_window(const qarn_timeline_entries &entries, int32_t from, std::unordered_set<uint32_t> &out)
{
	for (int32_t pos = std::max(from, entries.get_first_play_pos()); pos < entries.get_last_play_pos(); ++pos)
		if (const qarn_timeline_entry *entry = entries.get(pos))
			out.insert(entry->track_id.get_hash());
}

// Reads a window under its lock, waiting a bounded time for it; false when
// the lock did not come.
bool read_window(qarn_timeline_entries &entries, int32_t from, std::unordered_set<uint32_t> &out)
{
	// On a timeout nothing was added and there is no lock to give back.
	if (!entries.try_lock_for(QARN_FFL, WANTED_LOCK_WAIT))
		return false;
	add_window(entries, from, out);
	entries.unlock(QARN_FFL);
	return true;
}

} // namespace

// Only queues the file; nothing is deleted here. When the list is full the file is not queued, and
// as the callers below ignore the result, it simply stays where it is. Strays are queued without
// name and size, files with a usable database record with both.
bool qarn_clean::add_instant_removal(const std::string &path, const std::string &track_id, std::string reason,
				     std::optional<diskcache_name> name, uint64_t size)
{
	if (removals_.size() >= MAX_INSTANT_REMOVALS)
		return false;
	removals_.push_back({{path, track_id, std::move(reason), qarn_now()}, std::move(name), size});
	return true;
}

// Applies the tests that need only the file's name and the current key: its form, its place, its
// provider and its cache key. A file that passes them goes on to judge, which asks the other
// components about its track.
ret_t qarn_clean::classify_cache_file(const std::string &path, const std::string &file_name)
{
	const diskcache_name name(file_name);
	// Only files in the cache's own form are the cleaner's to remove:
	// anything else in its directories is left as it is. One in that form
	// that no resource has as its name is a stray that nothing would ever
	// open or purge.
	if (!name.is_valid() || name.filename() != file_name) {
		if (file_name.ends_with(DISKCACHE_NAME_SUFFIX)) {
			add_instant_removal(path, {}, "invalid");
			return {};
		}
		QARN_LOG(LOG_CLEAN, log_severity::DEBUG)
			.append_cstr("Leaving '")
			.append_kv({"name", path})
			.append_cstr("' alone, not a cache file name");
		return {};
	}
	// A valid name has one path under the cache directory; the same name in another place is not
	// the file that path leads to.
	if (name.path(cache_dir()) != path) {
		add_instant_removal(path, {}, "invalid path");
		return {};
	}
	const content_provider_id current_eid = current_key_.get_eid();
	const content_provider_id eid = name.key.get_eid();
	// NONE on either side turns this test off, so nothing is removed for its provider while the
	// current one is not set.
	if (current_eid != content_provider_id::NONE && eid != content_provider_id::NONE && eid != current_eid) {
		add_instant_removal(path, {}, "invalid engine");
		return {};
	}
	const std::string_view current_cache_key = current_key_.get_cache_key();
	// Album images are kept whatever their cache key, and an empty current key turns the
	// comparison off for the other types too.
	if (name.key.get_type() == resource_type::ALBUM_IMAGE || current_cache_key.empty() ||
	    current_cache_key == name.key.get_cache_key()) {
		judge(name, path);
		return {};
	}
	add_instant_removal(path, {}, "invalid cache key");
	return {};
}


// Gathers the hashes of the track being prefetched, of a timeline window around the playing
// position and of the future entries. If a lock cannot be had, every track counts as wanted, since
// keeping a file too long costs less than deleting one about to play.
void qarn_clean::collect_wanted()
{
	std::unordered_set<uint32_t> wanted;
	if (peers_.prefetch)
		if (const qarn_track_id current = peers_.prefetch->get_current_track_id(); !current.empty())
			wanted.insert(current.get_hash());
	// Each lock is held only while its window is read, once per pass.
	bool known = true;
	if (peers_.timeline) {
		// At position 10 the window starts at 7. At position 1, or at -1 when there is no
		// playback, it starts at 0.
		const int32_t playing = peers_.playback ? peers_.playback->get_current_play_pos() : -1;
		known = read_window(peers_.timeline->get_entries(), std::max(playing - TIMELINE_BEHIND, 0), wanted);
	}
	// After a timeout on the timeline the second lock is not tried: the answer is already that all
	// tracks are wanted, and trying could add another 200 ms.
	if (known && peers_.future) {
		qarn_timeline_entries &future = peers_.future->get_future();
		known = read_window(future, future.get_first_play_pos(), wanted);
	}
	if (!known)
		QARN_LOG(LOG_CLEAN, log_severity::WARN)
			.append_cstr("The timeline stayed locked, every track counts as wanted in this pass");
	wanted_all_ = !known;
	// Assigned after a timeout as well, so that is_wanted finds a value and does not wait for the
	// locks again at the next file.
	wanted_ = std::move(wanted);
}

bool qarn_clean::is_wanted(const qarn_track_id &track_id)
{
	if (!wanted_)
		collect_wanted();
	return wanted_all_ || wanted_->contains(track_id.get_hash());
}

void qarn_clean::keep_incomplete(const diskcache_name &name, const std::string &path, const char *why)
{
	struct stat st {};
	// The database has no usable size for such a file, so its size on disk goes into the subtotal,
	// or 0 if stat fails.
	const int64_t size = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
	QARN_LOG(LOG_CLEAN, log_severity::DEBUG)
		.append_cstr("Not deleting '")
		.append_kv({"track_id", std::string(name.track_id.view())})
		.append_cstr("' (")
		.append_cstr(why)
		.append_cstr("), its download may go on");
	subtotals_[name.key.get_type()] += size;
}

// A dangling track needs just one more reason to go at once: its removal flag, the instant purge
// setting, lost legal alignment, or no play within the offline window. With none of these it stays
// an ordinary purge candidate.
bool qarn_clean::instant_dangling(const qarn_track &track, time_point_ns now)
{
	if ((track.flags & track_flag::DANGLING) == 0)
		return false;
	return (track.flags & track_flag::REMOVE_DOWNLOAD) != 0 || instant_purge_dangling_ ||
	       !peers_.track_db->is_legally_aligned(track) ||
	       !peers_.track_db->was_played_within_offline_window(track, now);
}

// Settles the cases that need no complete record, then leaves the rest to judge_stored. Open
// resources come first and are left alone; files whose record is missing or has no size are kept
// or removed by whether the track is wanted.
void qarn_clean::judge(const diskcache_name &name, const std::string &path)
{
	const std::string track_text(name.track_id.view());
	const resource_type type = name.key.get_type();
	int32_t open_size = 0;
	// The lookup takes only the track id, so every file of a track found open is kept, whichever
	// resource it belongs to.
	if (peers_.diskcache->find_open_resource(name.track_id, &open_size)) {
		QARN_LOG(LOG_CLEAN, log_severity::DEBUG)
			.append_cstr("Not deleting '")
			.append_kv({"track_id", track_text})
			.append_cstr("' size ")
			.append_kv({"size", open_size})
			.append_cstr(", currently open");
		subtotals_[type] += open_size;
		return;
	}
	// Not known whole to the database: a download cut short. Kept while
	// the track is still wanted, so the download resumes from it.
	const auto incomplete = [&](const char *reason) {
		if (is_wanted(name.track_id))
			keep_incomplete(name, path, reason);
		else
			add_instant_removal(path, track_text, reason);
	};
	qarn_track *track = nullptr;
	qarn_track_full full;
	// The database calls return true on failure, so a failed lookup, a null track and a record
	// that does not load are all treated alike.
	if (peers_.track_db->get(name.track_id, &track) || !track || peers_.track_db->load_track_full(track, full)) {
		incomplete("NOT_IN_TRACK_DB");
		return;
	}
	// A track can have several resources; the one for this file is found by the hash of the key in
	// its name.
	const auto resource = std::ranges::find_if(full.resources, [&](const auto &item) {
		return item.first.get_hash() == name.key.get_hash();
	});
	if (resource == full.resources.end()) {
		QARN_LOG(LOG_CLEAN, log_severity::DEBUG)
			.append_cstr("Deleting track_id '")
			.append_kv({"track_id", track_text})
			.append_cstr("' resource_key: '")
			.append_kv({"resource_key", name.key.to_string()})
			.append_cstr("' - not found in track");
		incomplete("Missing resource");
		return;
	}
	const qarn_track_full_resource_value &value = resource->second;
	// A part number beyond the record's parts has no size: as a zero one.
	const bool in_record = name.part >= 0 && static_cast<size_t>(name.part) < value.part_size.size();
	const int32_t part_size = in_record ? value.part_size[static_cast<size_t>(name.part)] : 0;
	if (part_size <= 0) {
		incomplete("Zero resource size in track_db parts info");
		return;
	}
	// Added before the file is judged, so the subtotal also includes files that are then queued
	// for removal.
	subtotals_[type] += part_size;
	judge_stored(name, path, *track, value, part_size);
}

void qarn_clean::judge_stored(const diskcache_name &name, const std::string &path, const qarn_track &track,
			      const qarn_track_full_resource_value &value, int32_t part_size)
{
	const std::string track_text(name.track_id.view());
	const resource_type type = name.key.get_type();
	const auto size = static_cast<uint64_t>(part_size);
	if (type == resource_type::AUDIO_DATA) {
		const content_type_t content = value.part_content_type[static_cast<size_t>(name.part)];
		++content_type_counts_[content];
		const content_provider_id eid = current_key_.get_eid();
		// This comes before the prefetch and wanted tests, so a blacklisted file is removed even
		// while its track is in the timeline. It is off while the current provider is NONE or
		// VADURID.
		if (eid != content_provider_id::NONE && eid != content_provider_id::VADURID &&
		    is_blacklisted_content_type(content)) {
			add_instant_removal(path, track_text,
					    fmt::format("Blacklisted content type {} on resource {}",
							content_type_to_string(content), name.part),
					    name, size);
			return;
		}
	}
	// The wanted set is gathered once and may be older than the current prefetch, so prefetch is
	// asked afresh for each file. The test for empty keeps an absent track from matching by its
	// hash.
	if (peers_.prefetch && peers_.prefetch->get_current_track_id().get_hash() == name.track_id.get_hash() &&
	    !peers_.prefetch->get_current_track_id().empty()) {
		QARN_LOG(LOG_CLEAN, log_severity::DEBUG)
			.append_cstr("Not deleting '")
			.append_kv({"track_id", track_text})
			.append_cstr("' - being prefetched");
		return;
	}
	// Has to come before the dangling and outdated tests, otherwise a track about to play could
	// lose its file.
	if (is_wanted(name.track_id)) {
		QARN_LOG(LOG_CLEAN, log_severity::DEBUG)
			.append_cstr("Not deleting '")
			.append_kv({"track_id", track_text})
			.append_cstr("' since its in the timeline or future");
		return;
	}
	const bool dangling_now = instant_dangling(track, qarn_now());
	// Only audio is removed at once. An image of a dangling track goes on to the candidates below,
	// with its dangling flag set.
	if (type == resource_type::AUDIO_DATA && (dangling_now || (track.flags & track_flag::OUTDATED) != 0)) {
		QARN_LOG(LOG_CLEAN, log_severity::DEBUG)
			.append_cstr("Add the ")
			.append_cstr(dangling_now ? "dangling" : "outdated")
			.append_cstr(" track to instant removals: ")
			.append_string(name.filename())
			.append_cstr(" on resource ")
			.append_kv({"part", name.part});
		add_instant_removal(path, track_text,
				    fmt::format("Instant purge dangling: track {} on resource {}", name.filename(), name.part),
				    name, size);
		return;
	}
	// What is left is only a candidate: the entry records the track's flags, size and last play
	// time for the purge list, and the file stays for now.
	purge_entry entry;
	entry.dangling = (track.flags & track_flag::DANGLING) != 0;
	entry.old_channel = (track.flags & track_flag::OLD_CHANNEL) != 0;
	// The bitrate counts as old only when both sides are known and differ; with NA on either side
	// the flag stays false.
	entry.old_bitrate = current_key_.get_bitrate() != bitrate_t::NA && name.key.get_bitrate() != bitrate_t::NA &&
			    current_key_.get_bitrate() != name.key.get_bitrate();
	entry.size = size;
	entry.time_played = track.time_played;
	entry.track_id = name.track_id;
	entry.key = name.key;
	entry.part = name.part;
	entry.item_id = name.item_id;
	purges_.add(std::move(entry));
}

} // namespace qarn
