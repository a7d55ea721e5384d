#pragma once

#include "qarn/track/track.h"
#include "qarn/track/track_full.h"
#include "qarn/track_db/track_index_journal.h"
#include "util/base_file.h"
#include "util/ret_value.h"

#include <absl/functional/any_invocable.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qarn {

// The four files of the track database in the disk-cache directory.
struct track_db_paths {
	std::string db;
	std::string index;
	std::string db_tmp;
	std::string index_tmp;
	// Written complete and synced by a compaction before the database file is
	// replaced; while it exists it is the index of whichever database file
	// the compaction left behind (see the open).
	std::string index_next;
	// The index records changed since the index was written whole.
	std::string journal;

	static track_db_paths in_directory(const std::string &directory);
};

// What the loop and the disk worker share of the files: the journal, and
// the count of the index's replacements by a compaction, so a write-back
// begun before one does not put its older index over it. Held under mutex.
struct track_db_disk {
	explicit track_db_disk(const track_db_paths &paths) : journal(paths.journal) {}

	std::mutex mutex;
	track_index_journal journal;
	uint64_t replacements = 0;
};

// What the files ask of the module that owns them.
struct track_db_files_hooks {
	// A full record did not match its entry: the module runs the integrity
	// check task.
	std::function<void()> request_integrity_check;
	// The database file was of a version whose cached audio is not kept.
	std::function<void()> wipe_disk_cache;
	// Whether the database file could be opened for writing.
	std::function<void(bool writable, const std::string &message)> report_write_access;
	// A rebuild from nothing empties the collection and channel stores too.
	std::function<void()> clear_stores;
};

// The track database's files: the database file of full records, open for
// the whole run and appended to or rewritten in place; the index file,
// written whole to a synced temporary file and renamed over the old one; and
// the index's journal, to which a write-back appends the records that
// changed, folded into a new index file once it has grown to a quarter of
// it. The index entries live here in memory.
// Application loop only; the disk work a write-back hands out runs on a
// disk worker under track_db_disk's mutex.
class qarn_track_db_files {
public:
	static constexpr uint32_t DB_MAGIC = 0x42444B54;    // "TKDB"
	static constexpr uint32_t INDEX_MAGIC = 0x58494B54; // "TKIX"
	static constexpr int32_t DB_VERSION = 34;
	static constexpr int32_t INDEX_VERSION = 30;
	static constexpr int32_t MIN_VERSION = 24;
	static constexpr int32_t MAX_REBUILD_ATTEMPTS = 9;

	qarn_track_db_files(track_db_paths paths, track_db_files_hooks hooks);
	qarn_track_db_files(const qarn_track_db_files &) = delete;
	qarn_track_db_files &operator=(const qarn_track_db_files &) = delete;

	// Verifies, upgrades or rebuilds both files and reads the index. Damaged
	// files never fail it: they are rebuilt and the errors kept as the open
	// error. A rebuild that cannot create the files answers FAIL_AGAIN, and
	// the caller tries again later with the next attempt number, never
	// sleeping on the loop; the last attempt fails for good.
	ret_t open(int32_t attempt = 1);
	// Writes the index back when dirty (its changes to the journal, or the
	// whole index), syncs and closes the database file and empties the index.
	ret_t shutdown();

	ret_t load_track_full(qarn_track *entry, qarn_track_full &full);
	ret_t add(qarn_track_full &full);
	ret_t save_track_full(qarn_track_full &full);
	ret_t writeback_db();
	// The whole write-back at once, its disk work on this thread.
	ret_t writeback_index();

	// A write-back in two halves, so its writes and syncs run on a disk
	// worker while the loop goes on. The begin takes the records marked
	// DIRTY into a journal frame, or, when the journal has grown to a
	// quarter of the index (or cannot take them), the whole index; without
	// work in the pending write-back there is nothing to write. The work
	// syncs the database file first, so no record on disk points at a full
	// record that is not. The finish takes the work's result: ram_dirty is
	// cleared only when no change came in between, and after a failure the
	// next write-back writes the whole index. A write-back at once (the
	// shutdown's) runs and finishes the one still handed out first, so the
	// disk takes them in order.
	struct pending_index_writeback {
		// Runs the work once, on whichever thread asks first; a later call
		// answers the first's result.
		ret_t run();
		bool has_work() const noexcept { return bytes > 0; }

		absl::AnyInvocable<ret_t()> work;
		uint64_t changes = 0;
		// What the work writes: the journal frame's bytes, or the index's.
		uint64_t bytes = 0;
		bool whole = false;

	private:
		std::mutex mutex_;
		bool ran_ = false;
		ret_t result_;
	};
	// The journal is folded once it holds this much and a quarter of the
	// index.
	static constexpr int64_t MIN_FOLD_BYTES = 256 * 1024;
	ret_t begin_index_writeback(std::shared_ptr<pending_index_writeback> &pending);
	ret_t finish_index_writeback(pending_index_writeback &pending, const ret_t &done);
	ret_t garbage_collect_db(bool force);
	// Rewrites every full record without stored resources and clears the
	// stored-state flags; the caller then writes the index back.
	ret_t mark_all_not_offline();
	// The body of the check task: without a need (corrupt unset) it succeeds
	// at once; a failed check rebuilds both files empty.
	ret_t check_integrity();
	ret_t recreate_database();

	// Sorts by id text when entries were added since the last sort.
	void sort_index();
	// Drops the entries marked for deletion whose full record is gone.
	ret_t garbage_collect_index();
	// Requests an integrity check (sets corrupt).
	void request_integrity_check();

	std::vector<qarn_track> &entries() noexcept { return entries_; }
	int32_t db_size() const noexcept { return static_cast<int32_t>(entries_.size()); }
	int32_t sorted_to() const noexcept { return sorted_to_; }
	// Empties the index in memory; the files are not touched.
	void clear_entries() noexcept
	{
		entries_.clear();
		sorted_to_ = 0;
		whole_needed_ = true;
	}
	bool is_open() const noexcept { return db_file_.is_open(); }
	bool is_read_only() const noexcept { return read_only_; }
	bool is_corrupt() const noexcept { return corrupt_; }
	bool is_ram_dirty() const noexcept { return ram_dirty_; }
	void set_ram_dirty() noexcept
	{
		ram_dirty_ = true;
		++changes_;
	}
	const std::string &get_open_error() const noexcept { return open_error_; }
	// The bytes the write-backs wrote to the index and its journal since the
	// open.
	uint64_t get_writeback_bytes() const noexcept { return writeback_bytes_; }
	const track_db_paths &paths() const noexcept { return paths_; }
	void set_disk_cache_enabled(bool enabled) noexcept { disk_cache_enabled_ = enabled; }

private:
	enum class header_state { GOOD, BAD, MISSING };

	header_state verify_header(const std::string &path, uint32_t magic, int32_t max_version, const char *what,
				   int32_t &version, ret_t &errors);
	// Finishes or drops the compaction a crash interrupted.
	void settle_interrupted_compaction();
	ret_t read_index();
	// Applies what the journal holds on top of the index just read, and opens
	// it for the next appends.
	void replay_journal(const track_index_identity &base);
	// The index file's bytes of the entries; DIRTY is cleared in what is
	// written.
	static std::string index_bytes(std::vector<qarn_track> &entries);
	ret_t plan_whole_writeback(pending_index_writeback &pending);
	// Transient flags a crash left in the written index.
	void clean_flags_at_startup();
	ret_t upgrade(int32_t db_version, int32_t index_version);
	ret_t rebuild_attempt(int32_t attempt, ret_t &errors);
	void open_db_file(ret_t &errors);
	// The header and the entries; DIRTY is cleared in what is written. The
	// file is synced and closed, or, given an open file to fill, left open
	// and unsynced for the caller.
	ret_t write_index_to(const std::string &path, std::vector<qarn_track> &entries,
			     qarn_base_file *unsynced = nullptr);
	// Puts the finished temporary database file in place of the database
	// file together with an index of the records' new offsets (0 where a
	// record was dropped), so a crash at any point leaves a matching pair.
	ret_t replace_db_file(const std::vector<int32_t> &new_offsets);
	ret_t reopen_db_file();
	// Writes the full record at the current end of the database file.
	ret_t append_record(qarn_track_full &full);
	// Whether the record stored at offset has the length the current writer
	// gives it, so it can be overwritten in place.
	bool same_form_at(int32_t offset);
	ret_t check_integrity_body();
	void delete_both_files();

	track_db_paths paths_;
	track_db_files_hooks hooks_;
	qarn_base_file db_file_;
	std::vector<qarn_track> entries_;
	int32_t sorted_to_ = 0;
	bool ram_dirty_ = false;
	// Counts every setting of ram_dirty, so a write-back finishing later
	// knows whether it wrote the latest state.
	uint64_t changes_ = 0;
	// The journal cannot take the next changes (none matches the index
	// file, entries were removed, a write-back failed): the next write-back
	// writes the whole index.
	bool whole_needed_ = true;
	uint64_t writeback_bytes_ = 0;
	std::shared_ptr<track_db_disk> disk_;
	// The write-back handed out and not finished yet.
	std::shared_ptr<pending_index_writeback> in_flight_;
	bool corrupt_ = false;
	bool read_only_ = false;
	bool disk_cache_enabled_ = true;
	std::string open_error_;
	ret_t rebuild_errors_;
};

} // namespace qarn
