#include "qarn/log_handlers/file_log_handler.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/session/session.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>
#include <zlib.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace qarn {
namespace {

namespace fs = std::filesystem;

// 2014-08-02 13:21:52 UTC, a Saturday.
constexpr time_point_ns base_time = 1406985712 * NS_PER_SEC;

// Everything a gzip reader gets out of the file, member after member, up to
// the last flush of a file still being written.
std::string gunzip(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::string out;
	z_stream z{};
	inflateInit2(&z, 31);
	z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
	z.avail_in = static_cast<uInt>(data.size());
	char buffer[16384];
	while (z.avail_in > 0) {
		z.next_out = reinterpret_cast<Bytef *>(buffer);
		z.avail_out = sizeof buffer;
		const int r = inflate(&z, Z_NO_FLUSH);
		out.append(buffer, sizeof buffer - z.avail_out);
		if (r == Z_STREAM_END)
			inflateReset(&z);
		else if (r != Z_OK)
			break;
	}
	for (;;) {
		z.next_out = reinterpret_cast<Bytef *>(buffer);
		z.avail_out = sizeof buffer;
		const int r = inflate(&z, Z_SYNC_FLUSH);
		out.append(buffer, sizeof buffer - z.avail_out);
		if (r != Z_OK || z.avail_out != 0)
			break;
	}
	inflateEnd(&z);
	return out;
}

bool gzip_test_passes(const fs::path &path)
{
	const std::string command = "gzip -t '" + path.string() + "' 2>/dev/null";
	return std::system(command.c_str()) == 0;
}

std::vector<fs::path> log_files(const fs::path &dir)
{
	std::vector<fs::path> out;
	for (const auto &entry : fs::directory_iterator(dir))
		if (entry.path().string().ends_with(".log.gz"))
			out.push_back(entry.path());
	// Same day, so the names sort by time.
	std::sort(out.begin(), out.end());
	return out;
}

void set_mtime(const fs::path &path, time_t seconds)
{
	const timeval times[2] = {{seconds, 0}, {seconds, 0}};
	ASSERT_EQ(utimes(path.c_str(), times), 0);
}

void make_sparse_file(const fs::path &path, int64_t size, time_t mtime)
{
	std::ofstream(path).close();
	fs::resize_file(path, static_cast<uintmax_t>(size));
	set_mtime(path, mtime);
}

log_entry make_record(time_point_ns time, std::string text, log_severity severity = log_severity::NOTICE)
{
	log_entry entry;
	entry.tags = LOG_CORVO;
	entry.severity = severity;
	entry.ffl = {"src/qarn/somewhere.cpp", "fn", 7, nullptr};
	entry.thread = "corvo";
	entry.time = time;
	entry.append(std::move(text));
	return entry;
}

class FileLogHandler : public ::testing::Test {
protected:
	void SetUp() override
	{
		qarn_application_setup setup;
		qarn_register(setup.modules, session_module_descriptor);
		app = new_application(setup);
		std::string pattern = (fs::temp_directory_path() / "qarn_file_log_XXXXXX").string();
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		root = pattern;
		dir = root / "logs";
		config().set_string(config_level::RUNTIME, dir.string(), "log_dir", nullptr);
		offset = get_clock_offset();
		set_now(base_time);
	}

	void TearDown() override
	{
		set_clock_offset(offset);
		fs::remove_all(root);
	}

	qarn_config &config() { return app->get_config(); }

	// qarn_now(), which names the files, reads this time from here on.
	void set_now(time_point_ns t) { set_clock_offset(clock_offset_to(t)); }

	std::unique_ptr<file_log_handler> make_handler()
	{
		auto handler = std::make_unique<file_log_handler>(config());
		log_masks masks{};
		masks[size_t(log_severity::ERROR)] = LOG_CORVO;
		handler->set_enabled_masks(masks);
		return handler;
	}

	std::string status_of(file_log_handler &handler, const char *key)
	{
		json_ptr status = handler.get_status();
		json_object *value = nullptr;
		EXPECT_TRUE(json_object_object_get_ex(status.get(), key, &value)) << key;
		return json_object_get_string(value);
	}

	std::unique_ptr<qarn_application> app;
	fs::path root;
	fs::path dir;
	duration_ns offset = 0;
};

TEST(FileLogLine, Layout)
{
	log_entry entry = make_record(base_time + 123 * NS_PER_MS, "text", log_severity::WARN);
	entry.ffl.file = "dir/a_name_of_25_chars_x.cpp";
	EXPECT_EQ(file_log_line(entry),
		  "UTC:Sat Aug  2 13:21:52.123 2014 WARN  corvo              corvo a_name_of_25_chars:7    text\n");
	entry.ffl.file = "short.c";
	entry.tags = LOG_CORVO | LOG_HTTP;
	entry.severity = log_severity::no_severity;
	entry.thread = "a-thread-name-over-18";
	EXPECT_EQ(file_log_line(entry), "UTC:Sat Aug  2 13:21:52.123 2014 no_severity a-thread-name-over-18 unknown "
					"           short.c:7    text\n");
}

TEST(FileLogTimeText, AsctimeWithEverythingButLettersAndDigitsReplaced)
{
	EXPECT_EQ(log_file_time_text(base_time + 999 * NS_PER_MS), "Sat_Aug__2_13_21_52_2014");
	EXPECT_EQ(log_file_time_text(base_time + 10 * NS_PER_DAY), "Tue_Aug_12_13_21_52_2014");
	// Past the end of a 32-bit time_t, and before 1970.
	EXPECT_EQ(log_file_time_text((int64_t{1} << 31) * NS_PER_SEC), "Tue_Jan_19_03_14_08_2038");
	EXPECT_EQ(log_file_time_text(int64_t{4102444800} * NS_PER_SEC), "Fri_Jan__1_00_00_00_2100");
	EXPECT_EQ(log_file_time_text(-NS_PER_SEC), "Wed_Dec_31_23_59_59_1969");
}

TEST_F(FileLogHandler, FirstRecordFlushesAtOnceLaterOnesEveryTenSeconds)
{
	auto handler = make_handler();
	EXPECT_EQ(status_of(*handler, "cur_log_filename"), "");
	EXPECT_EQ(status_of(*handler, "total_log_bytes_written"), "0");

	handler->log(make_record(base_time, "first"), true);
	const fs::path file = dir / "corvo-Sat_Aug__2_13_21_52_2014.log.gz";
	ASSERT_TRUE(fs::exists(file));
	EXPECT_EQ(status_of(*handler, "cur_log_filename"), file.string());
	EXPECT_NE(gunzip(file).find("first\n"), std::string::npos);

	handler->log(make_record(base_time + 3 * NS_PER_SEC, "second"), true);
	EXPECT_EQ(gunzip(file).find("second"), std::string::npos) << "held until the next flush";
	handler->log(make_record(base_time + 10 * NS_PER_SEC, "third"), true);
	EXPECT_EQ(gunzip(file).find("second"), std::string::npos) << "ten seconds is not yet more than ten";
	handler->log(make_record(base_time + 10 * NS_PER_SEC + 1, "fourth"), true);
	EXPECT_NE(gunzip(file).find("fourth"), std::string::npos);
	EXPECT_FALSE(gzip_test_passes(file)) << "no trailer while in use";

	handler.reset();
	EXPECT_TRUE(gzip_test_passes(file));
	const std::string text = gunzip(file);
	EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
	EXPECT_TRUE(text.ends_with(" corvo      somewhere.cpp:7    fourth\n")) << text;
}

TEST_F(FileLogHandler, WithNoSizeAllowedEveryRecordStartsAFileAndOneSecondAppends)
{
	config().set_int(config_level::RUNTIME, 0, "log-file-max-mb", nullptr);
	auto handler = make_handler();
	for (int i = 0; i < 3; ++i) {
		set_now(base_time + i * NS_PER_SEC);
		handler->log(make_record(base_time + i * NS_PER_SEC, "own second " + std::to_string(i)), true);
	}
	// Three more within one second: one name, a gzip member each.
	for (int i = 0; i < 3; ++i)
		handler->log(make_record(base_time + 3 * NS_PER_SEC, "same second " + std::to_string(i)), true);
	handler.reset();

	const std::vector<fs::path> files = log_files(dir);
	ASSERT_EQ(files.size(), 3u);
	for (const fs::path &file : files)
		EXPECT_TRUE(gzip_test_passes(file)) << file;
	const std::string last = gunzip(files.back());
	EXPECT_NE(last.find("own second 2\n"), std::string::npos);
	const size_t a = last.find("same second 0"), b = last.find("same second 1"), c = last.find("same second 2");
	EXPECT_TRUE(a != std::string::npos && a < b && b < c && c != std::string::npos) << last;
}

TEST_F(FileLogHandler, RotatesOnceAFileHasPassedItsSize)
{
	config().set_int(config_level::RUNTIME, 1, "log-file-max-mb", nullptr);
	auto handler = make_handler();
	// Random hex barely compresses: about 3 MiB of output.
	std::mt19937 random(7);
	std::vector<std::string> lines;
	time_point_ns t = base_time;
	for (int i = 0; i < 6000; ++i) {
		std::string text(1000, ' ');
		for (char &c : text)
			c = "0123456789abcdef"[random() % 16];
		lines.push_back(std::to_string(i) + " " + text);
		set_now(t);
		handler->log(make_record(t, lines.back()), true);
		t += NS_PER_SEC;
	}
	handler.reset();

	const std::vector<fs::path> files = log_files(dir);
	ASSERT_GE(files.size(), 3u);
	std::string all;
	for (size_t i = 0; i < files.size(); ++i) {
		EXPECT_TRUE(gzip_test_passes(files[i])) << files[i];
		if (i + 1 < files.size()) {
			// Closed by the first record after passing 1 MiB: at most one
			// output block and the trailer beyond it.
			EXPECT_GT(fs::file_size(files[i]), 1u << 20) << files[i];
			EXPECT_LE(fs::file_size(files[i]), (1u << 20) + 32768 + 64) << files[i];
		}
		all += gunzip(files[i]);
	}
	size_t pos = 0;
	for (const std::string &line : lines) {
		pos = all.find(line, pos);
		ASSERT_NE(pos, std::string::npos) << line.substr(0, 10);
	}
}

TEST_F(FileLogHandler, ALimitOfFourGibibytesDoesNotWrapToNothing)
{
	config().set_int(config_level::RUNTIME, 4096, "log-file-max-mb", nullptr);
	auto handler = make_handler();
	EXPECT_EQ(status_of(*handler, "max_log_file_size"), "4294967296");
	for (int i = 0; i < 5; ++i) {
		set_now(base_time + i * NS_PER_SEC);
		handler->log(make_record(base_time + i * 11 * NS_PER_SEC, "line"), true);
	}
	handler.reset();
	EXPECT_EQ(log_files(dir).size(), 1u);
}

TEST_F(FileLogHandler, NothingEnabledOrNoDirectoryOpensNothing)
{
	auto handler = std::make_unique<file_log_handler>(config());
	handler->log(make_record(base_time, "masks are all zero"), true);
	EXPECT_FALSE(fs::exists(dir));

	config().set_string(config_level::RUNTIME, "", "log_dir", nullptr);
	handler = make_handler();
	test::captured_log logs;
	handler->log(make_record(base_time, "a"), true);
	handler->log(make_record(base_time, "b"), true);
	EXPECT_EQ(test::count_containing(logs, "File logs enabled but log_dir not set - not logging to file"), 1u);
	EXPECT_EQ(status_of(*handler, "cur_log_filename"), "");
}

TEST_F(FileLogHandler, AFailedOpenIsRetriedAfterTenSecondsOfRecordTime)
{
	// A regular file where the directory should be.
	std::ofstream(root / "blocker").close();
	config().set_string(config_level::RUNTIME, (root / "blocker").string(), "log_dir", nullptr);
	auto handler = make_handler();
	test::captured_log logs;

	testing::internal::CaptureStderr();
	handler->log(make_record(base_time, "a"), true);
	handler->log(make_record(base_time + 9999 * NS_PER_MS, "b"), true);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err, "Failed to open log file '" + (root / "blocker").string() +
			       "/corvo-Sat_Aug__2_13_21_52_2014.log.gz', trying again in 10.0000 seconds...\n");
	EXPECT_EQ(status_of(*handler, "cur_log_filename"), "(failed)");

	config().set_string(config_level::RUNTIME, dir.string(), "log_dir", nullptr);
	testing::internal::CaptureStderr();
	handler->log(make_record(base_time + 10 * NS_PER_SEC, "c"), true);
	err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err, "");
	handler.reset();
	const std::vector<fs::path> files = log_files(dir);
	ASSERT_EQ(files.size(), 1u);
	const std::string text = gunzip(files[0]);
	EXPECT_EQ(text.find(" a\n"), std::string::npos);
	EXPECT_EQ(text.find(" b\n"), std::string::npos);
	EXPECT_NE(text.find(" c\n"), std::string::npos);
}

TEST_F(FileLogHandler, CleanerDeletesByAgeThenBySizeNewestFirst)
{
	fs::create_directories(dir);
	const time_t now = time(nullptr);
	constexpr int64_t mib = 1 << 20;
	make_sparse_file(dir / "corvo-a.log.gz", 20 * mib, now - 10);
	make_sparse_file(dir / "corvo-b.log.gz", 20 * mib, now - 20);
	make_sparse_file(dir / "corvo-c.log.gz", 5 * mib, now - 30);
	const duration_ns max_age = 10 * NS_PER_DAY;
	make_sparse_file(dir / "corvo-edge.log.gz", 1, now - 10 * 86400);
	make_sparse_file(dir / "corvo-old.log.gz", 1, now - 10 * 86400 - 1);
	make_sparse_file(dir / "notes.txt", 64 * mib, now - 100 * 86400);

	auto handler = make_handler();
	test::captured_log logs;
	EXPECT_FALSE(handler->clean_log_dir(now * NS_PER_SEC, max_age, 32 * mib));

	EXPECT_TRUE(fs::exists(dir / "corvo-a.log.gz"));
	EXPECT_FALSE(fs::exists(dir / "corvo-b.log.gz"));
	EXPECT_FALSE(fs::exists(dir / "corvo-c.log.gz"));
	EXPECT_FALSE(fs::exists(dir / "corvo-old.log.gz"));
	EXPECT_TRUE(fs::exists(dir / "notes.txt"));
	// The one exactly max_age old stays by age, then goes by size: it is
	// the oldest of the kept ones and the budget was passed before it.
	EXPECT_FALSE(fs::exists(dir / "corvo-edge.log.gz"));
	EXPECT_EQ(test::count_containing(logs, "corvo-old.log.gz' - too old"), 1u);
	EXPECT_EQ(test::count_containing(logs, "corvo-edge.log.gz' - too old"), 0u);
	EXPECT_EQ(test::count_containing(logs, "Log cleaner: Found 4 files that are new enough to remain in '"), 1u);
	EXPECT_EQ(test::first_containing(logs, "files were deleted"),
		  "3 files were deleted (26214401 bytes) because they didn't fit in the log directory file size limit.");
	for (const auto &record : logs.records())
		EXPECT_EQ(record.tags, LOG_OFFLINE) << record.text;
}

TEST_F(FileLogHandler, CleanerSkipsTheFileInUseAndItsSize)
{
	auto handler = make_handler();
	handler->log(make_record(base_time, "in use"), true);
	const std::string current = status_of(*handler, "cur_log_filename");
	const time_t now = time(nullptr);
	make_sparse_file(dir / "corvo-older.log.gz", 100, now - 60);
	set_mtime(current, now - 3600);

	test::captured_log logs;
	EXPECT_FALSE(handler->clean_log_dir(now * NS_PER_SEC, NS_PER_DAY, 100));
	EXPECT_TRUE(fs::exists(current));
	EXPECT_TRUE(fs::exists(dir / "corvo-older.log.gz")) << "the file in use does not count toward the budget";
	EXPECT_EQ(test::count_containing(logs, "' - file is open"), 1u);

	EXPECT_FALSE(handler->clean_log_dir(now * NS_PER_SEC, NS_PER_DAY, 0));
	EXPECT_TRUE(fs::exists(current));
	EXPECT_FALSE(fs::exists(dir / "corvo-older.log.gz"));
}

TEST_F(FileLogHandler, CleanerWithoutDirectoryOrListing)
{
	auto handler = make_handler();
	// Not created yet: the listing's failure is the result.
	const ret_t missing = handler->clean_log_dir(qarn_now(), NS_PER_DAY, 0);
	EXPECT_TRUE(ret_has_code(missing, FAIL_OPEN_FILE)) << ret_to_string(missing);

	config().set_string(config_level::RUNTIME, "", "log_dir", nullptr);
	test::captured_log logs;
	EXPECT_FALSE(handler->clean_log_dir(qarn_now(), NS_PER_DAY, 0));
	EXPECT_TRUE(logs.records().empty());
}

TEST_F(FileLogHandler, CopyTakesEveryEntryOfTheDirectory)
{
	auto handler = make_handler();
	handler->log(make_record(base_time, "copied as flushed"), true);
	std::ofstream(dir / "notes.txt") << "not a log";
	const fs::path dest = root / "dest";
	fs::create_directories(dest);
	EXPECT_FALSE(handler->copy_logs_to_dir(dest.string()));
	EXPECT_TRUE(fs::exists(dest / "notes.txt"));
	const std::vector<fs::path> copied = log_files(dest);
	ASSERT_EQ(copied.size(), 1u);
	EXPECT_NE(gunzip(copied[0]).find("copied as flushed"), std::string::npos);

	config().set_string(config_level::RUNTIME, (root / "missing").string(), "log_dir", nullptr);
	test::captured_log logs;
	EXPECT_TRUE(handler->copy_logs_to_dir(dest.string()));
	EXPECT_EQ(test::count_containing(logs, "Failed getting files in log_dir: '"), 1u);
}

} // namespace
} // namespace qarn
