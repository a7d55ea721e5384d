// The version-5 library sub-table through the C host, with no back end to
// reach (every query fails): what each entry answers without a context, the
// page and item entries on null and out-of-range arguments, the fetch
// cycle's refusals and failures, and the end of the player.

#include "tests/vantrelapi/host_program.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

TEST(LibrarySubTable, WithoutAContextEveryEntryRefuses)
{
	host_dir dir;
	const host_run run = run_host(dir, 5, good_record(dir),
				      {"load", "library_fetch 5", "library_status", "library_consume", "library_sync 5",
				       "library_reset", "set_play_from pl-1 0 1"});
	EXPECT_EQ(run.exit_code, 0) << run.output;
	EXPECT_NE(replies(run.output).find("load: ok\nlibrary_fetch: 1\nlibrary_status: 3\nlibrary_consume: 1 -1 0\n"
					   "library_sync: 1 -1 0\nlibrary_reset: done\nset_play_from: 1\n"),
		  std::string::npos)
		<< run.output;
}

TEST(LibrarySubTable, PageAndItemEntriesRefuseNullAndOutOfRange)
{
	host_dir dir;
	// A player's log callback shows the warnings.
	const host_run run = run_host(dir, 5, good_record(dir),
				      {"create", "library_items", "library_item 0", "library_item -1", "library_free", "free"},
				      {"--create", "log"});
	EXPECT_EQ(run.exit_code, 0) << run.output;
	EXPECT_NE(replies(run.output).find("library_items: 0\nlibrary_item: (null)|(null)|-1|(null)\n"
					   "library_item: (null)|(null)|-1|(null)\nlibrary_free: ok\n"),
		  std::string::npos)
		<< run.output;
	for (const char *text : {"get_result_count called with nullptr", "get_library_result_item called with nullptr result",
				 "Music source is null", "free_library called with nullptr"})
		EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
}

TEST(LibrarySubTable, OlderTablesHaveNone)
{
	for (int table = 2; table <= 4; ++table) {
		host_dir dir;
		const host_run run = run_host(dir, table, good_record(dir), {"library_fetch 5", "set_play_from x 0"});
		EXPECT_NE(replies(run.output).find("library_fetch: no table\nset_play_from: no table\n"), std::string::npos)
			<< run.output;
	}
}

// Without a back end the query fails: the failure waits to be consumed once,
// and the fetch cycle's refusals come back as 1 with their texts logged.
TEST(LibrarySubTable, AFailedFetchIsRefusedUntilConsumedOnce)
{
	host_dir dir;
	const host_run run = run_host(dir, 5, good_record(dir),
				      {"create", "library_fetch 5", "library_fetch 5", "library_wait 3 60000",
				       "library_fetch 5", "library_status", "library_consume", "library_status",
				       "library_consume", "library_consume null", "library_sync 5", "library_status",
				       "library_sync 5 null", "set_play_from pl-1 2", "set_play_from null 0",
				       "free"});
	EXPECT_EQ(run.exit_code, 0) << run.output;
	EXPECT_NE(replies(run.output).find("create: 0\nlibrary_fetch: 0\nlibrary_fetch: 1\nlibrary_status: 3\n"
					   "library_fetch: 1\nlibrary_status: 3\nlibrary_consume: 1 -1 0\n"
					   "library_status: 0\nlibrary_consume: 1 -1 0\nlibrary_consume: 1 -1 0\n"
					   "library_sync: 1 -1 0\nlibrary_status: 0\nlibrary_sync: 1 -1 0\n"
					   "set_play_from: 1\nset_play_from: 1\nfree: ok\n"),
		  std::string::npos)
		<< run.output;
	// (Whether the second fetch found the first still running depends on
	// how fast the query fails; either way it is refused.)
	for (const char *text : {"A result is pending, call consume_library_result() before starting a new fetch",
				 "Library fetch failed", "No completed request available, current status: 0",
				 "No place for the library result", "Unknown source type", "No source id",
				 "Fetch_library failed"})
		EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
}

// A synchronous fetch while an asynchronous one runs drops it and leaves
// the manager idle; once the player has exited, it returns at once.
TEST(LibrarySubTable, ASyncFetchDropsAPendingOneAndEndsWithThePlayer)
{
	host_dir dir;
	const host_run run = run_host(dir, 5, good_record(dir),
				      {"create", "library_fetch 5", "library_sync 5", "library_status", "exit normal",
				       "wait_exited 60000", "library_sync 5", "library_status", "library_fetch 5", "free"});
	EXPECT_EQ(run.exit_code, 0) << run.output;
	EXPECT_NE(replies(run.output).find("create: 0\nlibrary_fetch: 0\nlibrary_sync: 1 -1 0\nlibrary_status: 0\n"
					   "exit: posted\nexited: 1\nlibrary_sync: 1 -1 0\nlibrary_status: 3\n"
					   "library_fetch: 1\nfree: ok\n"),
		  std::string::npos)
		<< run.output;
}

} // namespace
} // namespace qarn::test
