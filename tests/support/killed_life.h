#pragma once

// One life of a test's player in a child process: it lives, then is killed
// with SIGKILL, as a power cut would end it (no shutdown writes anything),
// and the test goes on in the parent over what that life left on disk.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>

namespace qarn::test {

// life returns false, or fails an expectation of its own, to end the child
// without the kill: that fails the test here.
inline void run_killed_life(const std::function<bool()> &life)
{
	const ::testing::TestResult *results = ::testing::UnitTest::GetInstance()->current_test_info()->result();
	const int parts_before = results->total_part_count();
	std::fflush(nullptr);
	const pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		if (!life() || results->total_part_count() != parts_before)
			::_exit(3);
		std::fflush(nullptr);
		::kill(::getpid(), SIGKILL);
		::_exit(4);
	}
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

} // namespace qarn::test
