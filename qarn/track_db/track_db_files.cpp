// Full records in the database file, the index write-back and compaction.

#include "qarn/track_db/track_db_files.h"

#include "qarn/log/log.h"
#include "util/errno_text.h"
#include "util/file_ops.h"

#include <fmt/printf.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <utility>

namespace qarn {
namespace {

// Where the has_resources byte lies in a current full record: behind the
// magic, version, id, texts, images and colours.
constexpr int32_t HAS_RESOURCES_AT = 8 + 129 + 256 + 5 * 256 + 256 + 5 * 128 + 128 + 2 * 516 + 16;

// Through a descriptor of its own: the loop's stream goes on meanwhile, and
// a sync covers the file's data whichever descriptor wrote it.
ret_t sync_file_at(const std::string &path)
{
	const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd.is_valid() || ::fsync(fd.get()) != 0) {
		const int err = errno;
		return QARN_RET(FAIL, "Syncing '%s' failed: %s", path, errno_text(err));
	}
	return {};
}

// The whole index to the temporary file, synced, then renamed into place:
// a cut at any point leaves the old index or the new.
ret_t replace_index_file(const track_db_paths &paths, const std::string &bytes)
{
	qarn_base_file file;
	ret_t ret = file.open(paths.index_tmp, qarn_file_mode::WRITE);
	if (!ret)
		ret = file.write(bytes.data(), static_cast<int32_t>(bytes.size()));
	if (!ret)
		ret = file.sync();
	if (file.is_open())
		ret = ret_chain(ret, file.close());
	if (ret)
		return ret;
	if (ret_t renamed = rename_durably(paths.index_tmp, paths.index))
		return ret_chain(renamed, QARN_RET(FAIL, "Track DB: Failed to mv the new index on top of the old one ('%s' -> '%s')! This is bad.",
						   paths.index_tmp, paths.index));
	return {};
}

} // namespace

// The flag must be up before the hook runs, as check_integrity answers success at once while it is
// down. An empty std::function throws when called, hence the test.
void qarn_track_db_files::request_integrity_check()
{
	corrupt_ = true;
	if (hooks_.request_integrity_check)
		hooks_.request_integrity_check();
}

// Sorting moves entries inside the vector, so a qarn_track pointer held across this call, such as
// index_record in a full record, may afterwards point at another track.
void qarn_track_db_files::sort_index()
{
	if (db_size() == sorted_to_)
		return;
	// Each page of a collection's tracks sorts what it appended: only that
	// tail is sorted, then merged into the sorted part. Ids are unique in
	// the index, so this is the order a sort of the whole would give.
	const auto by_id = [](const qarn_track &a, const qarn_track &b) { return a.id < b.id; };
	// With 1000 sorted entries and 20 appended, tail starts at 1000: the 20 are sorted alone and
	// then merged in. The min keeps tail inside the vector should sorted_to_ exceed the entry
	// count.
	const auto tail = entries_.begin() + std::min(sorted_to_, db_size());
	std::sort(tail, entries_.end(), by_id);
	std::inplace_merge(entries_.begin(), tail, entries_.end(), by_id);
	sorted_to_ = db_size();
	set_ram_dirty();
}

ret_t qarn_track_db_files::garbage_collect_index()
{
	QARN_LOG(LOG_TRACKDB, log_severity::INFO).append_cstr("garbage_collect_index");
	const int32_t before = db_size();
	// Only entries marked for deletion go: an entry without a full record
	// yet is a track still being fetched.
	const auto removed = [](const qarn_track &t) { return (t.flags & track_flag::DEL) != 0 && t.disk_offset <= 0; };
	// The order is kept, so the sorted part is what is left of it, and an
	// unsorted tail stays unsorted for the next sort.
	const auto sorted_end = entries_.begin() + std::min(sorted_to_, before);
	// Counted before the erase, while sorted_end is still valid. With 12 entries, the first 10
	// sorted and 3 of those going, sorted_left becomes 10 - 3 = 7.
	const auto removed_sorted = std::count_if(entries_.begin(), sorted_end, removed);
	const int32_t sorted_left = static_cast<int32_t>(sorted_end - entries_.begin() - removed_sorted);
	std::erase_if(entries_, removed);
	if (db_size() == before) {
		QARN_LOG(LOG_TRACKDB, log_severity::INFO).append_cstr("garbage_collect_index no entries deleted");
		return {};
	}
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf("garbage_collect_index index went from %d to %d entries", before,
					    db_size()));
	entries_.shrink_to_fit();
	sorted_to_ = sorted_left;
	// The journal has no word for a record gone.
	whole_needed_ = true;
	set_ram_dirty();
	return {};
}

// Reads the record at the entry's disk_offset; index_record is set even when a later step fails.
// Offset 0 means no record and answers FAIL_NOT_FOUND without asking for a check, while a failed
// seek or read, or data that does not fit the entry, requests one.
ret_t qarn_track_db_files::load_track_full(qarn_track *entry, qarn_track_full &full)
{
	if (entry == nullptr)
		return QARN_RET(FAIL, "track is null");
	full.index_record = entry;
	if (!db_file_.is_open())
		return QARN_RET(FAIL, "File not open");
	const int32_t offset = entry->disk_offset;
	if (offset == 0)
		return QARN_RET(FAIL_NOT_FOUND, "Track was not found on disk");
	if (ret_t ret = db_file_.seek_to(offset)) {
		request_integrity_check();
		return ret_chain(ret, QARN_RET(FAIL, "fseek to %d failed", offset));
	}
	if (ret_t ret = full.unserialize(db_file_)) {
		request_integrity_check();
		return ret_chain(ret, QARN_RET(FAIL, "Track DB truncated at %d (tried to seek to %d)!", db_file_.tell(),
					       offset));
	}
	if (full.id.get_hash() != entry->id.get_hash()) {
		request_integrity_check();
		return QARN_RET(FAIL, "CORRUPT track database! track_id '%s' not matching what's on disk (%s) at %d (title: %s)",
				entry->id.c_str(), full.id.c_str(), offset, full.title);
	}
	if (entry->num_artists > qarn_track::MAX_ARTISTS) {
		request_integrity_check();
		return QARN_RET(FAIL, "CORRUPT track data! num_artists: %d > %d", entry->num_artists,
				qarn_track::MAX_ARTISTS);
	}
	QARN_LOG(LOG_TRACKDB, log_severity::DEBUG)
		.append_string(fmt::sprintf("Successfully loaded full track '%s' title '%s' offset: %d", full.id.c_str(),
					    full.title, offset));
	return {};
}

// Puts the record at the end of the file and points the entry at it. index_record must be set, as
// it is used without a test. An older record of the track stays in the file, unreferenced, until a
// compaction leaves it out.
ret_t qarn_track_db_files::append_record(qarn_track_full &full)
{
	qarn_track *entry = full.index_record;
	if (ret_t ret = db_file_.seek_to_end()) {
		const int err = errno;
		request_integrity_check();
		return ret_chain(ret, QARN_RET(FAIL, "'%s': fseek to disk offset failed! errno='%s'", paths_.db,
					       errno_text(err)));
	}
	// Taken before serialize moves the position, as it becomes the record's offset. disk_offset is
	// an int32_t, so a record starting beyond INT32_MAX could not be addressed and is refused.
	const int64_t offset = db_file_.tell();
	if (offset < 0 || offset > INT32_MAX) {
		request_integrity_check();
		return QARN_RET(FAIL, "ftell failed after seek to end! offset %d", offset);
	}
	full.id = entry->id;
	if (ret_t ret = full.serialize(db_file_, disk_cache_enabled_)) {
		request_integrity_check();
		return ret_chain(ret, QARN_RET(FAIL, "Failed to write track '%s' to database file!", entry->id.c_str()));
	}
	// Changed only after the write succeeded, so a failed append leaves the entry at its former
	// offset. DIRTY puts the entry into the next journal frame.
	entry->disk_offset = static_cast<int32_t>(offset);
	entry->flags |= track_flag::DIRTY;
	set_ram_dirty();
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf("Successfully added track '%s' title '%s' to track db offset: %d",
					    entry->id.c_str(), full.title, offset));
	return {};
}

ret_t qarn_track_db_files::add(qarn_track_full &full)
{
	if (!db_file_.is_open())
		return QARN_RET(FAIL_MISS_FILE, "!db_file");
	if (read_only_)
		return QARN_RET(FAIL_READ_ONLY, "Cannot add tracks to read_only-mode track db");
	if (full.index_record == nullptr)
		return QARN_RET(FAIL_UNINITIALIZED, "");
	return append_record(full);
}

// Magic, version and the has_resources byte must all agree with what the writer would produce now.
// For a record at offset 8 that byte is read at 8 + 3745 = 3753. A failed seek or read answers
// false, so save_track_full appends instead of overwriting. The stream position is moved, and the
// caller has to seek again.
bool qarn_track_db_files::same_form_at(int32_t offset)
{
	uint32_t magic = 0;
	int32_t version = 0;
	uint8_t has_resources = 0;
	if (db_file_.seek_to(offset) || read_field(db_file_, magic) || read_field(db_file_, version) ||
	    db_file_.seek_to(static_cast<int64_t>(offset) + HAS_RESOURCES_AT) || read_field(db_file_, has_resources))
		return false;
	return magic == qarn_track_full::MAGIC && version == qarn_track_full::VERSION &&
	       has_resources == (disk_cache_enabled_ ? 1 : 0);
}

// Appends when the entry has no record or the stored form differs, and overwrites in place
// otherwise. In place the offset stays, so the index entry changes only if its cached size does.
ret_t qarn_track_db_files::save_track_full(qarn_track_full &full)
{
	if (read_only_)
		return QARN_RET(FAIL_READ_ONLY, "Cannot update track in read_only-mode track db");
	qarn_track *entry = full.index_record;
	if (entry == nullptr)
		return QARN_RET(FAIL_UNINITIALIZED, "");
	ret_t ret;
	if (entry->disk_offset < 1) {
		ret = add(full);
	} else if (!same_form_at(entry->disk_offset)) {
		// Written with the other disk-cache setting: a record of the other
		// length must not overwrite its neighbour. The old one becomes
		// garbage for the next compaction.
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_string(fmt::sprintf("Track '%s' at %d has another record form, appending it anew",
						    entry->id.c_str(), entry->disk_offset));
		ret = append_record(full);
		if (!ret)
			set_ram_dirty();
	} else {
		ret = db_file_.seek_to(entry->disk_offset);
		if (!ret)
			ret = full.serialize(db_file_, disk_cache_enabled_);
		if (!ret)
			QARN_LOG(LOG_TRACKDB, log_severity::INFO)
				.append_string(fmt::sprintf("Successful updated track '%s' title '%s' to track db offset: %d",
							    entry->id.c_str(), full.title, entry->disk_offset));
	}
	// The shift rounds down to whole KiB: 2047 bytes give 1, 1023 give 0. Saves that leave the
	// figure as it was add nothing to the journal from here.
	const int32_t size_kib = entry->is_cached() ? static_cast<int32_t>(full.total_resource_bytes() >> 10) : 0;
	if (entry->offline_size_kib != size_kib) {
		entry->offline_size_kib = size_kib;
		entry->flags |= track_flag::DIRTY;
		set_ram_dirty();
	}
	return ret;
}

ret_t qarn_track_db_files::writeback_db()
{
	if (read_only_)
		return QARN_RET(FAIL_READ_ONLY, "Cannot writeback_db in read_only mode");
	if (!db_file_.is_open()) {
		QARN_LOG(LOG_TRACKDB, log_severity::INFO).append_cstr("Not doing writeback_db - no db file open");
		return {};
	}
	QARN_LOG(LOG_TRACKDB, log_severity::INFO).append_cstr("Flushing the DB file buffer to disk");
	return db_file_.sync();
}

// Clearing DIRTY alters the vector passed in. For entries_ the marks are gone once the bytes
// exist, even before they reach the disk; for the copy made by replace_db_file the live marks
// stay.
std::string qarn_track_db_files::index_bytes(std::vector<qarn_track> &entries)
{
	std::string bytes;
	bytes.reserve(8 + entries.size() * (qarn_track::SERIALIZED_BASE_SIZE + 16));
	put_field(bytes, INDEX_MAGIC);
	put_field(bytes, INDEX_VERSION);
	for (qarn_track &entry : entries) {
		entry.flags &= ~track_flag::DIRTY;
		append_index_record(bytes, entry);
	}
	return bytes;
}

ret_t qarn_track_db_files::write_index_to(const std::string &path, std::vector<qarn_track> &entries,
					  qarn_base_file *unsynced)
{
	const std::string bytes = index_bytes(entries);
	qarn_base_file own;
	qarn_base_file &file = unsynced != nullptr ? *unsynced : own;
	ret_t ret = file.open(path, qarn_file_mode::WRITE);
	if (!ret)
		ret = file.write(bytes.data(), static_cast<int32_t>(bytes.size()));
	if (unsynced != nullptr)
		return ret;
	// Synced before any rename makes it the index.
	if (!ret)
		ret = file.sync();
	if (file.is_open())
		ret = ret_chain(ret, file.close());
	return ret;
}

ret_t qarn_track_db_files::plan_whole_writeback(pending_index_writeback &pending)
{
	std::string bytes = index_bytes(entries_);
	const track_index_identity identity = track_index_identity::of(bytes);
	pending.bytes = bytes.size();
	pending.whole = true;
	// The work captures copies and the shared disk state, not this object, so the entries may
	// change on the loop while it runs.
	pending.work = [disk = disk_, paths = paths_, bytes = std::move(bytes), identity,
			replacements = disk_->replacements]() -> ret_t {
		const std::lock_guard lock(disk->mutex);
		if (ret_t ret = sync_file_at(paths.db))
			return ret;
		// The index file holds these very bytes already: only the journal
		// on it goes.
		if (!(disk->journal.is_open() && disk->journal.base() == identity)) {
			// The count was copied at planning. If it was 3 then and a compaction has made it 4,
			// these bytes hold the old offsets and must not be renamed over the newer index.
			// finish_index_writeback answers success for FAIL_AGAIN and has the whole index
			// written next time.
			if (disk->replacements != replacements)
				return QARN_RET(FAIL_AGAIN, "The track index was replaced while it was written back");
			if (ret_t ret = replace_index_file(paths, bytes))
				return ret;
		}
		// A cut before this leaves the old journal, which no longer matches
		// the index and is not read.
		return disk->journal.reset(identity, true);
	};
	return {};
}

// Holding the mutex throughout makes a second caller wait for the first and then get its result.
// With no work set it answers the empty ret_t, which is success.
ret_t qarn_track_db_files::pending_index_writeback::run()
{
	const std::lock_guard lock(mutex_);
	if (!ran_ && work) {
		result_ = work();
		work = nullptr;
	}
	ran_ = true;
	return result_;
}

ret_t qarn_track_db_files::begin_index_writeback(std::shared_ptr<pending_index_writeback> &out)
{
	out = std::make_shared<pending_index_writeback>();
	pending_index_writeback &pending = *out;
	if (!db_file_.is_open())
		return QARN_RET(FAIL, "No DB file");
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf("writeback_index read_only: %d ram_dirty: %d", read_only_ ? 1 : 0,
					    ram_dirty_ ? 1 : 0));
	if (read_only_)
		return QARN_RET(FAIL_READ_ONLY, "Cannot writeback index in read_only mode");
	// Both steps may set ram_dirty_, so they come before the test on it. They also come before
	// changes_ is noted, or their own marks would look like changes made while the work ran.
	sort_index();
	if (ret_t ret = garbage_collect_index())
		return ret;
	if (!ram_dirty_) {
		QARN_LOG(LOG_TRACKDB, log_severity::INFO).append_cstr("writeback_index ignore, not dirty");
		return {};
	}
	// The records written in place reach the descriptor, which the work
	// syncs: a seek flushes the stream's buffer.
	if (ret_t ret = db_file_.seek_relative(0))
		return ret;
	pending.changes = changes_;
	std::string records;
	int32_t changed = 0;
	for (qarn_track &entry : entries_) {
		if ((entry.flags & track_flag::DIRTY) == 0)
			continue;
		entry.flags &= ~track_flag::DIRTY;
		append_index_record(records, entry);
		++changed;
	}
	bool whole = whole_needed_;
	int64_t journal_end = 0;
	int64_t index_size = 0;
	{
		const std::lock_guard lock(disk_->mutex);
		whole = whole || !disk_->journal.is_open();
		journal_end = disk_->journal.end();
		index_size = disk_->journal.base().size;
	}
	std::string frame = track_index_journal::frame(records);
	// With a 2 MiB index a quarter is 512 KiB: a journal end at 500 KiB plus a frame of 20 KiB
	// makes 520 KiB, so the index is written whole. With a 400 KiB index a quarter is only 100
	// KiB, and MIN_FOLD_BYTES holds the fold back until the sum passes 256 KiB.
	const int64_t after = journal_end + static_cast<int64_t>(frame.size());
	whole = whole || (after > MIN_FOLD_BYTES && after > index_size / 4);
	whole_needed_ = false;
	if (whole) {
		in_flight_ = out;
		return plan_whole_writeback(pending);
	}
	if (changed == 0) {
		// Only the order changed, which the open restores.
		ram_dirty_ = false;
		return {};
	}
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf("Writing %d changed index records to the journal", changed));
	pending.bytes = frame.size();
	in_flight_ = out;
	pending.work = [disk = disk_, db = paths_.db, frame = std::move(frame)]() -> ret_t {
		const std::lock_guard lock(disk->mutex);
		if (ret_t ret = sync_file_at(db))
			return ret;
		return disk->journal.append(frame);
	};
	return {};
}

ret_t qarn_track_db_files::finish_index_writeback(pending_index_writeback &pending, const ret_t &done)
{
	// A count of 0 means nothing was to be written or the result was already taken, as the
	// exchange below zeroes it. When writeback_index has finished a write-back that was handed
	// out, a second finish of the same object therefore does nothing.
	if (pending.bytes == 0)
		return {};
	if (in_flight_.get() == &pending)
		in_flight_.reset();
	const uint64_t bytes = std::exchange(pending.bytes, 0);
	if (done) {
		// The records the failed work held are no longer marked: the next
		// write-back writes them all.
		whole_needed_ = true;
		set_ram_dirty();
		// A compaction wrote the whole index meanwhile: nothing failed.
		if (ret_has_code(done, FAIL_AGAIN))
			return {};
		return done;
	}
	writeback_bytes_ += bytes;
	// A change made while the work ran is not in it.
	if (changes_ == pending.changes)
		ram_dirty_ = false;
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf("%d entries written back, %d bytes to %s", db_size(), bytes,
					    pending.whole ? paths_.index : paths_.journal));
	return {};
}

ret_t qarn_track_db_files::writeback_index()
{
	// The local shared_ptr keeps the earlier write-back alive, since the finish resets in_flight_.
	// run does the work here or waits for the thread doing it. A failure is only logged: the
	// finish has then set whole_needed_, so the begin below takes in those records again.
	if (const std::shared_ptr<pending_index_writeback> earlier = in_flight_) {
		const ret_t done = earlier->run();
		QARN_LOG_FAILURE(finish_index_writeback(*earlier, done), LOG_TRACKDB, log_severity::WARN);
	}
	std::shared_ptr<pending_index_writeback> pending;
	if (ret_t ret = begin_index_writeback(pending))
		return ret;
	if (!pending->has_work())
		return {};
	const ret_t done = pending->run();
	return finish_index_writeback(*pending, done);
}

// Expects a finished db_tmp and one offset per entry in the present order of entries_. A sort or
// an erase between filling new_offsets and this call would give tracks the wrong records.
ret_t qarn_track_db_files::replace_db_file(const std::vector<int32_t> &new_offsets)
{
	// A write-back under way must not put its index over this one, nor use
	// the temporary file meanwhile.
	const std::lock_guard lock(disk_->mutex);
	++disk_->replacements;
	// Offsets go into a copy first, because entries_ must match the old database file until the
	// new one has been renamed into place.
	std::vector<qarn_track> next = entries_;
	for (size_t i = 0; i < next.size(); ++i)
		next[i].disk_offset = new_offsets[i];
	if (ret_t ret = write_index_to(paths_.index_tmp, next))
		return ret;
	if (ret_t ret = rename_durably(paths_.index_tmp, paths_.index_next))
		return ret;
	// An open stream would go on using the old file after the rename, so it is closed here and
	// reopened at the end. A failed close is logged and does not stop the replacement.
	if (ret_t ret = db_file_.close())
		QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
	if (ret_t ret = rename_durably(paths_.db_tmp, paths_.db)) {
		(void)::unlink(paths_.index_next.c_str());
		// The old database file is still in place and entries_ still holds its offsets, so
		// reopening it is enough to go on.
		return ret_chain(ret, reopen_db_file());
	}
	// From here the journal belongs to another index: it is not read, and
	// the next write-back starts a new one.
	whole_needed_ = true;
	if (ret_t ret = rename_durably(paths_.index_next, paths_.index))
		// The next open finishes it.
		QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
	for (size_t i = 0; i < entries_.size(); ++i) {
		if (entries_[i].disk_offset == new_offsets[i])
			continue;
		entries_[i].disk_offset = new_offsets[i];
		entries_[i].flags |= track_flag::DIRTY;
	}
	set_ram_dirty();
	return reopen_db_file();
}

// Copies the record of each entry that has one and is not marked DEL, in index order, so records
// no entry points at are left behind. An unreadable record or a failed write ends it before the
// swap, with the database file unchanged.
ret_t qarn_track_db_files::garbage_collect_db(bool force)
{
	QARN_LOG(LOG_TRACKDB, log_severity::INFO).append_string(fmt::sprintf("garbage_collect_db force: %d", force ? 1 : 0));
	if (!force && std::none_of(entries_.begin(), entries_.end(), [](const qarn_track &t) {
		    return (t.flags & track_flag::DEL) != 0 && t.disk_offset >= 0;
	    })) {
		QARN_LOG(LOG_TRACKDB, log_severity::INFO).append_cstr("garbage_collect_db, Nothing to purge");
		return {};
	}
	qarn_base_file tmp;
	if (ret_t ret = tmp.open(paths_.db_tmp, qarn_file_mode::WRITE))
		return ret_chain(ret, QARN_RET(FAIL, "Failed to open %s - skipping garbage collect", paths_.db_tmp));
	std::vector<int32_t> new_offsets(entries_.size(), 0);
	int32_t not_found = 0, deleted = 0, successful = 0;
	ret_t ret = write_field(tmp, DB_MAGIC);
	if (!ret)
		ret = write_field(tmp, DB_VERSION);
	if (ret)
		ret = ret_chain(ret, QARN_RET(FAIL, "Failed write header"));
	for (size_t i = 0; i < entries_.size() && !ret; ++i) {
		const qarn_track &entry = entries_[i];
		if (entry.disk_offset == 0) {
			++not_found;
			continue;
		}
		// The record is dropped but the entry stays, with 0 as its new offset. That is the state
		// garbage_collect_index looks for when it removes entries.
		if ((entry.flags & track_flag::DEL) != 0) {
			++deleted;
			continue;
		}
		if (ret_t r = db_file_.seek_to(entry.disk_offset)) {
			ret = ret_chain(r, QARN_RET(FAIL, "Failed to seek to %d in full db file. Corrupt? errno=%d",
						    entry.disk_offset, errno));
			break;
		}
		qarn_track_full full;
		if (ret_t r = full.unserialize(db_file_)) {
			ret = ret_chain(r, QARN_RET(FAIL, "Failed reading from file!"));
			break;
		}
		// Taken before the write moves it. The header fills 8 bytes, so the first record copied
		// gets offset 8. Later offsets depend on the lengths written, which follow the present
		// disk-cache setting.
		const int64_t at = tmp.tell();
		if (ret_t r = full.serialize(tmp, disk_cache_enabled_)) {
			ret = ret_chain(r, QARN_RET(FAIL, "Failed writing to file!"));
			break;
		}
		new_offsets[i] = static_cast<int32_t>(at);
		++successful;
	}
	if (!ret)
		ret = tmp.sync();
	ret = ret_chain(ret, tmp.close());
	if (ret)
		return ret;
	if (ret_t r = replace_db_file(new_offsets))
		return r;
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf("garbage_collect_db done, index: %d not_found: %d deleted: %d successful: %d",
					    db_size(), not_found, deleted, successful));
	return {};
}

// Clears the flags in memory, then copies the database file without resources. Unlike
// garbage_collect_db it walks the file and not the index, so records no entry points at are copied
// too.
ret_t qarn_track_db_files::mark_all_not_offline()
{
	constexpr uint64_t stored = track_flag::OFFLINE | track_flag::PREFETCHED | track_flag::IMAGE_DOWNLOADED;
	for (qarn_track &entry : entries_) {
		if ((entry.flags & stored) == 0)
			continue;
		entry.flags = (entry.flags & ~stored) | track_flag::DIRTY;
		entry.time_prefetched = 0;
		set_ram_dirty();
	}
	QARN_LOG(LOG_TRACKDB, log_severity::INFO).append_cstr("Marking track database as non-offline");
	if (!db_file_.is_open())
		return QARN_RET(FAIL, "No db file");
	sort_index();
	qarn_base_file tmp;
	if (ret_t ret = tmp.open(paths_.db_tmp, qarn_file_mode::WRITE))
		return ret;
	ret_t ret = write_field(tmp, DB_MAGIC);
	if (!ret)
		ret = write_field(tmp, DB_VERSION);
	if (!ret)
		ret = db_file_.seek_to(8);
	// Every record is copied in file order; its offset may change when it
	// was written with the other disk-cache setting, so the moves are kept.
	std::unordered_map<int32_t, int32_t> moved;
	while (!ret) {
		const int64_t from = db_file_.tell();
		qarn_track_full full;
		if (ret_t r = full.unserialize(db_file_)) {
			// Running into the end of the file is the normal way out of the loop: that code is
			// dropped and the copy goes on to the sync. Other read errors stay in ret and end the
			// call before the replacement.
			ret = ret_drop_code(std::move(r), FAIL_END_OF_FILE);
			break;
		}
		full.wipe_resources();
		const int64_t to = tmp.tell();
		ret = full.serialize(tmp, disk_cache_enabled_);
		moved[static_cast<int32_t>(from)] = static_cast<int32_t>(to);
	}
	if (!ret)
		ret = tmp.sync();
	ret = ret_chain(ret, tmp.close());
	if (ret)
		return ret;
	std::vector<int32_t> new_offsets(entries_.size(), 0);
	for (size_t i = 0; i < entries_.size(); ++i) {
		// The first key is 8, so an entry with offset 0 finds nothing and keeps 0. An offset at
		// which no copied record began also becomes 0, and the entry then counts as having no full
		// record.
		const auto found = moved.find(entries_[i].disk_offset);
		new_offsets[i] = found != moved.end() ? found->second : 0;
	}
	if (ret_t r = replace_db_file(new_offsets))
		return r;
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Complete track database is now marked as non-offline");
	return {};
}

ret_t qarn_track_db_files::check_integrity_body()
{
	// A read-only database without an open file passes, as there are no records to compare.
	if (!db_file_.is_open())
		return read_only_ ? ret_t{} : QARN_RET(FAIL, "No db file");
	for (size_t i = 0; i < entries_.size(); ++i) {
		const qarn_track &entry = entries_[i];
		if (entry.disk_offset == 0)
			continue;
		if (ret_t ret = db_file_.seek_to(entry.disk_offset))
			return ret;
		qarn_track_full full;
		if (ret_t ret = full.unserialize(db_file_))
			return ret;
		if (full.id.get_hash() != entry.id.get_hash())
			return QARN_RET(FAIL, "Track '%s' in index not matching db file, pos: %d disk_offset: %d",
					entry.id.c_str(), i, entry.disk_offset);
	}
	// Entries marked DEL without a record go first. The forced compaction then leaves out the
	// records of the other deleted entries, whose offsets become 0, so a later
	// garbage_collect_index can remove them.
	if (ret_t ret = garbage_collect_index())
		return ret;
	return garbage_collect_db(true);
}

ret_t qarn_track_db_files::check_integrity()
{
	if (!corrupt_)
		return {};
	QARN_LOG(LOG_CORVO, log_severity::WARN).append_cstr("Running check_integrity");
	ret_t ret = check_integrity_body();
	if (!ret) {
		QARN_LOG(LOG_CORVO, log_severity::WARN).append_cstr("Integrity check successful");
		return {};
	}
	QARN_LOG(LOG_CORVO, log_severity::ERROR)
		.append_string("Integrity check failed, will nuke track_db: " + ret_to_string(ret));
	// The rebuild starts empty, so the tracks in the index are lost. The check's own error is
	// chained with the rebuild's result, and it was logged above because ret is moved from here.
	return ret_chain_move(std::move(ret), recreate_database());
}

} // namespace qarn
