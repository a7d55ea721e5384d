#pragma once

// Where timeline entries go that leave the timeline before they were
// reported: appended to a file of delimited timeline_entry_data records in
// the disk-cache directory, and fed back, at most WINDOW_SIZE at a time,
// into a window of their own that the scrobbler reports from.

#include "qarn/timeline/timeline_entries.h"
#include "util/ret_value.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class qarn_application;
class qarn_session_interface;

class unscrobbled_entries_storage {
public:
	static constexpr int32_t WINDOW_SIZE = 20;
	// The cap counts entries of about this many bytes.
	static constexpr int64_t RECORD_BYTES = 184;
	static constexpr const char *WRITE_FILE = "unscrobbled_tracks_write";
	static constexpr const char *READ_FILE = "unscrobbled_tracks_read";
	// Room left below the 32-bit read offset for the append that passes
	// the cap: a timeline window's worth of records.
	static constexpr int64_t MAX_APPEND_BYTES = 64 * 1024 * 1024;
	// No file grows past this, entries moved back from the window included.
	static constexpr int64_t FILE_LIMIT_BYTES = INT32_MAX - MAX_APPEND_BYTES;

	unscrobbled_entries_storage();

	// From the timeline's qarn_init; cap in entries.
	void setup(qarn_application *app, qarn_session_interface *session, int32_t cap);

	// Keeps the entries still to be reported, those with a report in flight
	// included, and appends them to the write file. Called under the timeline lock on the thread that dropped them:
	// it only serialises; the file work runs on the application loop's disk
	// worker. Entries refused because the file is full (or cannot be
	// opened) are counted and logged.
	void persist_unscrobbled_entries(std::vector<qarn_timeline_entry> entries);

	// While the window has room, takes the next records into it: from the read file, or from the write file once no append is
	// in flight (FAIL_OPEN_FILE while one is). The session is saved before
	// the write file becomes the read file and before a used-up read file
	// is deleted, so that a stop at any point neither skips nor loses
	// records. Application thread, under the timeline lock.
	ret_t read_unscrobbled_entries();

	// Removes the entries that were reported, or refused for good.
	void purge_reported();

	// When the window is full and records stored since its entries came in
	// wait behind it, moves its pending entries that match to the end of the
	// write file: entries that cannot be reported now take their turn again
	// after the others, and again behind whatever is stored later. They move
	// past the write file's cap, which bounds what comes from the timeline:
	// the store holds no more for it. Nothing moves while only entries moved
	// before wait behind, which each record says, so that a restart does not
	// forget it. The number moved. Under the timeline lock.
	int32_t requeue_entries(const std::function<bool(const qarn_timeline_entry &)> &which);
	// Records stored but not yet in the window, or an append on its way.
	bool has_waiting_records() const;

	// Forgets the flags of reports that were in flight when the state was
	// saved: nothing would complete them, and they would hold the window.
	// Such an entry is to be reported again.
	void clear_in_flight_flags();
	static void clear_in_flight_flags(qarn_timeline_entry &entry);

	qarn_timeline_entries &get_entries() noexcept { return entries_; }
	int32_t get_bytes_read_from_file() const noexcept { return bytes_read_from_file_; }
	// The offset restored from the session file; the first read checks that
	// it starts a record.
	void set_bytes_read_from_file(int32_t bytes) noexcept
	{
		bytes_read_from_file_ = bytes;
		offset_checked_ = false;
	}
	// Entries that could not be stored since the start.
	int64_t get_lost_count() const noexcept { return stats_->lost.load(); }
	// True while an append has not yet been flushed and closed.
	bool is_append_in_flight() const noexcept { return !write_token_.expired(); }

private:
	struct append_stats {
		std::atomic<int64_t> lost{0};
	};
	// Records behind the window in the order they will be read: runs
	// stored from the timeline, or moved back from the window.
	struct waiting_run {
		bool moved = false;
		int64_t count = 0;
	};

	// Appends on the disk worker; a file already larger than max_bytes
	// takes nothing. moved: the entries come back from the window.
	void append(std::vector<qarn_timeline_entry> entries, int64_t max_bytes, bool moved);
	// The write file's cap in bytes, within what the read offset reaches.
	int64_t cap_bytes() const;
	void note_stored(bool moved, int64_t count);
	void note_read(int64_t count);
	// Whether records stored from the timeline (not only moved ones) wait;
	// after a start, the records say.
	bool stored_records_wait();
	// What waits, from the records behind the window; stays unknown while an
	// append is on its way or a file cannot be read.
	void learn_waiting();
	// The first time: a saved read offset inside a record moves on to the
	// start of the next one.
	ret_t check_read_offset(const std::string &path);
	ret_t read_records(const std::string &path);
	// Writes the session file now, with the window and the read offset.
	ret_t save_state();

	qarn_timeline_entries entries_;
	std::weak_ptr<bool> write_token_;
	int32_t bytes_read_from_file_ = 0;
	bool offset_checked_ = true;
	// What waits is known once nothing waited or the records were looked at;
	// while unknown, all of it counts as stored from the timeline.
	std::deque<waiting_run> waiting_;
	bool waiting_known_ = false;
	qarn_application *app_ = nullptr;
	qarn_session_interface *session_ = nullptr;
	int32_t cap_ = 0;
	// Shared with the appends on the disk worker, which may outlive a call.
	std::shared_ptr<append_stats> stats_ = std::make_shared<append_stats>();
};

} // namespace qarn
