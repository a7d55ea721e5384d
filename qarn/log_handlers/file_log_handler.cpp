/*
 * Compresses formatted records into a series of time-named gzip files, and prunes or copies the
 * directory that holds them. For each record, log first lets split_file close or open a file, then
 * feeds the line to compress_and_save, which also writes the stream's end when a file is closed.
 * The open file, the deflate stream and log_file_size belong together: a failed write drops all
 * three, and the next record opens a new file. The cleaner learns the current file's name under
 * name_mutex, and the size limit is atomic so that it can change beside a writing log thread.
 */
#include "qarn/log_handlers/file_log_handler.h"

#include "qarn/config.h"
#include "qarn/log/log.h"
#include "qarn/port_unix.h"
#include "util/dir_walk.h"
#include "util/file_ops.h"
#include "util/panic.h"
#include "util/time.h"

#include <cctz/civil_time.h>
#include <fmt/printf.h>
#include <json-c/json_object.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace qarn {
namespace {

struct log_file_entry {
	std::string path;
	file_info info;
};

constexpr std::string_view log_file_suffix = ".log.gz";

bool is_log_file(const std::string &path)
{
	// The length test must come first: for a shorter path the subtraction would wrap and compare
	// would throw. Any stem is accepted, so every file with this suffix is subject to cleaning.
	return path.size() >= log_file_suffix.size() &&
	       path.compare(path.size() - log_file_suffix.size(), log_file_suffix.size(), log_file_suffix) == 0;
}

bool is_ascii_alnum(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

std::string log_file_time_text(time_point_ns now)
{
	// asctime's own layout with fixed English names whatever the locale,
	// from the civil time of all 64 bits: a 32-bit time_t would turn 2038
	// into 1901.
	static constexpr const char *days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
	static constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
						 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	// Rounds down, not toward zero, so that times before 1970 keep their own second: -1 ns gives
	// -1,000,000,000 / 1,000,000,000 = -1, which is 23:59:59 on 31 December 1969.
	const int64_t seconds = now >= 0 ? now / NS_PER_SEC : (now - NS_PER_SEC + 1) / NS_PER_SEC;
	const cctz::civil_second civil = cctz::civil_second(1970, 1, 1, 0, 0, 0) + seconds;
	// cctz counts weekdays from Monday as 0, the order of the table above.
	const auto weekday = static_cast<size_t>(cctz::get_weekday(cctz::civil_day(civil)));
	char text[64];
	std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n", days[weekday % 7],
		      months[(civil.month() - 1) % 12], civil.day(), civil.hour(), civil.minute(), civil.second(),
		      static_cast<long long>(civil.year()));
	std::string out;
	for (size_t i = 0; i < 32 && text[i] != '\0' && text[i] != '\n'; ++i)
		out += is_ascii_alnum(text[i]) ? text[i] : '_';
	return out;
}

std::string file_log_line(const log_entry &entry)
{
	const char *file = path_basename(entry.ffl.file);
	return fmt::sprintf("%s %-5s %-18s %s %18.18s:%-4d %s\n", format_time_utc_ms(entry.time),
			    log_severity_names().name_of(entry.severity), entry.thread,
			    log_tags().name_of(entry.tags), file != nullptr ? file : "", entry.ffl.line,
			    entry.to_text());
}

file_log_handler::file_log_handler(qarn_config &config_) : config(config_)
{
	update_max_log_file_size();
}

file_log_handler::~file_log_handler()
{
	if (file)
		close_file();
	end_stream();
}

void file_log_handler::update_max_log_file_size()
{
	// A negative setting becomes 0 here; cast to unsigned it would be an almost endless limit.
	// With 0, a file that has received any byte is replaced at the next record.
	const int64_t mb = std::max<int32_t>(config.get_int("log-file-max-mb", nullptr), 0);
	max_log_file_size.store(static_cast<uint64_t>(mb) << 20, std::memory_order_relaxed);
}

void file_log_handler::set_cur_log_filename(std::string name)
{
	const std::lock_guard lock(name_mutex);
	cur_log_filename = std::move(name);
}

void file_log_handler::log(const log_entry &entry, bool)
{
	split_file(entry);
	const std::string line = file_log_line(entry);
	// With no file open the record is dropped, not kept for later.
	if (!file)
		return;
	zstream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(line.data()));
	zstream.avail_in = static_cast<uInt>(line.size());
	// Measured in record time: after a flush at 100 s, records up to and including 110 s are only
	// buffered and the next later one flushes. The initial 0 makes the first record flush at once.
	if (next_flush_time < entry.time) {
		compress_and_save(Z_PARTIAL_FLUSH);
		// Tested again because a failed write inside compress_and_save drops the file.
		if (file)
			std::fflush(file.get());
		next_flush_time = entry.time + FLUSH_INTERVAL;
	} else {
		compress_and_save(Z_NO_FLUSH);
	}
	// The line dies here: the stream must not keep pointing at it.
	zstream.next_in = nullptr;
	zstream.avail_in = 0;
}

void file_log_handler::split_file(const log_entry &entry)
{
	if (last_open_failure != 0 && entry.time < last_open_failure + OPEN_RETRY_INTERVAL)
		return;
	// Only compressed bytes already written count, and the test is strict: a file exactly at the
	// limit takes one more record.
	if (log_file_size > max_log_file_size.load(std::memory_order_relaxed)) {
		if (file)
			close_file();
	} else if (file) {
		return;
	}
	// A handler that enables nothing has nothing to write.
	if (enabled(log_severity::ERROR) == 0)
		return;
	open_file(entry);
}

void file_log_handler::open_file(const log_entry &entry)
{
	const std::string time_text = log_file_time_text(qarn_now());
	const std::string dir = config.get_string("log_dir", nullptr);
	if (dir.empty()) {
		// Told once per handler: the message is itself a record that can come back to this method,
		// and would otherwise set off the next one.
		if (!warned_no_log_dir) {
			QARN_LOG(LOG_CORVO, log_severity::ERROR)
				.append_cstr("File logs enabled but log_dir not set - not logging to file");
			warned_no_log_dir = true;
		}
		return;
	}
	if (ret_t created = ret_drop_code(create_dir(dir), FAIL_ALREADY_EXISTS))
		log_ret(created, LOG_CORVO, log_severity::ERROR, QARN_FFL);

	const std::string path = fmt::sprintf("%s/corvo-%s.log.gz", dir, time_text);
	// Two openings within one second get the same name. Appending keeps the earlier bytes, and
	// gzip members placed one after another still read as one file.
	file.reset(qarn_fopen(path, "ab"));
	if (!file) {
		// Lacks the log suffix, so the cleaner can take no listed file for the open one.
		set_cur_log_filename("(failed)");
		std::fprintf(stderr, "Failed to open log file '%s', trying again in %s...\n", path.c_str(),
			     format_duration_seconds(OPEN_RETRY_INTERVAL).c_str());
		last_open_failure = entry.time;
		return;
	}

	last_open_failure = 0;
	set_cur_log_filename(path);
	// Must precede the new z_stream, since overwriting a live one would lose zlib's memory.
	end_stream();
	log_file_size = 0;
	zstream = z_stream{};
	// To zlib, 31 window bits mean the largest window, 15, plus 16 for a gzip header and trailer.
	if (deflateInit2(&zstream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
		set_cur_log_filename("(failed deflate)");
		std::fprintf(stderr, "Failed to open log file '%s', unable to init deflate\n", path.c_str());
		last_open_failure = entry.time;
		file.reset();
		return;
	}
	stream_ready = true;
}

void file_log_handler::compress_and_save(int flush_mode)
{
	// A full buffer may mean that more output waits, so the loop goes on until a call leaves room:
	// 70,000 bytes come out as 32,768, 32,768 and 4,464.
	for (;;) {
		zstream.next_out = out_buffer.data();
		zstream.avail_out = static_cast<uInt>(out_buffer.size());
		const int result = deflate(&zstream, flush_mode);
		// Z_BUF_ERROR is not a failure: zlib returns it when the previous round emptied the stream
		// by exactly filling the buffer. Then n is 0 and the loop ends.
		if (result == Z_STREAM_ERROR)
			qarn_panic(QARN_FFL, fmt::sprintf("gzip deflate error: %d", result));
		const size_t n = out_buffer.size() - zstream.avail_out;
		if (n == 0)
			return;
		if (std::fwrite(out_buffer.data(), 1, n, file.get()) != n || std::ferror(file.get()) != 0) {
			// Disk full or gone: the file keeps what was flushed, and the
			// next record starts afresh.
			file.reset();
			log_file_size = 0;
			end_stream();
			return;
		}
		log_file_size += n;
		total_log_bytes_written += n;
		if (zstream.avail_out != 0)
			return;
	}
}

void file_log_handler::close_file()
{
	if (stream_ready) {
		zstream.next_in = nullptr;
		zstream.avail_in = 0;
		// Writes the last block and the gzip trailer, so it has to run while the file is still
		// open.
		compress_and_save(Z_FINISH);
	}
	if (file) {
		std::fflush(file.get());
		file.reset();
	}
	// Left over the limit, the size would make split_file try to rotate again at the next record.
	log_file_size = 0;
	end_stream();
}

void file_log_handler::end_stream()
{
	// Several paths can end the same stream, among them close_file and then the destructor; the
	// flag lets deflateEnd run once for each successful init.
	if (!stream_ready)
		return;
	deflateEnd(&zstream);
	stream_ready = false;
}

json_ptr file_log_handler::get_status()
{
	json_ptr status{json_object_new_object()};
	json_object *obj = status.get();
	json_object_object_add(obj, "log_file_size", json_object_new_int64(static_cast<int64_t>(log_file_size)));
	json_object_object_add(obj, "max_log_file_size",
			       json_object_new_int64(static_cast<int64_t>(max_log_file_size.load())));
	json_object_object_add(obj, "total_log_bytes_written",
			       json_object_new_int64(static_cast<int64_t>(total_log_bytes_written)));
	json_object_object_add(obj, "log_dir", json_object_new_string(config.get_string("log_dir", nullptr).c_str()));
	std::string name;
	{
		const std::lock_guard lock(name_mutex);
		name = cur_log_filename;
	}
	json_object_object_add(obj, "cur_log_filename", json_object_new_string(name.c_str()));
	return status;
}

namespace {

// Newest first, the files that pass the byte budget are deleted.
ret_t delete_over_budget(std::vector<log_file_entry> &kept, int64_t max_total_bytes)
{
	ret_t result;
	std::sort(kept.begin(), kept.end(),
		  [](const log_file_entry &a, const log_file_entry &b) { return a.info.mtime > b.info.mtime; });
	int64_t total = 0;
	int32_t deleted = 0;
	int64_t deleted_bytes = 0;
	for (const log_file_entry &entry : kept) {
		// Deleted files still count, so every file older than the one that
		// passed the budget goes too.
		total += entry.info.size;
		// With a budget of 100 and sizes 60, 50 and 10 from the newest, the totals are 60, 110 and
		// 120: the last two go, although 60 and 10 would fit.
		if (total <= max_total_bytes)
			continue;
		QARN_LOG(LOG_OFFLINE, log_severity::INFO)
			.append_cstr("Deleting log file '")
			.append_kv({"file", entry.path})
			.append_cstr("' - total size reached limit");
		if (ret_t failed = checked_unlink(entry.path)) {
			result = ret_chain_move(std::move(result), std::move(failed));
			continue;
		}
		++deleted;
		deleted_bytes += entry.info.size;
	}

	QARN_LOG(LOG_OFFLINE, log_severity::INFO)
		.append_kv({"size", deleted})
		.append_cstr(" files were deleted (")
		.append_kv({"bytes", deleted_bytes})
		.append_cstr(" bytes) because they didn't fit in the log directory file size limit.");
	return result;
}

} // namespace

ret_t file_log_handler::clean_log_dir(time_point_ns now, duration_ns max_age, int64_t max_total_bytes)
{
	const std::string dir = config.get_string("log_dir", nullptr);
	if (dir.empty())
		return {};
	std::vector<std::string> paths;
	if (ret_t listed = list_directory_paths(dir, paths, false, true))
		return listed;

	std::string current;
	{
		// Read after the listing: were the name taken first, a rotation in between could list the
		// new file while current still named the old one.
		const std::lock_guard lock(name_mutex);
		current = cur_log_filename;
	}

	ret_t result;
	std::vector<log_file_entry> kept;
	for (const std::string &path : paths) {
		if (!is_log_file(path))
			continue;
		// The open file is left out of the byte budget too, so the directory may exceed it by that
		// file's size.
		if (path == current) {
			QARN_LOG(LOG_OFFLINE, log_severity::INFO)
				.append_cstr("Ignoring log file '")
				.append_kv({"file", path})
				.append_cstr("' - file is open");
			continue;
		}
		file_info info;
		if (ret_t stat_failed = get_file_info(path, info)) {
			log_ret(stat_failed, LOG_CORVO, log_severity::ERROR, QARN_FFL);
			continue;
		}
		if (!info.exists) {
			QARN_LOG(LOG_OFFLINE, log_severity::ERROR)
				.append_cstr("Log cleaner: File '")
				.append_kv({"file", path})
				.append_cstr("' does not exist");
			continue;
		}
		const auto mtime = static_cast<time_point_ns>(info.mtime * 1e9);
		// Strictly older: with a limit of 3 days, a file of exactly 3 days stays and goes on to
		// the budget check.
		if (mtime < now - max_age) {
			QARN_LOG(LOG_OFFLINE, log_severity::INFO)
				.append_cstr("Deleting log file '")
				.append_kv({"file", path})
				.append_cstr("' - too old");
			if (ret_t failed = checked_unlink(path))
				result = ret_chain_move(std::move(result), std::move(failed));
			continue;
		}
		kept.push_back({path, info});
	}

	QARN_LOG(LOG_OFFLINE, log_severity::INFO)
		.append_cstr("Log cleaner: Found ")
		.append_kv({"size", static_cast<int32_t>(kept.size())})
		.append_cstr(" files that are new enough to remain in '")
		.append_kv({"log_dir", dir})
		.append_cstr("'");

	// The budget pass runs even if a deletion above failed, and its errors are chained to those.
	return ret_chain_move(std::move(result), delete_over_budget(kept, max_total_bytes));
}

ret_t file_log_handler::copy_logs_to_dir(const std::string &destination)
{
	const std::string dir = config.get_string("log_dir", nullptr);
	QARN_LOG(LOG_CORVO, log_severity::INFO)
		.append_cstr("Copying log dir: '")
		.append_kv({"log_dir", dir})
		.append_cstr("' to '")
		.append_kv({"dest_dir", destination})
		.append_cstr("'");
	std::vector<std::string> names;
	if (ret_t listed = list_directory_paths(dir, names, false, false)) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_cstr("Failed getting files in log_dir: '")
			.append_kv({"log_dir", dir})
			.append_cstr("'");
		return listed;
	}
	ret_t result;
	// No suffix test here, so other listed files are copied as well. A failed copy is chained into
	// the result and the remaining files are still tried.
	for (const std::string &name : names)
		if (ret_t failed = qarn_copy_file(destination + "/" + name, dir + "/" + name))
			result = ret_chain_move(std::move(result), std::move(failed));
	return result;
}

} // namespace qarn
