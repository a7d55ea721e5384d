#include "qarn/socket/diskio.h"
#include "qarn/socket/select.h"
#include "tests/support/log_search.h"
#include "tests/qarn/socket/loop_test_util.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qarn {
namespace {

class SelectTest : public ::testing::Test {
protected:
	void SetUp() override { loop.init(); }
	void TearDown() override
	{
		if (loop.get_state() == qarn_select::RUNNING)
			loop.dispose();
	}

	qarn_select loop;
};

TEST_F(SelectTest, ZeroDurationRunsNothingEvenWithJobsQueued)
{
	bool ran = false;
	ASSERT_FALSE(loop.post([&] { ran = true; }, QARN_FFL));
	EXPECT_FALSE(loop.run_for(0));
	EXPECT_FALSE(loop.run_for(-5));
	EXPECT_FALSE(ran);
	EXPECT_EQ(loop.get_runnable_count(), 1);
	EXPECT_TRUE(test::run_until(loop, [&] { return ran; }));
}

TEST_F(SelectTest, EachRunForRunsOneJobInPostingOrder)
{
	std::vector<int> order;
	for (int i = 1; i <= 3; ++i)
		ASSERT_FALSE(loop.post([&order, i] { order.push_back(i); }, QARN_FFL));
	for (size_t step = 1; step <= 3; ++step) {
		EXPECT_FALSE(loop.run_for(NS_PER_SEC));
		ASSERT_EQ(order.size(), step);
	}
	EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
	EXPECT_EQ(loop.get_runnable_count(), 0);
}

TEST_F(SelectTest, PostFromAJobRunsAfterTheCurrentJob)
{
	std::vector<int> order;
	EXPECT_FALSE(loop.post(
		[&] {
			EXPECT_FALSE(loop.post([&] { order.push_back(2); }, QARN_FFL));
			order.push_back(1);
		},
		QARN_FFL));
	EXPECT_TRUE(test::run_until(loop, [&] { return order.size() == 2; }));
	EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(SelectTest, PostAfterDisposeIsRefusedAndNeverRuns)
{
	loop.dispose();
	bool ran = false;
	const ret_t r = loop.post([&] { ran = true; }, QARN_FFL);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->get_code(), FAIL_SHUTTING_DOWN);
	EXPECT_EQ(r->get_message(), "the qarn_select has been disposed");
	EXPECT_EQ(loop.get_runnable_count(), 0);

	test::captured_log logs;
	const ret_t d = loop.dispatch([&] { ran = true; }, QARN_FFL);
	EXPECT_EQ(ret_code(d), FAIL_SHUTTING_DOWN);
	EXPECT_EQ(test::count_containing(logs, "Dispatch job after disposed at "), 1u);
	EXPECT_FALSE(loop.run_for(10 * NS_PER_MS));
	EXPECT_FALSE(ran);
}

TEST_F(SelectTest, DispatchInsideAJobRunsAtOnceAndFromAnotherThreadLater)
{
	std::vector<int> order;
	EXPECT_FALSE(loop.post(
		[&] {
			EXPECT_FALSE(loop.dispatch([&] { order.push_back(1); }, QARN_FFL));
			order.push_back(2);
		},
		QARN_FFL));
	EXPECT_TRUE(test::run_until(loop, [&] { return order.size() == 2; }));
	EXPECT_EQ(order, (std::vector<int>{1, 2}));

	std::atomic<bool> dispatched{false};
	std::thread::id ran_on;
	std::thread other([&] {
		EXPECT_FALSE(loop.dispatch([&] { ran_on = std::this_thread::get_id(); }, QARN_FFL));
		dispatched = true;
	});
	other.join();
	EXPECT_TRUE(dispatched);
	EXPECT_TRUE(test::run_until(loop, [&] { return ran_on != std::thread::id{}; }));
	EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(SelectTest, IsEmptyTracksQueuedJobsAndDiskWork)
{
	EXPECT_TRUE(loop.is_empty());
	EXPECT_FALSE(loop.post([] {}, QARN_FFL));
	EXPECT_FALSE(loop.is_empty());
	EXPECT_TRUE(test::run_until(loop, [&] { return loop.is_empty(); }));

	bool handled = false;
	loop.get_diskio().enqueue([] { return ret_t{}; }, QARN_FFL, [&](const ret_t &) { handled = true; });
	EXPECT_FALSE(loop.is_empty());
	EXPECT_TRUE(test::run_until(loop, [&] { return loop.is_empty(); }));
	EXPECT_TRUE(handled);
}

TEST_F(SelectTest, JsonOfAFreshLoop)
{
	json_ptr obj = loop.to_json();
	EXPECT_STREQ(json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PLAIN),
		     R"({"runnable_count":0,"socket_count":0,"sockets":[],"timer_count":0,"timers":[]})");
}

TEST_F(SelectTest, ExecutingThreadIsTheOneThatCalledInit)
{
	EXPECT_TRUE(loop.is_executing_thread());
	bool elsewhere = true;
	std::thread([&] { elsewhere = loop.is_executing_thread(); }).join();
	EXPECT_FALSE(elsewhere);
}

TEST(SelectLifecycle, UninitialisedLoopIgnoresDisposeAndFreesQueuedJobs)
{
	test::captured_log logs;
	auto token = std::make_shared<int>(0);
	{
		qarn_select loop;
		EXPECT_FALSE(loop.is_executing_thread());
		loop.dispose();
		EXPECT_EQ(loop.get_state(), qarn_select::CREATED);
		EXPECT_FALSE(loop.post([token] {}, QARN_FFL));
		EXPECT_EQ(token.use_count(), 2);
	}
	EXPECT_EQ(token.use_count(), 1);
	EXPECT_EQ(test::count_containing(logs, "should not be running before destructed"), 0u);
}

TEST(SelectLifecycle, PrivateLoopReturnsOnlyAfterItsWorkFinished)
{
	std::vector<std::string> order;
	const ret_t r = run_in_private_select([&](qarn_select *loop) {
		loop->get_diskio().enqueue(
			[&] {
				order.push_back("disk");
				return ret_t{};
			},
			QARN_FFL,
			[&order, loop](const ret_t &) {
				EXPECT_FALSE(loop->post([&order] { order.push_back("posted"); }, QARN_FFL));
			});
		return QARN_RET(FAIL_NOT_FOUND, "fn result");
	});
	ASSERT_TRUE(r);
	EXPECT_EQ(r->get_code(), FAIL_NOT_FOUND);
	EXPECT_EQ(order, (std::vector<std::string>{"disk", "posted"}));
}

TEST(SelectDeath, DiskWorkerBeforeInitPanics)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			qarn_select loop;
			loop.get_diskio();
		},
		"calling get_diskio before init is not allowed");
}

TEST(SelectDeath, DestroyingARunningLoopPanicsInTheDiskWorker)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			qarn_select loop;
			loop.init();
		},
		"Dtor for qarn_diskio called without first joining the internal thread");
}

} // namespace
} // namespace qarn
