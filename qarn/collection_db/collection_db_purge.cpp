// Bounding memory and disk: idle track lists are unloaded, collections no
// channel uses are purged with their track files, and stray track files go.

#include "qarn/app.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/config.h"
#include "qarn/interfaces/clean_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/dir_walk.h"
#include "util/file_ops.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace qarn {

namespace {

// A marked collection that was still loading is tried again after this delay: ten seconds, passed
// to the task manager by finish_purge.
constexpr duration_ns PURGE_RESCHEDULE = 10 * NS_PER_SEC;


// Only files of the collection track file's name form are ever deleted.
bool is_collection_file_name(std::string_view name)
{
	// The size test keeps prefix and suffix from being the whole name: they take 16 and 3
	// characters, so "qarn_collection_.pl" with its 19 is refused and a name needs at least one
	// character between them.
	constexpr std::string_view prefix = "qarn_collection_";
	constexpr std::string_view suffix = ".pl";
	return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

} // namespace

// Drops the track lists, not the collections: each stays registered, so a later load_data can
// bring its list back. The first unload that fails ends the pass and leaves the rest for another
// run.
ret_t qarn_collection_db::unload_unused(time_point_ns now)
{
	// Without an application the limit is 0, so a loaded list that is not being fetched goes as
	// soon as its idle time is zero or more.
	const int64_t limit = app != nullptr ? app->get_config().get_int("collection_unload_timeout_secs", nullptr) : 0;
	for (const auto &[hash, collection] : collections) {
		// A collection that is fetching keeps its list however long it has been idle; it is looked
		// at again on a later run.
		if (!collection->is_tracks_loaded() || collection->is_fetching())
			continue;
		const duration_ns idle = now - collection->get_time_last_loaded();
		// Reaching the limit is enough: with a limit of 300 a list idle for 299 seconds stays and
		// one idle for 300 is unloaded.
		if (idle < limit * NS_PER_SEC)
			continue;
		QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
			.append_cstr("Collection '")
			.append_kv({"collection", collection->get_id()})
			.append_cstr("' is not used for ")
			.append_kv({"duration", to_seconds(idle)})
			.append_cstr(" (limit ")
			.append_kv({"limit", static_cast<int32_t>(limit)})
			.append_cstr(") seconds, unloading");
		if (ret_t ret = collection->unload_data(QARN_FFL))
			return ret;
	}
	return {};
}

// Called by purge_unused for collections no channel refers to. The order of the tests matters:
// loading protects even a marked collection, while the time limit protects an unmarked one alone.
bool qarn_collection_db::keeps_collection(const qarn_collection &collection, bool marked, int64_t limit,
					  time_point_ns now, bool &reschedule) const
{
	const std::string id = collection.get_id();
	if (collection.is_fetching()) {
		QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
			.append_cstr("Collection '")
			.append_kv({"collection", id})
			.append_cstr("' is loading, keeping.");
		if (marked) {
			QARN_LOG(LOG_COLLECTION, log_severity::NOTICE)
				.append_string(fmt::sprintf("The unused and marked deleted collection %s is loading and "
							    "will reschedule the collection purge task in %s",
							    id, fmt::sprintf("%.4f seconds", to_seconds(PURGE_RESCHEDULE))));
			// Set but not cleared here, so one such collection is enough to make finish_purge
			// schedule another pass.
			reschedule = true;
		}
		return true;
	}
	const duration_ns idle = now - collection.get_time_last_loaded();
	if (marked || idle >= limit * NS_PER_SEC)
		return false;
	QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
		.append_cstr("Collection '")
		.append_kv({"collection", id})
		.append_cstr("' was used in the last")
		.append_kv({"duration", to_seconds(idle)})
		.append_cstr("(limit ")
		.append_kv({"limit", static_cast<int32_t>(limit)})
		.append_cstr("), keeping");
	return true;
}

// One pass over the registry: channel references are gathered first, then each collection is kept
// or taken out, and finish_purge does the follow-up work once for the whole pass. A failure to
// delete one data file is logged and does not stop the pass.
ret_t qarn_collection_db::purge_unused(time_point_ns now)
{
	// Raw pointers serve as identities here and are not dereferenced. With no listing function set
	// the set stays empty, and keeps_collection alone decides what survives.
	std::unordered_set<const qarn_collection_interface *> referenced;
	if (referenced_collections)
		for (const auto &r : referenced_collections(now))
			referenced.insert(r.get());
	const int64_t limit = app != nullptr ? app->get_config().get_int("collection_purge_timeout_secs", nullptr) : 0;
	int32_t examined = 0;
	int32_t purged = 0;
	bool reschedule = false;
	bool marked_purged = false;
	// The loop advances by hand because erase yields the next element; incrementing after an erase
	// as well would skip a collection.
	for (auto it = collections.begin(); it != collections.end();) {
		// A copy, not a reference: it keeps the object alive after both indexes have let go of it.
		// The id is copied for the same reason, as it is still used after the erase.
		const std::shared_ptr<qarn_collection> collection = it->second;
		const std::string id = collection->get_id();
		++examined;
		const bool marked = marked_for_delete.contains(id);
		// Cast to the interface type the set holds, so that both sides compare the address of the
		// same base.
		if (referenced.contains(static_cast<const qarn_collection_interface *>(collection.get()))) {
			QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
				.append_cstr("Collection '")
				.append_kv({"collection", id})
				.append_cstr("' is referred by a channel, keeping.");
			// A reference cancels the mark. Once the channel lets go, the collection is judged by
			// the ordinary time limit unless it is marked again.
			marked_for_delete.erase(id);
			++it;
			continue;
		}
		if (keeps_collection(*collection, marked, limit, now, reschedule)) {
			++it;
			continue;
		}
		QARN_LOG(LOG_COLLECTION, log_severity::NOTICE)
			.append_cstr("Collection '")
			.append_kv({"collection", id})
			.append_cstr("' obsolete, removing");
		// Failure is logged and the removal goes on. The file then has no owner in the registry,
		// so the sweep in finish_purge comes across it again.
		if (ret_t ret = collection->delete_data_file())
			log_ret(ret, LOG_CORVO, log_severity::ERROR, QARN_FFL);
		collection->unregister_tasks();
		leave(*collection);
		// Both indexes must drop the collection together, or a look-up by id would still find one
		// the ordered index no longer holds.
		by_id.erase(id);
		it = collections.erase(it);
		if (marked) {
			marked_for_delete.erase(id);
			marked_purged = true;
		}
		++purged;
	}
	finish_purge(purged, examined, reschedule, marked_purged);
	return {};
}

// The disk sweep runs even when nothing was purged, since stray files do not depend on this pass.
// A further purge takes precedence over the clean request: while a marked collection is still
// loading, this pass asks for no clean run.
void qarn_collection_db::finish_purge(int32_t purged, int32_t examined, bool reschedule, bool marked_purged)
{
	if (purged > 0) {
		QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
			.append_cstr("Purged ")
			.append_kv({"purged", purged})
			.append_cstr("/")
			.append_kv({"count", examined})
			.append_cstr(" collections!");
		// The session is marked only when the set of collections changed; a pass that kept
		// everything causes no such request.
		if (session != nullptr)
			session->mark_dirty("purged_collections");
	}
	(void)delete_unreferenced_collections_from_disk();
	if (reschedule) {
		if (task_manager != nullptr)
			QARN_LOG_FAILURE(task_manager->run_in_if_not_failed(purge_task.name, PURGE_RESCHEDULE, QARN_FFL),
				     LOG_CORVO, log_severity::ERROR);
	} else if (marked_purged && cleaner != nullptr && track_db != nullptr) {
		// The tracks only the purged collections used are flagged first, so
		// the clean run that follows lets their audio go.
		ret_t asked = track_db->request_mark_delete();
		// A ret_t converts to true on failure, so the clean is requested only after the flagging
		// request succeeded.
		if (!asked)
			cleaner->request_clean();
		QARN_LOG_FAILURE(asked, LOG_CORVO, log_severity::ERROR);
	}
}

// Ownership is judged by file name against the current registry, so purged collections must have
// left it before this runs. An unset cache directory is an error, not an empty sweep.
ret_t qarn_collection_db::delete_unreferenced_collections_from_disk()
{
	const std::string dir = app != nullptr ? app->get_config().get_string("diskcache_dir", nullptr) : std::string();
	if (dir.empty())
		return QARN_RET(FAIL_BAD_DATA, "Diskcache dir is not set.");
	// Named once, not once a file.
	std::unordered_set<std::string> owned;
	for (const auto &[hash, collection] : collections)
		owned.insert(collection->get_data_file_name());
	return list_directory(dir, [&owned](const std::string &path, const std::string &name, bool *) -> ret_t {
		struct stat64 info {};
		// Entries that cannot be examined or are not regular files, such as directories, are
		// passed over without an error.
		if (qarn_stat(path, &info) != 0 || !S_ISREG(info.st_mode))
			return {};
		if (!is_collection_file_name(name))
			return {};
		if (owned.contains(name))
			return {};
		QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
			.append_cstr("Deleting unreferenced collection file: ")
			.append_kv({"file", path});
		return checked_unlink(path);
	});
}

// Sets a flag on each track record and deletes no audio itself. Entries without a track record are
// skipped, so success does not mean that every track was flagged.
ret_t qarn_collection_db::remove_download(const std::string &id)
{
	auto collection = get_collection(id);
	if (!collection)
		return QARN_RET(FAIL_NOT_FOUND, "no collection: %s exists in the collection_db nothing to remove download", id);
	// An unloaded list is read for the purpose: flagging nothing would
	// report a removal that did not happen.
	const bool loaded_here = !collection->is_tracks_loaded();
	// Loads with fetching switched off, so the list comes from what is stored. A load may succeed
	// and still leave no list, hence the second test.
	if (loaded_here) {
		if (ret_t ret = collection->load_data(false, QARN_FFL))
			return ret;
		if (!collection->is_tracks_loaded())
			return QARN_RET(FAIL_NOT_LOADED, "collection not loaded %s", id);
	}
	for (int32_t i = 0; i < collection->get_num_tracks(); ++i) {
		const collection_entry *entry = nullptr;
		if (collection->get_track_entry(i, &entry) || entry == nullptr)
			continue;
		qarn_track *track = nullptr;
		if (track_db == nullptr || track_db->get(entry->track_id, &track) || track == nullptr)
			continue;
		track->flags |= track_flag::REMOVE_DOWNLOAD;
	}
	// Restores the state found on entry: a list that was already in memory stays there.
	if (loaded_here)
		return collection->unload_data(QARN_FFL);
	return {};
}

// Schedules the purge task a millisecond ahead instead of purging inline, so a caller can be
// walking the registry or holding a collection while it asks.
void qarn_collection_db::request_purge_collection()
{
	if (task_manager == nullptr)
		return;
	QARN_LOG_FAILURE(task_manager->run_in_if_not_failed(purge_task.name, NS_PER_MS, QARN_FFL), LOG_CORVO,
		     log_severity::ERROR);
}

} // namespace qarn
