#include "qarn/timeline/unscrobbled_entries_storage.h"

#include "proto-util/delimited.h"
#include "proto-util/delimited_file.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/socket/diskio.h"
#include "util/file_ops.h"
#include "util/shared_token.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>

namespace qarn {
namespace {

constexpr timeline_flag in_flight_flags = timeline_flag::Scrobbling | timeline_flag::Pending;

// -1 when the file cannot be looked at, 0 when it does not exist.
int64_t unscrobbled_file_size(const std::string &path)
{
	struct stat st;
	if (::stat(path.c_str(), &st) == 0)
		return static_cast<int64_t>(st.st_size);
	return errno == ENOENT ? 0 : -1;
}

bool unscrobbled_file_exists(const std::string &path)
{
	struct stat st;
	return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

int32_t clamp_offset(uint64_t position)
{
	return static_cast<int32_t>(std::min<uint64_t>(position, std::numeric_limits<int32_t>::max()));
}

void log_lost(const char *why, int64_t count, int64_t total)
{
	QARN_LOG(LOG_TIMELINE, log_severity::WARN)
		.append_cstr(why)
		.append_cstr(", entries lost: ")
		.append_kv({"lost", count})
		.append_cstr(", since start: ")
		.append_kv({"lost_total", total});
}

// Runs on the disk worker: appends whole records, so the file stays a valid
// sequence of them.
ret_t append_unscrobbled_records(const std::string &path, const std::string &records, int64_t count,
				 int64_t max_bytes, std::atomic<int64_t> &lost)
{
	const int64_t size = unscrobbled_file_size(path);
	if (size > max_bytes) {
		log_lost("Unscrobbled entries file is too large, skip write", count, lost += count);
		return {};
	}
	std::ofstream out;
	if (ret_t ret = delimited_file_open_append(path, out)) {
		log_lost("Failed to open file to write unscrobbled entries to", count, lost += count);
		return ret;
	}
	out.write(records.data(), static_cast<std::streamsize>(records.size()));
	out.flush();
	if (!out)
		return QARN_RET(FAIL, "Strange - flush failed on '%s'. errno=%d", path, errno);
	out.close();
	if (!out)
		return QARN_RET(FAIL, "Strange - close failed on '%s'. errno=%d", path, errno);
	return {};
}

} // namespace

unscrobbled_entries_storage::unscrobbled_entries_storage() : entries_(WINDOW_SIZE, "unscrobbled") {}

void unscrobbled_entries_storage::setup(qarn_application *app, qarn_session_interface *session, int32_t cap)
{
	app_ = app;
	session_ = session;
	cap_ = cap;
	// An empty store: what waits behind the window is known from here on.
	if (session_ != nullptr && !unscrobbled_file_exists(session_->get_state_file_path(READ_FILE)) &&
	    !unscrobbled_file_exists(session_->get_state_file_path(WRITE_FILE)) && !is_append_in_flight())
		waiting_known_ = true;
}

void unscrobbled_entries_storage::persist_unscrobbled_entries(std::vector<qarn_timeline_entry> entries)
{
	// An entry whose report is still out goes too: nothing will complete it
	// once it has left the window, so it is stored to be reported again
	// (under the same scrobble id, which the back end takes only once).
	std::erase_if(entries, [](const qarn_timeline_entry &entry) {
		return entry.has_flags(timeline_flag::ScrobbledFail) ||
		       entry.has_no_flags(timeline_flag::ScrobblePending | timeline_flag::Scrobbling);
	});
	if (entries.empty())
		return;
	for (qarn_timeline_entry &entry : entries)
		clear_in_flight_flags(entry);
	const auto count = static_cast<int64_t>(entries.size());
	if (app_ == nullptr || session_ == nullptr) {
		log_lost("Unscrobbled entries storage is not set up", count, stats_->lost += count);
		return;
	}
	note_stored(false, count);
	append(std::move(entries), cap_bytes(), false);
}

int64_t unscrobbled_entries_storage::cap_bytes() const
{
	// The read offset is stored in 32 bits: the file never grows past it.
	return std::min<int64_t>(int64_t{cap_} * RECORD_BYTES, FILE_LIMIT_BYTES);
}

void unscrobbled_entries_storage::append(std::vector<qarn_timeline_entry> entries, int64_t max_bytes, bool moved)
{
	const auto count = static_cast<int64_t>(entries.size());
	std::ostringstream records;
	for (const qarn_timeline_entry &entry : entries) {
		timeline_entry_data data;
		entry.pack_data(data);
		data.set_moved_back(moved);
		if (ret_t ret = qarn_serialize_from(data, records))
			QARN_LOG_FAILURE(ret, LOG_TIMELINE, log_severity::ERROR);
	}

	// The token lives until the append has been closed, so the read side
	// never renames the write file under it.
	std::shared_ptr<bool> token = acquire_shared_token(write_token_);
	qarn_application *app = app_;
	std::string path = session_->get_state_file_path(WRITE_FILE);
	ret_t posted = app->post(
		[app, path = std::move(path), records = std::move(records).str(), count, max_bytes, stats = stats_,
		 token = std::move(token)]() mutable {
			app->get_loop().get_diskio().enqueue(
				[path, records = std::move(records), count, max_bytes, stats] {
					return append_unscrobbled_records(path, records, count, max_bytes, stats->lost);
				},
				QARN_FFL,
				[token = std::move(token)](const ret_t &ret) {
					if (ret)
						QARN_LOG_FAILURE(ret, LOG_TIMELINE, log_severity::WARN);
				});
			return ret_t{};
		},
		QARN_FFL);
	if (posted) {
		log_lost("Unscrobbled entries could not be handed to the disk worker", count, stats_->lost += count);
		QARN_LOG_FAILURE(posted, LOG_TIMELINE, log_severity::WARN);
	}
}

void unscrobbled_entries_storage::note_stored(bool moved, int64_t count)
{
	if (!waiting_known_)
		return;
	if (!waiting_.empty() && waiting_.back().moved == moved)
		waiting_.back().count += count;
	else
		waiting_.push_back({moved, count});
}

void unscrobbled_entries_storage::note_read(int64_t count)
{
	while (count > 0 && !waiting_.empty()) {
		const int64_t taken = std::min(count, waiting_.front().count);
		count -= taken;
		if ((waiting_.front().count -= taken) == 0)
			waiting_.pop_front();
	}
}

bool unscrobbled_entries_storage::stored_records_wait()
{
	learn_waiting();
	return !waiting_known_ ||
	       std::any_of(waiting_.begin(), waiting_.end(), [](const waiting_run &run) { return !run.moved; });
}

void unscrobbled_entries_storage::learn_waiting()
{
	if (waiting_known_ || session_ == nullptr || is_append_in_flight())
		return;
	std::deque<waiting_run> found;
	const auto note = [&found](bool moved) {
		if (!found.empty() && found.back().moved == moved)
			++found.back().count;
		else
			found.push_back({moved, 1});
	};
	// In the order they will be read: the rest of the read file, then the
	// write file.
	const struct {
		const char *name;
		bool is_read_file;
	} files[] = {{READ_FILE, true}, {WRITE_FILE, false}};
	for (const auto &[name, is_read_file] : files) {
		const std::string path = session_->get_state_file_path(name);
		if (!unscrobbled_file_exists(path))
			continue;
		ret_t ret = is_read_file ? check_read_offset(path) : ret_t{};
		delimited_file_reader reader;
		if (!ret)
			ret = reader.open(path, is_read_file ? static_cast<uint64_t>(std::max(bytes_read_from_file_, 0)) : 0);
		for (timeline_entry_data data; !ret; data.Clear()) {
			ret = reader.read(data);
			if (!ret)
				note(data.moved_back());
			// A record that does not parse is passed over by the reads too.
			else if (ret_has_code(ret, FAIL_READ_FILE))
				ret = {};
		}
		if (!ret_has_code(ret, FAIL_END_OF_FILE)) {
			QARN_LOG_FAILURE(ret, LOG_TIMELINE, log_severity::WARN);
			return;
		}
	}
	waiting_ = std::move(found);
	waiting_known_ = true;
}

void unscrobbled_entries_storage::purge_reported()
{
	std::vector<qarn_timeline_entry> reported;
	entries_.for_each([&reported](const qarn_timeline_entry &entry) {
		if (entry.has_flags(timeline_flag::ScrobbledFail) ||
		    entry.has_no_flags(timeline_flag::Scrobbling | timeline_flag::ScrobblePending))
			reported.push_back(entry);
	});
	for (const qarn_timeline_entry &entry : reported)
		entries_.remove_entry(entry);
}

void unscrobbled_entries_storage::clear_in_flight_flags(qarn_timeline_entry &entry)
{
	if (entry.has_flags(timeline_flag::Scrobbling) && !entry.has_flags(timeline_flag::ScrobbledFail))
		entry.set_flags(timeline_flag::ScrobblePending);
	entry.clear_flags(in_flight_flags);
}

void unscrobbled_entries_storage::clear_in_flight_flags()
{
	entries_.for_each([](qarn_timeline_entry &entry) { clear_in_flight_flags(entry); });
}

ret_t unscrobbled_entries_storage::read_unscrobbled_entries()
{
	purge_reported();
	// Entries that wait in the window (a report the back end keeps failing,
	// an entry no service takes now) must not hold back the records behind
	// them: only a full window stops the read.
	if (entries_.get_count() >= entries_.get_max_size() || session_ == nullptr)
		return {};

	const std::string read_path = session_->get_state_file_path(READ_FILE);
	if (unscrobbled_file_exists(read_path))
		return read_records(read_path);

	const std::string write_path = session_->get_state_file_path(WRITE_FILE);
	if (!unscrobbled_file_exists(write_path)) {
		// Nothing waits: from here on what waits is known.
		if (!is_append_in_flight()) {
			waiting_.clear();
			waiting_known_ = true;
		}
		return {};
	}
	if (is_append_in_flight())
		return qarn_make_ret(FAIL_OPEN_FILE, QARN_FFL);
	// The saved offset must be the new file's before the file is: a stop
	// right after the rename would otherwise skip its first records.
	bytes_read_from_file_ = 0;
	if (ret_t saved = save_state())
		return saved;
	if (std::rename(write_path.c_str(), read_path.c_str()) != 0) {
		ret_t failed = QARN_RET(FAIL_RENAME, "Failed to rename '%s': %s", write_path, std::strerror(errno));
		QARN_LOG_FAILURE(failed, LOG_TIMELINE, log_severity::WARN);
		return failed;
	}
	return read_records(read_path);
}

bool unscrobbled_entries_storage::has_waiting_records() const
{
	if (session_ == nullptr)
		return false;
	// A file that cannot be looked at may hold records.
	const int64_t read_size = unscrobbled_file_size(session_->get_state_file_path(READ_FILE));
	return read_size < 0 || read_size > bytes_read_from_file_ ||
	       unscrobbled_file_size(session_->get_state_file_path(WRITE_FILE)) != 0 || is_append_in_flight();
}

int32_t unscrobbled_entries_storage::requeue_entries(const std::function<bool(const qarn_timeline_entry &)> &which)
{
	if (app_ == nullptr || session_ == nullptr || entries_.get_count() < entries_.get_max_size() ||
	    !has_waiting_records() || !stored_records_wait())
		return 0;
	// An entry moved to a file the append would refuse is lost.
	const int64_t write_size = unscrobbled_file_size(session_->get_state_file_path(WRITE_FILE));
	if (write_size < 0 || write_size > FILE_LIMIT_BYTES)
		return 0;
	std::vector<qarn_timeline_entry> moved;
	entries_.for_each([&](const qarn_timeline_entry &entry) {
		if (entry.has_flags(timeline_flag::ScrobblePending) && entry.has_no_flags(timeline_flag::ScrobbledFail) &&
		    which(entry))
			moved.push_back(entry);
	});
	for (const qarn_timeline_entry &entry : moved)
		entries_.remove_entry(entry);
	const auto count = static_cast<int32_t>(moved.size());
	if (count == 0)
		return 0;
	QARN_LOG(LOG_TIMELINE, log_severity::INFO)
		.append_cstr("Stored entries that cannot be reported now go behind the others: ")
		.append_kv({"count", count});
	// The append is queued on the disk worker before the session save that
	// forgets them, so a stop in between reports them twice under the same
	// scrobble id rather than never.
	for (qarn_timeline_entry &entry : moved)
		clear_in_flight_flags(entry);
	note_stored(true, count);
	append(std::move(moved), FILE_LIMIT_BYTES, true);
	session_->mark_dirty("unscrobbled entries requeued");
	return count;
}

ret_t unscrobbled_entries_storage::check_read_offset(const std::string &path)
{
	const uint64_t offset = static_cast<uint64_t>(std::max(bytes_read_from_file_, 0));
	if (offset_checked_ || offset == 0) {
		offset_checked_ = true;
		return {};
	}
	uint64_t start = 0;
	if (ret_t ret = delimited_file_record_start(path, offset, start))
		return ret;
	if (start != offset)
		QARN_LOG(LOG_TIMELINE, log_severity::WARN)
			.append_cstr("The stored read offset lies inside a record of the unscrobbled entries, "
				     "resuming at the next one: ")
			.append_kv({"offset", offset})
			.append_cstr(" -> ")
			.append_kv({"start", start});
	bytes_read_from_file_ = clamp_offset(start);
	offset_checked_ = true;
	return {};
}

ret_t unscrobbled_entries_storage::read_records(const std::string &path)
{
	if (ret_t ret = check_read_offset(path))
		return ret;
	const uint64_t offset = static_cast<uint64_t>(std::max(bytes_read_from_file_, 0));
	delimited_file_reader reader;
	if (ret_t ret = reader.open(path, offset))
		return ret;
	while (entries_.get_count() < entries_.get_max_size()) {
		timeline_entry_data data;
		ret_t ret = reader.read(data);
		if (!ret) {
			note_read(1);
			qarn_timeline_entry entry = qarn_timeline_entry::unpack_data(data);
			// A report in flight when the entry was stored never completes.
			clear_in_flight_flags(entry);
			if (ret_t added = entries_.append_entry(entry))
				QARN_LOG_FAILURE(added, LOG_CORVO, log_severity::ERROR);
			continue;
		}
		if (ret_has_code(ret, FAIL_END_OF_FILE)) {
			reader.close();
			// The entries just taken must be saved before their records go.
			bytes_read_from_file_ = clamp_offset(reader.position());
			if (ret_t saved = save_state())
				return saved;
			if (ret_t removed = checked_unlink(path))
				QARN_LOG(LOG_TIMELINE, log_severity::WARN)
					.append_cstr("Failed to delete unscrobbled entries file after reading all "
						     "entries. ret: ")
					.append_kv({"ret_string", ret_to_string(removed)});
		} else {
			QARN_LOG(LOG_TIMELINE, log_severity::WARN)
				.append_cstr(" Failed to deserialize unscrobbled entries from file");
		}
		break;
	}
	bytes_read_from_file_ = clamp_offset(reader.position());
	return {};
}

ret_t unscrobbled_entries_storage::save_state()
{
	if (app_ == nullptr)
		return {};
	ret_t saved = app_->save(nullptr);
	if (saved)
		QARN_LOG_FAILURE(saved, LOG_TIMELINE, log_severity::WARN);
	return saved;
}

} // namespace qarn
