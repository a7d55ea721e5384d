#pragma once

#include "qarn/log/log_handler_interface.h"
#include "util/stdio_ptr.h"

#include <zlib.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>

namespace qarn {

class qarn_config;

// Writes each record as one text line into a gzip file under "log_dir",
// "<log_dir>/corvo-<time>.log.gz". A file that has taken more compressed
// bytes than "log-file-max-mb" is closed by the next record, which opens a
// new one. Output is flushed at most every 10 s of record time, so a crash
// loses at most that much; the file in use always reads as gzip up to its
// last flush.
class file_log_handler final : public qarn_log_handler_interface {
public:
	// Flushes and retries after a failed open are spaced by this much record time.
	static constexpr duration_ns FLUSH_INTERVAL = 10 * NS_PER_SEC;
	static constexpr duration_ns OPEN_RETRY_INTERVAL = 10 * NS_PER_SEC;

	// config outlives the handler.
	explicit file_log_handler(qarn_config &config);
	~file_log_handler() override;

	file_log_handler(const file_log_handler &) = delete;
	file_log_handler &operator=(const file_log_handler &) = delete;

	const char *get_name() const override { return "file"; }
	void log(const log_entry &entry, bool thread_running) override;
	json_ptr get_status() override;

	// On the application thread, beside a log thread that may be rotating.
	[[nodiscard]] ret_t clean_log_dir(time_point_ns now, duration_ns max_age, int64_t max_total_bytes) override;
	[[nodiscard]] ret_t copy_logs_to_dir(const std::string &destination) override;

	// Reads "log-file-max-mb" again; the next record applies it.
	void update_max_log_file_size();

private:
	void split_file(const log_entry &entry);
	void open_file(const log_entry &entry);
	void compress_and_save(int flush_mode);
	void close_file();
	void end_stream();
	void set_cur_log_filename(std::string name);

	qarn_config &config;
	// Bytes, from megabytes in 64 bits: a setting of 4096 or more must not
	// wrap to a tiny limit that rotates on every record.
	std::atomic<uint64_t> max_log_file_size{0};
	uint64_t log_file_size = 0;
	uint64_t total_log_bytes_written = 0;
	stdio_ptr file;
	// Written on the log thread, read by the cleaner on the application thread.
	std::string cur_log_filename;
	mutable std::mutex name_mutex;
	z_stream zstream{};
	bool stream_ready = false;
	std::array<unsigned char, 32768> out_buffer{};
	time_point_ns next_flush_time = 0;
	bool warned_no_log_dir = false;
	time_point_ns last_open_failure = 0;
};

// The time part of a log file's name: the C library's asctime text of the
// UTC second, every character but letters and digits turned into '_'
// ("Sat_Aug__2_13_21_52_2014").
std::string log_file_time_text(time_point_ns now);

// One line of a log file, with its newline.
std::string file_log_line(const log_entry &entry);

} // namespace qarn
