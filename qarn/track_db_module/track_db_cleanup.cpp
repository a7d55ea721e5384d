// Keeping the store in proportion: the mark-delete pass marks what no
// channel, collection or timeline needs, the inventory forgets the stored
// parts whose files are gone.

#include "qarn/track_db_module/track_db.h"

#include "qarn/app.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/collection_db/collection_interface.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/log/log.h"
#include "qarn/timeline/timeline_entries.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track/resource_parts.h"
#include "qarn/util/promise.h"

#include <fmt/printf.h>

#include <algorithm>

namespace qarn {
namespace {

// A collection is read page by page until an empty page comes back, so one of 2500 ids takes
// requests at offsets 0, 1000 and 2000, and a fourth at 3000 that ends the loop.
constexpr int32_t COLLECTION_PAGE = 1000;
constexpr duration_ns NEXT_SLICE_DELAY = 2 * NS_PER_SEC;

} // namespace

// The kept ids are copied while the timeline lock is held, and the lock ends with the inner block,
// so the long walk over the collections runs without it. The refusal for a loading collection
// comes before any record is touched, so marks from an earlier pass stay as they were.
ret_t qarn_track_db::mark_delete_body()
{
	std::set<qarn_track_id> keep;
	if (timeline_ != nullptr) {
		qarn_timeline_entries &entries = timeline_->get_entries();
		const timeline_lock_scope lock = entries.get_lock_scope(QARN_FFL);
		keep = entries.get_track_ids();
	}
	if (collection_db_ != nullptr && collection_db_->is_any_collection_loading())
		return QARN_RET(FAIL_UNAVAILABLE, "A collection is loading.");
	return mark_delete_tracks(keep);
}

// A run that stops halfway has lifted the marks for only some of the collections, so tracks that
// are still needed would look unneeded. On any error both marks are therefore taken off all
// records, and the error is passed on.
ret_t qarn_track_db::mark_delete_tracks(const std::set<qarn_track_id> &keep)
{
	ret_t ret = mark_delete_tracks_run(keep);
	if (!ret)
		return {};
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_cstr("Mark delete failed, clearing al the DANGLING and OLD_CHANNEL flags");
	for (qarn_track &track : files_->entries())
		track.flags &= ~(track_flag::DANGLING | track_flag::OLD_CHANNEL);
	return ret;
}

ret_t qarn_track_db::mark_delete_tracks_run(const std::set<qarn_track_id> &keep)
{
	std::vector<qarn_track> &entries = files_->entries();
	const int32_t n = files_->db_size();
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf("mark_delete_tracks num_tracks_in_track_db: %d", n));
	// The marks change in memory only: they reach the file with the next
	// write-back for another reason.
	for (qarn_track &track : entries) {
		// Every record starts out marked and the walk over the collections takes marks away, so
		// what no collection lists is still marked at the end.
		track.flags |= track_flag::DANGLING | track_flag::OLD_CHANNEL;
		// Only a track that is neither cached nor in the keep set is put up for deletion here; the
		// walk withdraws this again for tracks that a collection lists.
		if (!track.is_cached() && !keep.contains(track.id))
			track.flags |= track_flag::DEL;
	}
	// Both counters start at the full count and drop only when a bit really goes, so a track
	// listed twice counts once. With 5 tracks, a current channel listing 2 of them and another
	// collection listing one of those plus one more, dangling ends at 2 and old_channel at 3.
	int32_t dangling = n;
	int32_t old_channel = n;
	// The walk below matches pages of ids against the index in id order.
	files_->sort_index();

	const std::vector<std::shared_ptr<qarn_collection_interface>> collections =
		neighbours_.channel_collections ? neighbours_.channel_collections(qarn_now())
						: std::vector<std::shared_ptr<qarn_collection_interface>>{};
	for (const auto &collection : collections) {
		if (!collection)
			continue;
		// Remembered so that the walk unloads only what it loaded itself and leaves collections
		// others had loaded in place.
		const bool was_loaded = collection->is_tracks_loaded();
		// A load failure is only logged; the state of the collection decides what follows. One
		// still being fetched has incomplete contents, so it ends the whole run.
		QARN_LOG_FAILURE(collection->load_data(false, QARN_FFL), LOG_CORVO, log_severity::ERROR);
		if (collection->is_fetching())
			return QARN_RET(FAIL_UNAVAILABLE, "Collection '%s' is being fetched.", collection->get_id());
		if (!collection->is_tracks_loaded())
			continue;
		const bool is_current =
			neighbours_.current_channel_uses && neighbours_.current_channel_uses(collection->get_id());
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_string(fmt::sprintf("Excluding contents of '%s' from purge (current chan: %d)",
						    collection->get_id(), is_current ? 1 : 0));
		for (int32_t offset = 0;; offset += COLLECTION_PAGE) {
			std::vector<qarn_track_id> page = collection->get_track_ids(offset, COLLECTION_PAGE);
			if (page.empty())
				break;
			// With the page in id order, each search can start at the previous hit instead of the
			// beginning. Order holds only within a page, so the next page starts again from the
			// first record.
			std::sort(page.begin(), page.end());
			auto entry = entries.begin();
			for (const qarn_track_id &id : page) {
				entry = std::lower_bound(entry, entries.end(), id,
							 [](const qarn_track &t, const qarn_track_id &i) { return t.id < i; });
				// All remaining ids of the sorted page are larger still, so none of them can be in
				// the index either.
				if (entry == entries.end())
					break;
				// The id has no record. The iterator now stands on the next larger one, which is
				// still a valid start for the following id.
				if (!(entry->id == id))
					continue;
				entry->flags &= ~track_flag::DEL;
				if ((entry->flags & track_flag::DANGLING) != 0) {
					entry->flags &= ~track_flag::DANGLING;
					--dangling;
				}
				// Only the current channel lifts OLD_CHANNEL: a track listed just by another
				// collection is no longer dangling but still belongs to an old channel.
				if (is_current && (entry->flags & track_flag::OLD_CHANNEL) != 0) {
					entry->flags &= ~track_flag::OLD_CHANNEL;
					--old_channel;
				}
			}
		}
		if (!was_loaded)
			if (ret_t ret = collection->unload_data(QARN_FFL))
				return ret;
	}
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf("Mark old tracks done. num_tracks_dangling: %d num_tracks_old_channel: %d",
					    dangling, old_channel));
	return {};
}

// State of one slice, shared by its posted steps. The position is not in here but in the database
// object, because it has to outlive the slice.
struct qarn_track_db::inventory_slice {
	int32_t examined = 0;
	int32_t found = 0;
	int32_t cleared = 0;
	bool changed = false;
	std::unique_ptr<resource_listing_cache> listing = std::make_unique<resource_listing_cache>();
	std::function<void(ret_t)> completion;
};

// Success here means only that the slice has started. The promise child is resolved by the
// completion, which may run long after this method has returned, so task and promise must still
// exist then.
ret_t qarn_track_db::invent_inventory_body(qarn_task_interface *task, qarn_promise *promise)
{
	if (files_->is_read_only())
		return QARN_RET(FAIL_READ_ONLY, "Track DB is read-only, no inventory");
	auto *child = new qarn_promise_child(promise, QARN_FFL);
	invent_inventory([this, child, task](ret_t result) {
		// A slice that stopped before the end goes on soon; set before the
		// run ends, when the next run is planned.
		if (inventory_position_ != 0 && task != nullptr)
			task->set_next_period(NEXT_SLICE_DELAY);
		child->resolve(result);
	});
	return {};
}

void qarn_track_db::invent_inventory(std::function<void(ret_t)> completion)
{
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf("Running invent_inventory from position %d/%d, for max %d entries",
					    inventory_position_, files_->db_size(), INVENTORY_PARTS_PER_SLICE));
	auto slice = std::make_shared<inventory_slice>();
	slice->completion = std::move(completion);
	inventory_step(std::move(slice));
}

// Handles one track per call and posts itself for the next, so other work of the application can
// run in between. The lambda's shared pointer keeps the slice alive until then.
void qarn_track_db::inventory_step(std::shared_ptr<inventory_slice> slice)
{
	// The limit is tested between tracks, not between parts: at one below the limit, a track with
	// 3 stored parts ends the slice two above it.
	if (slice->examined >= INVENTORY_PARTS_PER_SLICE || inventory_position_ >= files_->db_size()) {
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_string(fmt::sprintf("Invent inventory, examined: %d position: %d/%d found %d files, and "
						    "cleared %d",
						    slice->examined, inventory_position_, files_->db_size(), slice->found,
						    slice->cleared));
		ret_t result;
		if (slice->changed)
			result = run_task_now(WRITEBACK_TASK, QARN_FFL);
		// The wrap to 0 must precede the completion, which reads a non-zero position as a sign
		// that more is left to do.
		if (inventory_position_ >= files_->db_size())
			inventory_position_ = 0;
		slice->completion(std::move(result));
		return;
	}
	if (ret_t ret = inventory_examine(*slice)) {
		slice->completion(std::move(ret));
		return;
	}
	const ret_t posted = app_ != nullptr ? app_->post(
						       [this, slice] {
							       inventory_step(slice);
							       return ret_t{};
						       },
						       QARN_FFL)
					     : QARN_RET(FAIL_UNINITIALIZED, "No application");
	if (posted)
		slice->completion(posted);
}

ret_t qarn_track_db::inventory_examine(inventory_slice &slice)
{
	qarn_track *track = get_track_by_index(inventory_position_);
	// Moved on before anything can fail, so a record that cannot be loaded does not hold up the
	// next slice at the same place.
	++inventory_position_;
	// Without the disk cache nothing can be found missing; a track not
	// stored yet has nothing to check.
	if (diskcache_ == nullptr || track == nullptr || track->disk_offset == 0)
		return {};
	qarn_track_full full;
	if (ret_t ret = load_track_full(track, full))
		return ret;
	bool changed = false;
	for (auto &[key, value] : full.resources) {
		for (int32_t part = 0; part < qarn_track_full_resource_value::MAX_PARTS; ++part) {
			if (!has_part(value, part))
				continue;
			++slice.examined;
			const bool present = diskcache_->has_resource_file(*slice.listing, full.id, key, part);
			if (!present) {
				++slice.cleared;
				(void)clear_part(value, part);
				QARN_LOG(LOG_CORVO, log_severity::WARN)
					.append_string(fmt::sprintf("Track %s resource_key '%s' part %d is claimed to be saved "
								    "on disk, but file is missing.",
								    full.id.c_str(), key.to_string(), part));
				changed = true;
				continue;
			}
			// Once the type is INVALID this test no longer matches, so later passes do not rewrite
			// the record for it.
			if (key.get_type() == resource_type::AUDIO_DATA && key.get_eid() == content_provider_id::KELVANE &&
			    value.part_content_type[static_cast<size_t>(part)] == content_type_t::UNKNOWN) {
				value.part_content_type[static_cast<size_t>(part)] = content_type_t::INVALID;
				value.update_hash();
				changed = true;
			}
			++slice.found;
			QARN_LOG(LOG_TRACKDB, log_severity::INFO)
				.append_string(fmt::sprintf("Track %s resource_key: '%s' part %d is claimed to be saved on "
							    "disk and a file was found.",
							    full.id.c_str(), key.to_string(), part));
		}
	}
	if (!changed)
		return {};
	slice.changed = true;
	// FAIL_UNAVAILABLE means there is no flagged key to judge the flags by. The cleared parts must
	// be saved all the same, so only other errors stop here.
	if (ret_t ret = update_track_flags(full); ret && ret->get_code() != FAIL_UNAVAILABLE)
		return ret;
	return save_track_full(full);
}

} // namespace qarn
