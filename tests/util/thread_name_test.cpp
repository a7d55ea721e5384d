#include "util/thread_name.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <string>
#include <thread>

using namespace qarn;

namespace {

std::string kernel_name()
{
	char name[16] = {};
	prctl(PR_GET_NAME, name, 0, 0, 0);
	return name;
}

// Each case runs on a thread of its own, so no name sticks to the runner.
template <typename Fn>
void on_fresh_thread(Fn fn)
{
	std::thread(fn).join();
}

} // namespace

TEST(ThreadName, ANamedThreadKnowsItsNameWithoutAskingTheKernel)
{
	on_fresh_thread([] {
		set_os_thread_name("playback-worker-2");
		// What the kernel keeps: 15 bytes.
		EXPECT_EQ(kernel_name(), "playback-worker");
		EXPECT_EQ(get_thread_name(), "playback-worker");

		// Renamed behind the unit's back: the name still comes from memory,
		// so reading it costs no system call.
		prctl(PR_SET_NAME, "renamed", 0, 0, 0);
		EXPECT_EQ(get_thread_name(), "playback-worker");

		set_thread_name("log");
		EXPECT_EQ(get_thread_name(), "log");
		EXPECT_EQ(kernel_name(), "log");
	});
}

TEST(ThreadName, AThreadNamedElsewhereIsReadFromTheKernel)
{
	on_fresh_thread([] {
		prctl(PR_SET_NAME, "host-thread", 0, 0, 0);
		EXPECT_EQ(get_thread_name(), "host-thread");
		prctl(PR_SET_NAME, "host-renamed", 0, 0, 0);
		EXPECT_EQ(get_thread_name(), "host-renamed");
	});
}
