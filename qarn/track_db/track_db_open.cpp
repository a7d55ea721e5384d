// Opening, verifying, upgrading and rebuilding the track database files.

#include "qarn/track_db/track_db_files.h"

#include "qarn/log/log.h"
#include "util/errno_text.h"
#include "util/file_ops.h"

#include <fmt/printf.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>

namespace qarn {
namespace {

// Any failure of access counts as absent, so a path in a directory that may not be searched reads
// as missing too.
bool file_exists(const std::string &path)
{
	return ::access(path.c_str(), F_OK) == 0;
}

// A file that is already gone is the wanted result and is not logged. Other failures are only
// logged, so callers go on as if the file were deleted. errno is copied first, because building
// the log line may change it.
void unlink_logged(const std::string &path)
{
	if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
		const int err = errno;
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("Failed to delete '%s': %s", path, errno_text(err)));
	}
}

// Only the text of the last failed rebuild attempt uses this; a failing getcwd leaves an empty
// string there.
std::string current_directory()
{
	char buffer[PATH_MAX];
	return ::getcwd(buffer, sizeof(buffer)) != nullptr ? buffer : "";
}

} // namespace

// The initialisers go by position, so their order has to follow the members of track_db_paths.
// With the directory "/a" the first path becomes "/a/qarn_track_db.ss".
track_db_paths track_db_paths::in_directory(const std::string &directory)
{
	auto path = [&](const char *name) { return directory + "/qarn_" + name + ".ss"; };
	return {path("track_db"),	  path("track_index"),	    path("track_db_tmp"),
		path("track_index_tmp"), path("track_index_next"), path("track_index_journal")};
}

// disk_ is built from the member paths_, since the parameter has been moved from by then. Members
// initialise in the order the class declares them, so paths_ must stay declared before disk_.
qarn_track_db_files::qarn_track_db_files(track_db_paths paths, track_db_files_hooks hooks)
	: paths_(std::move(paths)), hooks_(std::move(hooks)), disk_(std::make_shared<track_db_disk>(paths_))
{
}

// The next index and the journal go as well. A next index left alone would be renamed into place
// by settle_interrupted_compaction at the following open, beside a database file it does not
// describe.
void qarn_track_db_files::delete_both_files()
{
	unlink_logged(paths_.db);
	unlink_logged(paths_.index);
	unlink_logged(paths_.index_next);
	unlink_logged(paths_.journal);
}

// Runs before the headers are checked, because it may replace the index file. Whether the
// temporary database file still exists tells on which side of the replacement the compaction
// stopped: present, the next index is dropped; gone, the next index belongs to the database file
// in place and takes over.
void qarn_track_db_files::settle_interrupted_compaction()
{
	if (!file_exists(paths_.index_next))
		return;
	if (file_exists(paths_.db_tmp)) {
		// The database file was not replaced: the old pair still matches.
		QARN_LOG(LOG_TRACKDB, log_severity::WARN)
			.append_cstr("Dropping the index of a compaction that did not finish");
		unlink_logged(paths_.index_next);
		return;
	}
	QARN_LOG(LOG_TRACKDB, log_severity::WARN)
		.append_cstr("Finishing the index of an interrupted compaction");
	if (ret_t ret = rename_durably(paths_.index_next, paths_.index))
		QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
}

// Accepts versions from MIN_VERSION to max_version, both included. A file that does not open is
// MISSING and adds nothing to errors, as on a first start; a bad one is logged and chained onto
// errors. version holds what was read even for a refused file, or 0 when the read ended before it.
qarn_track_db_files::header_state qarn_track_db_files::verify_header(const std::string &path, uint32_t magic,
								     int32_t max_version, const char *what,
								     int32_t &version, ret_t &errors)
{
	const bool is_db = magic == DB_MAGIC;
	const log_severity severity = is_db ? log_severity::WARN : log_severity::ERROR;
	qarn_base_file file;
	if (file.open(path, qarn_file_mode::READ))
		return header_state::MISSING;
	uint32_t read_magic = 0;
	version = 0;
	ret_t ret = read_field(file, read_magic);
	if (!ret)
		ret = read_field(file, version);
	(void)file.close();
	ret_t refusal;
	if (ret) {
		refusal = ret_chain(ret, QARN_RET(FAIL_BAD_DATA, "%s file truncated", what));
	} else if (read_magic != magic) {
		refusal = QARN_RET(FAIL_BAD_DATA, "Wrong %s magic - file corrupt or not a track database",
				   is_db ? "db" : "index");
	} else if (version < MIN_VERSION) {
		refusal = QARN_RET(FAIL_BAD_DATA, "Wrong %s version: %d (should be minimum %d)", is_db ? "db" : "index",
				   version, MIN_VERSION);
	} else if (version > max_version) {
		refusal = QARN_RET(FAIL_BAD_DATA, "Wrong %s version: %d (should be maximum %d)", is_db ? "db" : "index",
				   version, max_version);
	}
	if (!refusal)
		return header_state::GOOD;
	QARN_LOG_FAILURE(refusal, LOG_CORVO, severity);
	errors = ret_chain_move(std::move(errors), std::move(refusal));
	return header_state::BAD;
}

// Reads the index, upgrades old files, or rebuilds both when either is missing or damaged, then
// opens the database file. The file must be closed on entry. FAIL_AGAIN asks for another call with
// the next attempt number; attempt 1 starts with no errors, later ones carry on with those kept in
// rebuild_errors_.
ret_t qarn_track_db_files::open(int32_t attempt)
{
	if (db_file_.is_open())
		return QARN_RET(FAIL, "Track DB already initialized");
	if (attempt == 1)
		rebuild_errors_.reset();
	ret_t errors = std::move(rebuild_errors_);
	settle_interrupted_compaction();

	int32_t db_version = 0;
	int32_t index_version = 0;
	const header_state db = verify_header(paths_.db, DB_MAGIC, DB_VERSION, "DB", db_version, errors);
	const header_state index =
		verify_header(paths_.index, INDEX_MAGIC, INDEX_VERSION, "Index", index_version, errors);
	// Set before the upgrade runs, so the wipe still happens when the upgrade fails and the files
	// are rebuilt empty. The hook is called only near the end, once the database is open and
	// sorted.
	bool wipe = false;
	bool rebuild = db != header_state::GOOD || index != header_state::GOOD;
	if (!rebuild) {
		ret_t damaged = read_index();
		if (!damaged && (db_version != DB_VERSION || index_version != INDEX_VERSION)) {
			// Version 32 still plans the wipe, version 33 does not.
			wipe = db_version <= 32;
			damaged = upgrade(db_version, index_version);
		}
		if (damaged) {
			// Files whose headers read but whose records do not are damage
			// like a bad header: failing here would fail every start.
			damaged = ret_chain(damaged, QARN_RET(FAIL_BAD_DATA, "Track database of version %d/%d unreadable",
							      db_version, index_version));
			QARN_LOG_FAILURE(damaged, LOG_CORVO, log_severity::WARN);
			errors = ret_chain_move(std::move(errors), std::move(damaged));
			// The rebuild removes and recreates the file, and open_db_file opens it again later,
			// so no handle on the old one may stay.
			if (db_file_.is_open())
				(void)db_file_.close();
			// delete_both_files leaves the temporary database file alone, so one left by a failed
			// upgrade is removed here.
			unlink_logged(paths_.db_tmp);
			rebuild = true;
		} else {
			QARN_LOG(LOG_TRACKDB, log_severity::INFO)
				.append_string(fmt::sprintf("Successfully read %d tracks from index.", db_size()));
		}
	}
	if (rebuild) {
		// One good file is no use without its partner: with a good database and a missing index
		// both are removed, and the rebuild starts from nothing.
		if (db == header_state::GOOD || index == header_state::GOOD) {
			QARN_LOG(LOG_CORVO, log_severity::WARN)
				.append_cstr("Db or Index file was broken, make sure to delete both..");
			delete_both_files();
		}
		if (ret_t ret = rebuild_attempt(attempt, errors)) {
			// Kept for the next attempt, which chains its own failure on, so the last attempt can
			// report them all.
			rebuild_errors_ = std::move(errors);
			return ret;
		}
	}

	// Trouble from here on lands in errors and so in open_error_, while open itself still returns
	// success, as when the file can only be read.
	open_db_file(errors);
	sort_index();
	open_error_.clear();
	if (errors) {
		open_error_ = ret_to_string(errors);
		QARN_LOG(LOG_TRACKDB, log_severity::WARN).append_string("Track DB open: " + open_error_);
	}
	if (wipe && hooks_.wipe_disk_cache)
		hooks_.wipe_disk_cache();
	clean_flags_at_startup();
	return {};
}

// These flags stand for work in progress that did not outlive the last run. DIRTY is set in the
// same step so that the cleared state is written back. An entry carrying both flags is logged
// twice and loses both.
void qarn_track_db_files::clean_flags_at_startup()
{
	static constexpr struct {
		uint64_t flag;
		const char *text;
	} transient[] = {
		{track_flag::IMAGE_DOWNLOADING, "' saved to DB with IMAGE_DOWNLOADING, clearing flag"},
		{track_flag::PENDING_ETAG_CHECK, "' saved to DB with PENDING_ETAG_CHECK, clearing flag"},
	};
	for (qarn_track &entry : entries_) {
		for (const auto &t : transient) {
			if ((entry.flags & t.flag) == 0)
				continue;
			QARN_LOG(LOG_TRACKDB, log_severity::INFO)
				.append_cstr("Track '")
				.append_kv({"track_id", std::string(entry.id.c_str())})
				.append_cstr(t.text);
			entry.flags = (entry.flags & ~t.flag) | track_flag::DIRTY;
			set_ram_dirty();
		}
	}
}

// Expects verify_header to have accepted the index. Damage among the records is no failure here;
// only an unreadable file or one too short for its header is, and entries_ is then empty.
ret_t qarn_track_db_files::read_index()
{
	QARN_LOG(LOG_TRACKDB, log_severity::INFO).append_cstr("Track database found, reading index");
	entries_.clear();
	std::string bytes;
	if (ret_t ret = read_file_to_string(paths_.index, bytes))
		return QARN_RET(FAIL, "Failed to open '%s' for reading %s", paths_.index, ret_to_string(ret));
	// The eight bytes are the magic and the version, four each; the records start right behind
	// them.
	if (bytes.size() < 8)
		return QARN_RET(FAIL, "Failed to read '%s': no header", paths_.index);
	// Every record takes at least its fixed part: room for all of them at
	// once, so a large index is not copied over and over as it grows.
	entries_.reserve((bytes.size() - 8) / qarn_track::SERIALIZED_BASE_SIZE);
	// The first damaged or short record ends the list: the ones before it
	// are kept.
	parse_index_records(std::string_view(bytes).substr(8), entries_, nullptr);
	for (const qarn_track &entry : entries_)
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_string(fmt::sprintf("Load track index '%s' flags: '%s'", entry.id.c_str(),
						    entry.flags_to_string()));
	// Written sorted; the journal's records are put in their places by id.
	const auto by_id = [](const qarn_track &a, const qarn_track &b) { return a.id < b.id; };
	// replay_journal looks records up by binary search, so the list has to be in order before it
	// runs. The check spares the sort in the usual case.
	if (!std::is_sorted(entries_.begin(), entries_.end(), by_id))
		std::sort(entries_.begin(), entries_.end(), by_id);
	// The identity covers all bytes of the file, header included, so a journal is replayed only
	// onto exactly the index it was started for.
	replay_journal(track_index_identity::of(bytes));
	// Entity tags made the records longer than their fixed part: the room
	// left over goes back.
	if (entries_.capacity() - entries_.size() > entries_.size() / 32)
		entries_.shrink_to_fit();
	// replay_journal leaves the list sorted as well, so the whole of it counts as sorted.
	sorted_to_ = db_size();
	return {};
}

// Needs entries_ sorted by id and leaves it so. whole_needed_ ends up true when the journal cannot
// be used for further appends, so that the next write-back writes the whole index instead. The
// disk mutex is held throughout, since the journal is shared through disk_.
void qarn_track_db_files::replay_journal(const track_index_identity &base)
{
	const std::lock_guard lock(disk_->mutex);
	track_index_journal &journal = disk_->journal;
	track_index_journal::replay replay;
	if (!track_index_journal::read(paths_.journal, base, replay)) {
		// None, or of another index: this one holds everything.
		whole_needed_ = false;
		// Not synced: no frame stands in the file yet, and append syncs it along with the first
		// one.
		if (ret_t ret = journal.reset(base, false)) {
			QARN_LOG_FAILURE(ret, LOG_TRACKDB, log_severity::WARN);
			whole_needed_ = true;
		}
		return;
	}
	if (replay.torn)
		QARN_LOG(LOG_TRACKDB, log_severity::WARN)
			.append_string(fmt::sprintf("The track index journal '%s' ends in a frame not written whole "
						    "(a power cut while writing): read up to byte %d, the rest cut off",
						    paths_.journal, replay.end));
	const auto by_id = [](const qarn_track &t, const qarn_track_id &id) { return t.id < id; };
	// Only the first indexed entries are in order while the loop runs; new records gather behind
	// them and must stay out of the binary search.
	const size_t indexed = entries_.size();
	// New since the index was written, by id: the later record of an id wins.
	std::map<qarn_track_id, size_t> added;
	// With a and c in the index and b, c, b in the journal, c is replaced in place, the first b is
	// appended at position 2 and the second b overwrites it there. The sort below then gives a, b,
	// c, with one new record.
	for (qarn_track &record : replay.records) {
		// Taken anew for each record, because push_back may move the list and invalidate
		// iterators.
		const auto end = entries_.begin() + static_cast<ptrdiff_t>(indexed);
		const auto at = std::lower_bound(entries_.begin(), end, record.id, by_id);
		if (at != end && at->id == record.id) {
			*at = std::move(record);
			continue;
		}
		// The id is copied as the key before the record is moved away. For an id seen before,
		// try_emplace changes nothing and slot still gives its first position.
		const auto [slot, is_new] = added.try_emplace(record.id, entries_.size());
		if (is_new)
			entries_.push_back(std::move(record));
		else
			entries_[slot->second] = std::move(record);
	}
	if (entries_.size() > indexed)
		std::sort(entries_.begin(), entries_.end(),
			  [](const qarn_track &a, const qarn_track &b) { return a.id < b.id; });
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf("Read %d records from the track index journal, %d new", replay.records.size(),
					    entries_.size() - indexed));
	whole_needed_ = false;
	// Cuts off what the replay did not accept, so the next frame follows directly on the last good
	// one.
	if (ret_t ret = journal.open_at(replay.end, base)) {
		QARN_LOG_FAILURE(ret, LOG_TRACKDB, log_severity::WARN);
		whole_needed_ = true;
	}
}

// Runs after read_index. An old database file is compacted into the current version first, then
// the index is written whole; when only the index version differs, the compaction is skipped.
// db_file_ is closed again on each way out, since open_db_file opens it afterwards.
ret_t qarn_track_db_files::upgrade(int32_t db_version, int32_t index_version)
{
	if (db_version != DB_VERSION) {
		QARN_LOG(LOG_TRACKDB, log_severity::WARN)
			.append_string(fmt::sprintf("Track db version missmatch, forcing garbage_collect_db to upgrade. %d vs %d",
						    db_version, DB_VERSION));
		if (ret_t ret = db_file_.open(paths_.db, qarn_file_mode::READ))
			return ret;
		ret_t ret = garbage_collect_db(true);
		(void)db_file_.close();
		if (ret)
			return ret;
		if (db_version <= 32)
			QARN_LOG(LOG_TRACKDB, log_severity::WARN)
				.append_string(fmt::sprintf("The track db is old and we will plan to wipe the diskcache "
							    "audio file with track db version:%d.",
							    db_version));
	}
	// A frame in the journal would leave the old version in the index header, so the whole index
	// has to be written.
	whole_needed_ = true;
	set_ram_dirty();
	QARN_LOG(LOG_TRACKDB, log_severity::WARN)
		.append_string(fmt::sprintf("Track index version missmatch, forcing writeback_index to upgrade. %d vs %d "
					    "Track db header version: %d vs %d",
					    index_version, INDEX_VERSION, db_version, DB_VERSION));
	if (ret_t ret = db_file_.open(paths_.db, qarn_file_mode::READ_PLUS))
		return ret;
	ret_t ret = writeback_index();
	(void)db_file_.close();
	return ret;
}

// Writes two files holding nothing but their headers. Failures are chained onto errors: before
// MAX_REBUILD_ATTEMPTS the answer is FAIL_AGAIN, at that attempt FAIL_ACCESS_DENIED with the whole
// chain.
ret_t qarn_track_db_files::rebuild_attempt(int32_t attempt, ret_t &errors)
{
	auto failed = [&](ret_t ret) -> ret_t {
		// Read first, since logging may change errno before the final message uses it.
		const int err = errno;
		QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
		errors = ret_chain_move(std::move(errors), std::move(ret));
		if (attempt < MAX_REBUILD_ATTEMPTS)
			return QARN_RET(FAIL_AGAIN, "Failed opening '%s', retrying shortly", paths_.db);
		return ret_chain_copy(errors, QARN_RET(FAIL_ACCESS_DENIED, "db: '%s' cwd: '%s' errcode: '%s' (failed %d times)",
						       paths_.db, current_directory(), errno_text(err),
						       attempt + 1));
	};

	// A journal left over would belong to the new empty index as well.
	unlink_logged(paths_.journal);
	// The rebuild starts no journal for the new index, so the first write-back has to be a whole
	// one.
	whole_needed_ = true;
	qarn_base_file db;
	if (ret_t ret = db.open(paths_.db, qarn_file_mode::WRITE)) {
		// Relies on errno still being that of the failed open. A denied file is not retried: the
		// database carries on empty and read-only, and the caller sees success.
		if (errno == EACCES) {
			QARN_LOG(LOG_TRACKDB, log_severity::INFO)
				.append_string("Cannot create '" + paths_.db + "'! Setting read-only mode");
			read_only_ = true;
			entries_.clear();
			sorted_to_ = 0;
			return {};
		}
		return failed(ret_chain(ret, QARN_RET(FAIL_ACCESS_DENIED, "track-db: Failed to open '%s' for writing",
						      paths_.db)));
	}
	QARN_LOG(LOG_TRACKDB, log_severity::INFO).append_cstr("Accessible track database not found - rebuilding.");
	if (attempt > 1)
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_string(fmt::sprintf("Succeeded opening '%s', after %dretries", paths_.db, attempt));
	// Empty files are not synced: a crash before the first write-back, which
	// syncs, leaves at worst a header that is rebuilt the same way, and no
	// record is lost.
	ret_t ret = write_field(db, DB_MAGIC);
	if (!ret)
		ret = write_field(db, DB_VERSION);
	// The close runs even after a failed write, and its own failure counts too, as buffered bytes
	// may only fail there.
	ret = ret_chain(ret, db.close());
	if (ret)
		return failed(ret_chain(ret, QARN_RET(FAIL_ACCESS_DENIED, "track-db: Unable to write header")));

	std::vector<qarn_track> none;
	qarn_base_file index;
	ret_t written = write_index_to(paths_.index, none, &index);
	if (index.is_open())
		written = ret_chain(written, index.close());
	if (written)
		return failed(ret_chain(written, QARN_RET(FAIL_ACCESS_DENIED, "index-db: Unable to write header")));
	// read_index may have filled the list before the upgrade failed; those records belong to files
	// that are gone.
	entries_.clear();
	sorted_to_ = 0;
	return {};
}

// Tries reading and writing first, then reading alone. Only the first outcome adds nothing to
// errors.
void qarn_track_db_files::open_db_file(ret_t &errors)
{
	if (!db_file_.open(paths_.db, qarn_file_mode::READ_PLUS)) {
		if (ret_t ret = db_file_.seek_to_end())
			QARN_LOG_FAILURE(ret, LOG_TRACKDB, log_severity::ERROR);
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_string(fmt::sprintf("Track DB initialized: '%s' '%s'. Existing db: %d tracks", paths_.db,
						    paths_.index, db_size()));
		read_only_ = false;
		if (hooks_.report_write_access)
			hooks_.report_write_access(true, "");
		return;
	}
	// Saved before the second open can overwrite it: the messages name the reason writing was
	// refused.
	const int err = errno;
	if (!db_file_.open(paths_.db, qarn_file_mode::READ)) {
		errors = ret_chain_move(std::move(errors),
					QARN_RET(FAIL,
						 "TRACKDB: Failed to open '%s' for writing, falling back to read-only "
						 "mode: errno=%d",
						 paths_.db, err));
		read_only_ = true;
		if (hooks_.report_write_access)
			hooks_.report_write_access(false, fmt::sprintf("Failed to open '%s' for writing", paths_.db));
		return;
	}
	errors = ret_chain_move(std::move(errors), QARN_RET(FAIL, "TRACKDB: FAILED TO OPEN '%s': errno=%d", paths_.db, err));
	if (hooks_.report_write_access)
		hooks_.report_write_access(true, "");
}

// Has no fall back to reading alone, unlike open_db_file, and leaves read_only_ as it was.
ret_t qarn_track_db_files::reopen_db_file()
{
	if (ret_t ret = db_file_.open(paths_.db, qarn_file_mode::READ_PLUS))
		return ret_chain(ret, QARN_RET(FAIL_MISS_FILE, "Failed to open db file '%s'", paths_.db));
	return {};
}

// The file is closed first because open refuses to run while it is open. With both files deleted,
// open finds neither and rebuilds them empty.
ret_t qarn_track_db_files::recreate_database()
{
	if (db_file_.is_open())
		if (ret_t ret = db_file_.close())
			QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
	if (hooks_.clear_stores)
		hooks_.clear_stores();
	delete_both_files();
	corrupt_ = false;
	entries_.clear();
	sorted_to_ = 0;
	// The pending changes belonged to the dropped records and must not be written into the new
	// files.
	ram_dirty_ = false;
	return open();
}

// Writes back what is pending, syncs, then closes; a failing step does not stop the later ones,
// and their errors are chained. A read-only database is only closed.
ret_t qarn_track_db_files::shutdown()
{
	ret_t ret;
	if (db_file_.is_open() && !read_only_) {
		// A clean stop leaves the index whole, as a player of before the
		// journal (a box downgraded) reads it.
		const std::lock_guard lock(disk_->mutex);
		// An end beyond the header means frames were appended since the index was last written
		// whole. With the header alone the index already holds everything.
		if (disk_->journal.end() > track_index_journal::HEADER_SIZE) {
			whole_needed_ = true;
			set_ram_dirty();
		}
	}
	if (db_file_.is_open() && !read_only_ && (ram_dirty_ || in_flight_))
		ret = writeback_index();
	if (db_file_.is_open()) {
		if (!read_only_)
			ret = ret_chain(ret, db_file_.sync());
		ret = ret_chain(ret, db_file_.close());
	}
	entries_.clear();
	sorted_to_ = 0;
	return ret;
}

} // namespace qarn
