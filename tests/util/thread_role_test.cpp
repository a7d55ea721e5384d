/*
 * Checks that roles held through thread_role_scope are counted on the thread that entered them,
 * and that a broken thread contract panics with a message naming it. The death test does its work
 * only where QARN_THREAD_CHECKS is set.
 */
#include "util/thread_role.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qarn;

TEST(ThreadRole, RolesAreCountedPerThreadAndStayOnTheirThread)
{
	EXPECT_FALSE(in_thread_role(thread_role::PLAYBACK));
	{
		const thread_role_scope outer(thread_role::PLAYBACK);
		{
			const thread_role_scope inner(thread_role::PLAYBACK);
		}
		// Two loops of one role on a thread: the first to go leaves it held.
		EXPECT_TRUE(in_thread_role(thread_role::PLAYBACK));
		EXPECT_FALSE(in_thread_role(thread_role::APPLICATION));
		bool elsewhere = true;
		std::thread([&elsewhere] { elsewhere = in_thread_role(thread_role::PLAYBACK); }).join();
		EXPECT_FALSE(elsewhere);
	}
	EXPECT_FALSE(in_thread_role(thread_role::PLAYBACK));
	// NONE is never held, and leaving a role not held changes nothing.
	enter_thread_role(thread_role::NONE);
	EXPECT_FALSE(in_thread_role(thread_role::NONE));
	// A count pushed below zero here would be brought back only to zero by the scope that follows,
	// and the role would then read as not held.
	leave_thread_role(thread_role::APPLICATION);
	const thread_role_scope app(thread_role::APPLICATION);
	EXPECT_TRUE(in_thread_role(thread_role::APPLICATION));
}

TEST(ThreadRoleDeathTest, ABrokenContractPanicsWithItsPlace)
{
#if !QARN_THREAD_CHECKS
	GTEST_SKIP() << "the thread checks are compiled out (NDEBUG)";
#else
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(QARN_ASSERT_APPLICATION_THREAD(),
		     "Panic: Thread contract broken: not on the application thread at .*thread_role_test.cpp");
	note_timeline_lock_taken();
	// The panic happens in a child process, so this process still carries the note and must
	// release it before the last check.
	EXPECT_DEATH(QARN_ASSERT_MAY_BLOCK(), "Thread contract broken: a blocking wait under the timeline lock");
	note_timeline_lock_released();
	QARN_ASSERT_MAY_BLOCK();
#endif
}
