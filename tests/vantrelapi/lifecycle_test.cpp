// Create, run and end a player through every table version and every kind
// of exit, through the C host over the built library.

#include "tests/vantrelapi/host_program.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

TEST(Lifecycle, EveryTableCreatesAndEndsWithEveryExitKind)
{
	const std::vector<std::string> kinds = {"normal", "restart", "end_of_song", "upgrade", "hard"};
	for (int table = 2; table <= 5; ++table)
		for (const std::string &kind : kinds) {
			SCOPED_TRACE("table " + std::to_string(table) + " exit " + kind);
			host_dir dir;
			const host_run run = run_host(dir, table, good_record(dir),
						      {"create", "running", "exit " + kind, "wait_exited 60000", "free"});
			EXPECT_EQ(run.exit_code, 0) << run.output;
			EXPECT_NE(replies(run.output).find("create: 0\nrunning: 1\nexit: posted\nexited: 1\nfree: ok\n"),
				  std::string::npos)
				<< run.output;
		}
}

TEST(Lifecycle, FreeWithoutAnExitEndsThePlayer)
{
	host_dir dir;
	const host_run run = run_host(dir, 5, good_record(dir), {"create", "free", "exited"});
	EXPECT_NE(replies(run.output).find("create: 0\nfree: ok\nexited: 1\n"), std::string::npos) << run.output;
}

// The C host over the shipped library, its log callback asking for the
// playing track on each line free hands it: after the end each ask writes a
// warning of its own, which free leaves queued, so free returns.
TEST(Lifecycle, FreeReturnsToAHostWhoseLogCallbackCallsAnEntry)
{
	host_dir dir;
	const host_run run = run_host(dir, 5, good_record(dir),
				      {"create", "exit normal", "wait_exited 60000", "metadata", "free"},
				      {"--create", "asking"});
	EXPECT_NE(replies(run.output).find("exited: 1\nmetadata: none\nfree: ok\n"), std::string::npos)
		<< run.output;
	EXPECT_NE(run.output.find("The player has exited"), std::string::npos) << "free handed the warning over";
	EXPECT_EQ(run.output.find("asking: stopped"), std::string::npos) << "free handed lines over until the bound";
}

TEST(Lifecycle, AnUnknownExitCodeLeavesThePlayerRunning)
{
	host_dir dir;
	const host_run run = run_host(dir, 5, good_record(dir), {"create", "exit 7", "running", "exited", "free"});
	EXPECT_NE(replies(run.output).find("exit: posted\nrunning: 1\nexited: 0\nfree: ok\n"), std::string::npos) << run.output;
}

TEST(Lifecycle, ExitAfterTheEngineEndedIsLoggedAndFreeStillWorks)
{
	host_dir dir;
	const host_run run = run_host(dir, 5, good_record(dir),
				      {"create", "exit normal", "wait_exited 60000", "exit normal", "running", "free"},
				      {"--create", "log"});
	EXPECT_NE(replies(run.output).find("exited: 1\nexit: posted\nrunning: 0\nfree: ok\n"), std::string::npos)
		<< run.output;
}

TEST(Lifecycle, WithTheBackEndUnreachableThePlayerRunsOffline)
{
	// No service host is configured: every request fails at once and the
	// player runs on from its cache.
	host_dir dir;
	const host_run run = run_host(dir, 5, good_record(dir), {"create", "sleep 500", "running", "free"});
	EXPECT_NE(replies(run.output).find("create: 0\nrunning: 1\nfree: ok\n"), std::string::npos) << run.output;
}

TEST(Lifecycle, AStartThatTakesTooLongFailsCreateAndEndsItsThread)
{
	host_dir dir;
	const host_run run =
		run_host(dir, 5, good_record(dir), {"create", "exited", "version"}, {}, "VANTREL_START_TIMEOUT_MS=1");
	EXPECT_EQ(run.exit_code, 0) << run.output;
	EXPECT_NE(replies(run.output).find("create: 11\nexited: 1\n"), std::string::npos) << run.output;
}

TEST(Lifecycle, AStartThatFailsFailsCreate)
{
	host_dir dir;
	// The cache directory cannot be made below a regular file.
	std::ofstream(dir.file("plain")) << "x";
	nlohmann::json record = good_record(dir);
	record["diskcache_dir"] = dir.file("plain/cache");
	const host_run run = run_host(dir, 3, record, {"create", "exited"});
	EXPECT_EQ(run.exit_code, 0) << run.output;
	EXPECT_NE(replies(run.output).find("create: 11\nexited: 1\n"), std::string::npos) << run.output;
}

TEST(Lifecycle, LoadCreateFreeUnloadTwentyTimesInOneProcess)
{
	host_dir dir;
	const host_run run = run_host(dir, 5, good_record(dir), {"cycle 20"});
	EXPECT_EQ(run.exit_code, 0) << run.output;
	EXPECT_NE(replies(run.output).find("cycle: 20 of 20\n"), std::string::npos) << run.output;
	EXPECT_EQ(run.output.find("ERROR: AddressSanitizer"), std::string::npos) << run.output;
	EXPECT_EQ(run.output.find("LeakSanitizer"), std::string::npos) << run.output;
}

TEST(Lifecycle, VersionTwoTroublesWhileRunningAndAfterTheExit)
{
	host_dir dir;
	const host_run run = run_host(dir, 2, good_record(dir),
				      {"create", "troubles", "exit normal", "wait_exited 60000", "troubles", "free"});
	const std::string answered = replies(run.output);
	// A running player answers with its list (3: an empty one); every
	// entry's reserved word is 2. Once it has exited: 1, not running.
	const size_t first = answered.find("troubles: ");
	ASSERT_NE(first, std::string::npos) << run.output;
	const std::string code = answered.substr(first + 10, 1);
	EXPECT_TRUE(code == "0" || code == "3") << run.output;
	for (size_t at = answered.find("trouble: "); at != std::string::npos; at = answered.find("trouble: ", at + 1)) {
		const std::string line = answered.substr(at, answered.find('\n', at) - at);
		EXPECT_NE(line.find("|2|"), std::string::npos) << line;
	}
	EXPECT_NE(answered.find("exited: 1\ntroubles: 1 0\nfree: ok\n"), std::string::npos) << run.output;
}

TEST(Lifecycle, VersionTextAndLogLinesReachTheHost)
{
	host_dir dir;
	const host_run run = run_host(dir, 5, good_record(dir), {"version", "create", "free"}, {"--create", "options"});
	EXPECT_NE(replies(run.output).find("version: 215040-307.0\n"), std::string::npos) << run.output;
	// The options' callback takes the lines the console would have shown.
	EXPECT_NE(run.output.find("log: "), std::string::npos) << run.output;
	EXPECT_NE(run.output.find("Initializing corvo build"), std::string::npos) << run.output;
	EXPECT_EQ(run.output.find("NOTICE corvo"), std::string::npos) << run.output;
	EXPECT_EQ(run.output.find("vendor-secret-0001"), std::string::npos) << run.output;
}

} // namespace
} // namespace qarn::test
