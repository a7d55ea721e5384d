// One player per cache folder, through the C host over the built library: a
// host that creates a player on the folder of a player that still runs in
// another process (a host restarted while the old one still exits) gets
// create's start failure; once the first is freed, the folder is free too.

#include "tests/support/socket_peers.h"
#include "tests/vantrelapi/host_program.h"
#include "vantrelapi/vantrel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// The test programs are built as one unit: names of their own.
namespace qarn::test::cache_folder {
namespace {

// The writing end of fifo, once the host has opened it for reading; -1 when
// it never does.
int open_for_writing(const std::string &fifo)
{
	const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (std::chrono::steady_clock::now() < give_up) {
		if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
			return fd;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return -1;
}

bool say(int fd, const std::string &line)
{
	return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

TEST(CacheFolder, ASecondPlayerOnAFolderInUseIsRefusedUntilTheFirstIsFreed)
{
	host_dir first_dir;
	const nlohmann::json record = good_record(first_dir);
	std::ofstream(first_dir.file("record.json")) << record.dump();
	const std::string fifo = first_dir.file("commands");
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
	// The first host takes its commands from the FIFO, so that its player
	// runs for as long as the test wants.
	const std::string command = std::string("exec ") + VANTREL_HOST_PROGRAM + " --library " +
				    host_quote(VANTREL_LIBRARY_FILE) + " --table 5 --config " +
				    host_quote(first_dir.file("record.json")) + " < " + host_quote(fifo);
	child_process first({"sh", "-c", command}, first_dir.file("first.log"), first_dir.file(""));
	const int commands = open_for_writing(fifo);
	ASSERT_GE(commands, 0) << first.output();
	ASSERT_TRUE(say(commands, "create\n"));
	ASSERT_TRUE(first.wait_for_output("create: ")) << first.output();
	ASSERT_NE(first.output().find("create: 0"), std::string::npos) << first.output();

	host_dir second_dir;
	nlohmann::json shared = good_record(second_dir);
	shared["diskcache_dir"] = record["diskcache_dir"];
	const host_run refused = run_host(second_dir, 5, shared, {"create", "free"});
	EXPECT_NE(replies(refused.output).find("create: " + std::to_string(VANTREL_CREATE_START_FAILED) + "\n"),
		  std::string::npos)
		<< refused.output;
	const std::string folder = record["diskcache_dir"];
	EXPECT_NE(refused.output.find("The player did not start: The cache folder '" + folder +
				      "' is in use by another player"),
		  std::string::npos)
		<< refused.output;

	ASSERT_TRUE(say(commands, "free\nquit\n"));
	::close(commands);
	EXPECT_TRUE(first.wait_for_output("free: ok")) << first.output();
	const host_run next = run_host(second_dir, 5, shared, {"create", "free"});
	EXPECT_NE(replies(next.output).find("create: 0\nfree: ok\n"), std::string::npos) << next.output;
}

} // namespace
} // namespace qarn::test::cache_folder
