#include "qarn/util/promise.h"
#include "qarn/socket/select.h"
#include "tests/support/log_search.h"
#include "tests/qarn/socket/loop_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace qarn {
namespace {

// A loop driven by its own thread until stop() is called.
class running_loop {
public:
	running_loop()
	{
		std::promise<void> started;
		thread_ = std::thread([this, &started] {
			loop.init();
			started.set_value();
			while (!stop_)
				EXPECT_FALSE(loop.run_for(10 * NS_PER_MS));
			loop.dispose();
			while (loop.get_runnable_count() > 0)
				EXPECT_FALSE(loop.run_for(10 * NS_PER_MS));
		});
		started.get_future().wait();
	}
	~running_loop() { stop(); }

	void stop()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
	}

	qarn_select loop;

private:
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

TEST(PostAndWait, ZeroOrNegativeTimeoutIsRefusedWithoutPosting)
{
	running_loop r;
	bool called = false;
	for (duration_ns timeout : {duration_ns{0}, duration_ns{-NS_PER_SEC / 4}}) {
		const ret_t ret = r.loop.post_and_wait_with_timeout(
			[&] {
				called = true;
				return ret_t{};
			},
			QARN_FFL, timeout);
		ASSERT_TRUE(ret);
		EXPECT_EQ(ret->get_code(), FAIL_PARAM);
		EXPECT_EQ(ret->get_message(),
			  timeout == 0 ? "Invalid timeout 0.0000 seconds" : "Invalid timeout -0.2500 seconds");
	}
	r.stop();
	EXPECT_FALSE(called);
}

TEST(PostAndWait, FromTheLoopsOwnThreadIsRefusedWithUnsupported)
{
	running_loop r;
	std::vector<ret_t> results;
	bool called = false;
	const qarn_ffl here = QARN_FFL;
	EXPECT_FALSE(r.loop.post_and_wait(
		[&] {
			auto fn = [&] {
				called = true;
				return ret_t{};
			};
			results.push_back(r.loop.post_and_wait(fn, here));
			results.push_back(r.loop.post_and_wait_with_timeout(fn, here, NS_PER_SEC));
			results.push_back(r.loop.post_and_wait_for_promise(
				[&](qarn_promise *) { called = true; }, here, NS_PER_SEC));
			return ret_t{};
		},
		QARN_FFL));
	ASSERT_EQ(results.size(), 3u);
	for (size_t i = 0; i < results.size(); ++i) {
		ASSERT_TRUE(results[i]);
		EXPECT_EQ(results[i]->get_code(), FAIL_UNSUPPORTED);
		EXPECT_NE(results[i]->get_message().find(here.to_string()), std::string::npos);
	}
	EXPECT_EQ(results[0]->get_message(),
		  "Can't run post_and_wait from the executing thread. Called from " + here.to_string());
	EXPECT_EQ(results[2]->get_message(),
		  "Can't run post_and_wait_for_promise from the executing thread. Called from " +
			  here.to_string());
	EXPECT_FALSE(called);
}

TEST(PostAndWait, ReturnsTheFunctionsResultWrappedOnFailure)
{
	running_loop r;
	std::thread::id ran_on;
	EXPECT_FALSE(r.loop.post_and_wait(
		[&] {
			ran_on = std::this_thread::get_id();
			return ret_t{};
		},
		QARN_FFL));
	EXPECT_NE(ran_on, std::this_thread::get_id());

	const qarn_ffl here = QARN_FFL;
	const ret_t ret = r.loop.post_and_wait_with_timeout(
		[] { return QARN_RET(FAIL_NOT_FOUND, "x"); }, here, 5 * NS_PER_SEC);
	ASSERT_TRUE(ret);
	EXPECT_EQ(ret->get_code(), FAIL_NOT_FOUND);
	EXPECT_EQ(ret->get_message(), "Post job failed");
	EXPECT_EQ(ret->get_ffl().line, here.line);
	ASSERT_TRUE(ret->get_cause());
	EXPECT_EQ(ret->get_cause()->get_message(), "x");
}

TEST(PostAndWait, TimesOutWhenTheJobHasNotStartedAndTheLateJobDoesNothing)
{
	running_loop r;
	std::latch release{1};
	std::atomic<bool> blocker_done{false};
	EXPECT_FALSE(r.loop.post(
		[&] {
			release.wait();
			blocker_done = true;
		},
		QARN_FFL));

	test::captured_log logs;
	std::atomic<bool> called{false};
	const ret_t ret = r.loop.post_and_wait_with_timeout(
		[&] {
			called = true;
			return ret_t{};
		},
		QARN_FFL, 50 * NS_PER_MS);
	ASSERT_TRUE(ret);
	EXPECT_EQ(ret->get_code(), FAIL_TIMEOUT);
	EXPECT_EQ(ret->get_message(), "post_and_wait_with_timeout timed out");
	EXPECT_EQ(test::count_containing(logs, "post_and_wait_timeout timed out after 0.0500 seconds at "), 1u);

	release.count_down();
	// The late job still runs through the loop; it must not call fn.
	EXPECT_FALSE(r.loop.post_and_wait([] { return ret_t{}; }, QARN_FFL));
	EXPECT_TRUE(blocker_done);
	EXPECT_FALSE(called);
}

TEST(PostAndWait, AFunctionRunningAtTheDeadlineStillDeliversItsResult)
{
	running_loop r;
	const ret_t ret = r.loop.post_and_wait_with_timeout(
		[] {
			std::this_thread::sleep_for(std::chrono::milliseconds(150));
			return QARN_RET(FAIL_BUSY, "late but started");
		},
		QARN_FFL, 20 * NS_PER_MS);
	ASSERT_TRUE(ret);
	EXPECT_EQ(ret->get_code(), FAIL_BUSY);
	ASSERT_TRUE(ret->get_cause());
	EXPECT_EQ(ret->get_cause()->get_message(), "late but started");
}

TEST(PostAndWait, UntimedWaiterIsWokenWhenItsLoopIsDisposedWithTheJobQueued)
{
	qarn_select loop;
	std::promise<void> initialised;
	std::promise<void> posted;
	std::thread owner([&] {
		loop.init();
		initialised.set_value();
		posted.get_future().wait();
		// Disposed without ever running the queued job.
		loop.dispose();
	});
	initialised.get_future().wait();

	bool called = false;
	std::thread waiter_helper([&] {
		// Give the waiter time to post; the owner never runs the job.
		while (loop.get_runnable_count() == 0)
			std::this_thread::yield();
		posted.set_value();
	});
	const ret_t ret = loop.post_and_wait(
		[&] {
			called = true;
			return ret_t{};
		},
		QARN_FFL);
	waiter_helper.join();
	owner.join();
	ASSERT_TRUE(ret);
	EXPECT_EQ(ret->get_code(), FAIL_SHUTTING_DOWN);
	EXPECT_FALSE(called);
}

TEST(PostAndWait, UntimedWaiterIsWokenWhenItsLoopIsDestroyedWithTheJobQueued)
{
	auto loop = std::make_unique<qarn_select>();
	std::atomic<bool> posted{false};
	std::thread destroyer([&] {
		while (loop->get_runnable_count() == 0)
			std::this_thread::yield();
		posted = true;
		loop.reset();
	});
	qarn_select *raw = loop.get();
	const ret_t ret = raw->post_and_wait([] { return ret_t{}; }, QARN_FFL);
	destroyer.join();
	EXPECT_TRUE(posted);
	ASSERT_TRUE(ret);
	EXPECT_EQ(ret->get_code(), FAIL_SHUTTING_DOWN);
}

TEST(PostAndWaitForPromise, ReturnsOnlyWhenTheTreeCompleted)
{
	running_loop r;
	std::atomic<bool> child_resolved{false};
	const ret_t ret = r.loop.post_and_wait_for_promise(
		[&](qarn_promise *root) {
			auto *child = new qarn_promise_child(root, QARN_FFL);
			// Resolved by a later job of the loop.
			EXPECT_FALSE(r.loop.post(
				[&, child] {
					child_resolved = true;
					child->resolve(QARN_RET(FAIL_NOT_FOUND, "from child"));
				},
				QARN_FFL));
		},
		QARN_FFL, 5 * NS_PER_SEC);
	EXPECT_TRUE(child_resolved);
	ASSERT_TRUE(ret);
	EXPECT_EQ(ret->get_code(), FAIL_NOT_FOUND);
	EXPECT_EQ(ret->get_message(), "from child");
}

TEST(PostAndWaitForPromise, ATreeCompletingAfterTheTimeoutIsDiscarded)
{
	running_loop r;
	qarn_promise *pending = nullptr;
	const ret_t ret = r.loop.post_and_wait_for_promise(
		[&](qarn_promise *root) { pending = new qarn_promise_child(root, QARN_FFL); }, QARN_FFL,
		20 * NS_PER_MS);
	ASSERT_TRUE(ret);
	EXPECT_EQ(ret->get_code(), FAIL_TIMEOUT);
	EXPECT_EQ(ret->get_message(), "post_and_wait_for_promise timed out");
	// Completing the tree now reaches a waiter that has gone.
	EXPECT_FALSE(r.loop.post_and_wait(
		[&] {
			pending->resolve({});
			return ret_t{};
		},
		QARN_FFL));
}

TEST(PostAndWaitForPromise, OnADisposedLoopWrapsTheRefusal)
{
	qarn_select loop;
	std::thread([&] {
		loop.init();
		loop.dispose();
	}).join();
	const ret_t ret = loop.post_and_wait_for_promise([](qarn_promise *) {}, QARN_FFL, NS_PER_SEC);
	ASSERT_TRUE(ret);
	EXPECT_EQ(ret->get_code(), FAIL_SHUTTING_DOWN);
	EXPECT_EQ(ret->get_message(), "Post job failed");
	ASSERT_TRUE(ret->get_cause());
	EXPECT_EQ(ret->get_cause()->get_message(), "the qarn_select has been disposed");
	// The plain form hands back the refusal itself.
	const ret_t plain = loop.post_and_wait([] { return ret_t{}; }, QARN_FFL);
	ASSERT_TRUE(plain);
	EXPECT_EQ(plain->get_message(), "the qarn_select has been disposed");
	EXPECT_FALSE(plain->get_cause());
}

} // namespace
} // namespace qarn
