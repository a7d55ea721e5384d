// The playback controls as a host uses them: the controls sub-table of each
// table version and the direct control table, through the C host over the
// built library. A player without a zone plays nothing, but pause, resume
// and volume are states of its own, which the tables read back.

#include "tests/support/emulation.h"
#include "tests/vantrelapi/host_program.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

// A bound for a change to cross to the player's own threads.
constexpr const char *SETTLE_MS = "20000";

std::string awaited(const std::string &query, int expected)
{
	return "await " + query + " " + std::to_string(expected) + " " + SETTLE_MS;
}

// A fresh device's first sign-in attempt, right after the start, clears the
// zone's state and with it a pause the host gave before it: the tests that
// pause let that attempt pass first.
std::string past_first_sign_in()
{
	return "sleep " + std::to_string(2000 * emulation_slowdown());
}

TEST(Controls, TheSubTablePausesResumesAndClampsTheVolume)
{
	for (int table = 3; table <= 5; ++table) {
		SCOPED_TRACE("table " + std::to_string(table));
		host_dir dir;
		const host_run run = run_host(dir, table, good_record(dir),
					      {"create", past_first_sign_in(), "pause", awaited("paused", 1), "playing", "play",
					       awaited("paused", 0), "set_volume 150", awaited("volume", 100),
					       "set_volume -5", awaited("volume", 0), "set_volume 35",
					       awaited("volume", 35), "free"});
		EXPECT_EQ(run.exit_code, 0) << run.output;
		EXPECT_NE(replies(run.output).find("create: 0\npause: 0\npaused: 1\nplaying: 0\nplay: 0\npaused: 0\n"
						   "set_volume: 0\nvolume: 100\nset_volume: 0\nvolume: 0\n"
						   "set_volume: 0\nvolume: 35\nfree: ok\n"),
			  std::string::npos)
			<< run.output;
	}
}

TEST(Controls, TheDirectTableWorksWithEveryTableVersion)
{
	for (int table = 2; table <= 5; ++table) {
		SCOPED_TRACE("table " + std::to_string(table));
		host_dir dir;
		const host_run run = run_host(dir, table, good_record(dir),
					      {"create", past_first_sign_in(), "direct set_volume 150", awaited("direct volume", 100),
					       "direct set_volume 20", awaited("direct volume", 20), "direct pause",
					       "direct playing", "direct play", "free"});
		EXPECT_EQ(run.exit_code, 0) << run.output;
		EXPECT_NE(replies(run.output).find("create: 0\ndirect set_volume: 0\ndirect volume: 100\n"
						   "direct set_volume: 0\ndirect volume: 20\ndirect pause: 0\n"
						   "direct playing: 0\ndirect play: 0\nfree: ok\n"),
			  std::string::npos)
			<< run.output;
	}
}

TEST(Controls, BothTablesSeeOnePlayer)
{
	host_dir dir;
	const host_run run = run_host(dir, 5, good_record(dir),
				      {"create", past_first_sign_in(), "direct set_volume 42", awaited("volume", 42), "direct pause",
				       awaited("paused", 1), "free"});
	EXPECT_NE(replies(run.output).find("volume: 42\ndirect pause: 0\npaused: 1\n"), std::string::npos)
		<< run.output;
}

TEST(Controls, APlayerCreatedPausedSaysSo)
{
	host_dir dir;
	const host_run run = run_host(dir, 5, good_record(dir), {"create", "paused", past_first_sign_in(), "play", awaited("paused", 0), "free"},
				      {"--create", "options", "--paused"});
	EXPECT_NE(replies(run.output).find("create: 0\npaused: 1\nplay: 0\npaused: 0\n"), std::string::npos)
		<< run.output;
}

TEST(Controls, WithoutAPlayerGettersAnswerZeroAndActionsFail)
{
	const struct {
		const char *name;
		std::vector<std::string> before;
	} cases[] = {
		{"never created", {"load"}},
		{"exited", {"create", "exit normal", "wait_exited 60000"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		host_dir dir;
		std::vector<std::string> commands = c.before;
		for (const char *command : {"playing", "paused", "volume", "play", "pause", "skip 1", "set_volume 10",
					    "direct playing", "direct volume", "direct play", "direct skip 1",
					    "direct set_volume 10"})
			commands.emplace_back(command);
		commands.emplace_back("free");
		const host_run run = run_host(dir, 5, good_record(dir), commands);
		EXPECT_EQ(run.exit_code, 0) << run.output;
		EXPECT_NE(replies(run.output).find("playing: 0\npaused: 0\nvolume: 0\nplay: 1\npause: 1\nskip: 1\n"
						   "set_volume: 1\ndirect playing: 0\ndirect volume: 0\n"
						   "direct play: 1\ndirect skip: 1\ndirect set_volume: 1\nfree: ok\n"),
			  std::string::npos)
			<< run.output;
	}
}

// A second host thread keeps calling both tables while the player ends on
// its own: calls in flight finish or fail, nothing reaches a player that has
// gone, and the exit and the free stay within their bounds.
TEST(Controls, CallsFromAnotherThreadWhileThePlayerEnds)
{
	for (int table : {2, 3, 5}) {
		SCOPED_TRACE("table " + std::to_string(table));
		host_dir dir;
		const host_run run = run_host(dir, table, good_record(dir),
					      {"create", "spin", "sleep 300", "exit normal", "wait_exited 60000", "unspin",
					       "free"});
		EXPECT_EQ(run.exit_code, 0) << run.output;
		EXPECT_NE(replies(run.output).find("create: 0\nspin: started\nexit: posted\nexited: 1\nspin: stopped\n"
						   "free: ok\n"),
			  std::string::npos)
			<< run.output;
		EXPECT_EQ(run.output.find("AddressSanitizer"), std::string::npos) << run.output;
	}
}

} // namespace
} // namespace qarn::test
