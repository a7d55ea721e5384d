/*
 * Tests the disk worker, which runs queued jobs on its own thread and posts each result to the
 * loop, where the handler runs. Since the loop turns only inside run_until(), a test decides when
 * handlers may run, and latches hold the worker at a chosen point. The file operations are checked
 * on a real file and on a scripted one that can fail. The last tests drive the blocking queue
 * directly, without a thread.
 */
#include "qarn/socket/diskio.h"
#include "qarn/socket/select.h"
#include "tests/support/log_search.h"
#include "tests/qarn/socket/loop_test_util.h"
#include "util/base_file.h"
#include "util/thread_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

namespace qarn {
namespace {

class DiskioTest : public ::testing::Test {
protected:
	void SetUp() override { loop.init(); }
	void TearDown() override
	{
		// A test may have disposed of the loop itself, so only a running one is disposed of here.
		if (loop.get_state() == qarn_select::RUNNING)
			loop.dispose();
	}

	qarn_select loop;
};

TEST_F(DiskioTest, JobsRunInQueueOrderOnTheWorkerAndReportOnTheLoop)
{
	std::vector<std::string> ran;   // written by the worker only
	std::vector<std::string> handled;
	std::vector<std::string> handled_on;
	for (const char *name : {"A", "B", "C"}) {
		loop.get_diskio().enqueue(
			[&ran, name] {
				ran.push_back(std::string(name) + "@" + get_thread_name());
				return ret_t{};
			},
			QARN_FFL,
			[&, name](const ret_t &r) {
				EXPECT_FALSE(r);
				handled.push_back(name);
				handled_on.push_back(loop.is_executing_thread() ? "loop" : "other");
			});
	}
	EXPECT_TRUE(test::run_until(loop, [&] { return handled.size() == 3; }));
	// Read only after all three handlers have run, when the worker has finished adding to it.
	EXPECT_EQ(ran, (std::vector<std::string>{"A@diskio", "B@diskio", "C@diskio"}));
	EXPECT_EQ(handled, (std::vector<std::string>{"A", "B", "C"}));
	EXPECT_EQ(handled_on, (std::vector<std::string>{"loop", "loop", "loop"}));
}

TEST_F(DiskioTest, AJobQueuedFromAHandlerRunsAfterThoseAlreadyQueued)
{
	std::vector<std::string> ran;
	qarn_diskio_interface &disk = loop.get_diskio();
	std::latch hold{1};
	disk.enqueue(
		[&] {
			// Keeps the first job from finishing until the second is queued, so the handler's own
			// job has to line up behind both.
			hold.wait();
			ran.push_back("first");
			return ret_t{};
		},
		QARN_FFL,
		[&](const ret_t &) {
			disk.enqueue(
				[&] {
					ran.push_back("from handler");
					return ret_t{};
				},
				QARN_FFL, [](const ret_t &) {});
		});
	disk.enqueue(
		[&] {
			ran.push_back("second");
			return ret_t{};
		},
		QARN_FFL, [](const ret_t &) {});
	hold.count_down();
	EXPECT_TRUE(test::run_until(loop, [&] { return loop.is_empty(); }));
	EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "from handler"}));
}

TEST_F(DiskioTest, BusyFromEnqueueUntilTheBatchHasFinished)
{
	qarn_diskio_interface &disk = loop.get_diskio();
	EXPECT_TRUE(disk.is_idle());
	std::latch started{1};
	std::latch release{1};
	bool handled = false;
	disk.enqueue(
		[&] {
			started.count_down();
			release.wait();
			return QARN_RET(FAIL_WRITE_FILE, "disk full");
		},
		QARN_FFL,
		[&](const ret_t &r) {
			EXPECT_EQ(ret_code(r), FAIL_WRITE_FILE);
			handled = true;
		});
	EXPECT_FALSE(disk.is_idle());
	// From here the job is running and no longer just queued, so the next check covers a worker
	// that is busy with an empty queue.
	started.wait();
	EXPECT_FALSE(disk.is_idle());
	// Pending disk work counts as work of the loop, even with no handler ready to run yet.
	EXPECT_FALSE(loop.is_empty());
	release.count_down();
	// The worker lowers its flag only after the batch, which may be after
	// the handler ran.
	EXPECT_TRUE(test::run_until(loop, [&] { return handled && disk.is_idle(); }));
}

TEST_F(DiskioTest, DisposeRunsWhatIsQueuedAndPostsItsResults)
{
	int ran = 0;
	int handled = 0;
	std::latch hold{1};
	qarn_diskio_interface &disk = loop.get_diskio();
	disk.enqueue(
		[&] {
			hold.wait();
			++ran;
			return ret_t{};
		},
		QARN_FFL, [&](const ret_t &) { ++handled; });
	for (int i = 0; i < 3; ++i)
		disk.enqueue(
			[&] {
				++ran;
				return ret_t{};
			},
			QARN_FFL, [&](const ret_t &) { ++handled; });
	// Released before dispose(), which waits for the worker and would otherwise block for good.
	hold.count_down();
	loop.dispose();
	// All four jobs have run, yet no handler has: the results wait as four runnables until the
	// loop is turned.
	EXPECT_EQ(ran, 4);
	// The results reached the loop before it stopped taking jobs.
	EXPECT_EQ(loop.get_runnable_count(), 4);
	EXPECT_TRUE(test::run_until(loop, [&] { return handled == 4; }));
}

TEST_F(DiskioTest, WorkOfferedAfterTheWorkerClosedGetsShuttingDown)
{
	// A second worker on the same loop, so it can be closed while the loop still accepts the
	// refusal.
	qarn_diskio worker(loop);
	worker.dispose_and_wait();
	bool ran = false;
	ret_t received;
	bool handled = false;
	const qarn_ffl place = QARN_FFL;
	worker.enqueue(
		[&] {
			ran = true;
			return ret_t{};
		},
		place,
		[&](const ret_t &r) {
			received = r;
			handled = true;
		});
	// Even a refusal is delivered through the loop, never from inside enqueue(), so callers need
	// not expect their handler to run before the call returns.
	EXPECT_FALSE(handled);
	EXPECT_TRUE(test::run_until(loop, [&] { return handled; }));
	EXPECT_FALSE(ran);
	ASSERT_TRUE(received);
	EXPECT_EQ(received->get_code(), FAIL_SHUTTING_DOWN);
	EXPECT_EQ(received->get_message(), "qarn_diskio operation at " + place.to_string() +
						   " failed to queue during shutdown");
}

// Records what the worker asked of it; seeking can be made to fail.
class scripted_file final : public qarn_file_interface {
public:
	ret_t open(const std::string &, qarn_file_mode) override { return {}; }
	bool is_open() const override { return true; }
	// Fails every time, to show that the result of closing reaches the handler.
	ret_t close() override { return QARN_RET(FAIL, "close failed"); }
	ret_t read(void *, int32_t) override
	{
		calls.push_back("read");
		return {};
	}
	ret_t write(const void *, int32_t) override
	{
		calls.push_back("write");
		return {};
	}
	ret_t seek_to(int64_t offset) override
	{
		calls.push_back("seek " + std::to_string(offset));
		return fail_seek ? QARN_RET(FAIL_READ_FILE, "cannot seek") : ret_t{};
	}
	ret_t seek_relative(int64_t) override { return {}; }
	int64_t tell() override { return 0; }
	ret_t sync() override { return {}; }
	std::string get_path() const override { return "scripted"; }

	bool fail_seek = false;
	std::vector<std::string> calls;
};

TEST_F(DiskioTest, FileOperationsRoundTripThroughARealFile)
{
	char pattern[] = "/tmp/diskio_test_XXXXXX";
	ASSERT_NE(::mkdtemp(pattern), nullptr);
	const std::string path = std::string(pattern) + "/data.bin";
	qarn_diskio_interface &disk = loop.get_diskio();
	auto file = std::make_shared<qarn_base_file>();
	std::vector<ret_code_t> codes;
	const auto note = [&](const ret_t &r) { codes.push_back(ret_code(r)); };

	// The operations only queue, so both buffers must outlive the wait below.
	const char text[] = "0123456789";
	char back[4] = {};
	disk.fs_open(file, path, qarn_file_mode::WRITE_PLUS, note);
	disk.fs_pwrite(file, text, 10, 0, note);
	disk.fs_sync(file, note);
	// Four bytes from offset 3 of "0123456789" are "3456".
	disk.fs_pread(file, back, 4, 3, note);
	disk.fs_close(file, note);
	disk.fs_unlink(nullptr, path, note);
	// The first unlink has already removed the file, so this one ends in FAIL_MISS_FILE and shows
	// that the jobs ran in order.
	disk.fs_unlink(nullptr, path, note);
	EXPECT_TRUE(test::run_until(loop, [&] { return codes.size() == 7; }));
	EXPECT_EQ(codes, (std::vector<ret_code_t>{T_OK, T_OK, T_OK, T_OK, T_OK, T_OK, FAIL_MISS_FILE}));
	EXPECT_EQ(std::string(back, 4), "3456");
	std::filesystem::remove_all(pattern);
}

TEST_F(DiskioTest, AFailedSeekSkipsTheReadAndAFailedCloseIsReported)
{
	auto file = std::make_shared<scripted_file>();
	file->fail_seek = true;
	char buffer[8];
	std::vector<ret_t> results;
	const auto note = [&](const ret_t &r) { results.push_back(r); };
	loop.get_diskio().fs_pread(file, buffer, 8, -1, note);
	loop.get_diskio().fs_close(file, note);
	EXPECT_TRUE(test::run_until(loop, [&] { return results.size() == 2; }));
	// The offset of -1 reaches the file unchanged, and no read follows the failed seek.
	EXPECT_EQ(file->calls, (std::vector<std::string>{"seek -1"}));
	EXPECT_EQ(ret_code(results[0]), FAIL_READ_FILE);
	ASSERT_TRUE(results[1]);
	EXPECT_EQ(results[1]->get_message(), "close failed");
}

TEST_F(DiskioTest, RunHandsTheFileToTheOperationUnderTheCallersPlace)
{
	auto file = std::make_shared<scripted_file>();
	std::string seen_path;
	ret_t result;
	bool handled = false;
	loop.get_diskio().fs_run(
		file,
		[&](const diskio_file &f) {
			seen_path = f->get_path();
			return QARN_RET(FAIL_BUSY, "from operation");
		},
		QARN_FFL,
		[&](const ret_t &r) {
			result = r;
			handled = true;
		});
	EXPECT_TRUE(test::run_until(loop, [&] { return handled; }));
	EXPECT_EQ(seen_path, "scripted");
	EXPECT_EQ(ret_code(result), FAIL_BUSY);
}

TEST(DiskioDeath, DeletingAWorkerThatWasNeverDisposedPanics)
{
	// The threadsafe style runs the test program anew for the dying statement instead of only
	// forking, which matters as the worker brings a thread of its own.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			qarn_select loop;
			auto worker = std::make_unique<qarn_diskio>(loop);
			worker.reset();
		},
		"Dtor for qarn_diskio called without first joining the internal thread");
}

TEST(BlockingQueue, ShutdownDrainsBeforeClosingAndThenRefuses)
{
	qarn_blocking_queue<int> queue("q", QARN_FFL);
	int one = 1, two = 2;
	EXPECT_EQ(queue.push(one), bq_status::ok);
	queue.shutdown();
	// Shutdown only announces the end: pushes are accepted until a pop has drained the queue. That
	// pop returns 1 and 2, the next finds nothing and closes it.
	EXPECT_EQ(queue.push(two), bq_status::ok);
	std::deque<int> batch;
	// Would turn into a timeout if a pop had to wait, so the results ok and closed show that
	// neither did.
	auto never_wait = [](std::condition_variable &, std::unique_lock<std::mutex> &) {
		return bq_status::timeout;
	};
	EXPECT_EQ(queue.pop_all_or_wait(batch, never_wait, [] {}), bq_status::ok);
	EXPECT_EQ(batch, (std::deque<int>{1, 2}));
	EXPECT_EQ(queue.pop_all_or_wait(batch, never_wait, [] {}), bq_status::closed);
	int three = 3;
	EXPECT_EQ(queue.push(three), bq_status::closed);
	// A refused push leaves the caller's value untouched, so it can still be dealt with.
	EXPECT_EQ(three, 3);
}

TEST(BlockingQueue, AWaitThatGivesUpEndsThePopWithTimeout)
{
	qarn_blocking_queue<int> queue("q", QARN_FFL);
	std::deque<int> batch;
	EXPECT_EQ(queue.pop_all_or_wait(
			  batch,
			  [](std::condition_variable &, std::unique_lock<std::mutex> &) {
				  return bq_status::timeout;
			  },
			  [] {}),
		  bq_status::timeout);
	std::deque<int> taken;
	// Closes the queue by hand before it goes out of scope, as no shutdown and final pop have done
	// so here.
	queue.close(taken);
}

} // namespace
} // namespace qarn
