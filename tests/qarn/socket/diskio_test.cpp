#include "qarn/socket/diskio.h"
#include "qarn/socket/select.h"
#include "tests/support/log_search.h"
#include "tests/qarn/socket/loop_test_util.h"
#include "util/thread_name.h"

#include <gtest/gtest.h>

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
	started.wait();
	EXPECT_FALSE(disk.is_idle());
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
	hold.count_down();
	loop.dispose();
	EXPECT_EQ(ran, 4);
	// The results reached the loop before it stopped taking jobs.
	EXPECT_EQ(loop.get_runnable_count(), 4);
	EXPECT_TRUE(test::run_until(loop, [&] { return handled == 4; }));
}

TEST_F(DiskioTest, WorkOfferedAfterTheWorkerClosedGetsShuttingDown)
{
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
	EXPECT_FALSE(handled);
	EXPECT_TRUE(test::run_until(loop, [&] { return handled; }));
	EXPECT_FALSE(ran);
	ASSERT_TRUE(received);
	EXPECT_EQ(received->get_code(), FAIL_SHUTTING_DOWN);
	EXPECT_EQ(received->get_message(), "qarn_diskio operation at " + place.to_string() +
						   " failed to queue during shutdown");
}

TEST(DiskioDeath, DeletingAWorkerThatWasNeverDisposedPanics)
{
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
	EXPECT_EQ(queue.push(two), bq_status::ok);
	std::deque<int> batch;
	auto never_wait = [](std::condition_variable &, std::unique_lock<std::mutex> &) {
		return bq_status::timeout;
	};
	EXPECT_EQ(queue.pop_all_or_wait(batch, never_wait, [] {}), bq_status::ok);
	EXPECT_EQ(batch, (std::deque<int>{1, 2}));
	EXPECT_EQ(queue.pop_all_or_wait(batch, never_wait, [] {}), bq_status::closed);
	int three = 3;
	EXPECT_EQ(queue.push(three), bq_status::closed);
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
	queue.close(taken);
}

} // namespace
} // namespace qarn
