// The metadata sub-tables of the version-3 to -5 tables through the C host,
// with no back end: what each entry answers without a context, and for a
// player that plays nothing yet, and how often it says so.

#include "tests/vantrelapi/host_program.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

TEST(MetadataSubTables, WithoutAContextEveryEntryAnswersNothing)
{
	for (int table = 3; table <= 5; ++table) {
		SCOPED_TRACE("table " + std::to_string(table));
		host_dir dir;
		const host_run run = run_host(dir, table, good_record(dir),
					      {"load", "metadata", "play_position", "album_image", "metadata_config 1"});
		EXPECT_EQ(run.exit_code, 0) << run.output;
		EXPECT_NE(replies(run.output).find("load: ok\nmetadata: none\nplay_position: 0\nalbum_image: none\n"
						   "metadata_config: 0\n"),
			  std::string::npos)
			<< run.output;
	}
}

TEST(MetadataSubTables, VersionTwoHasNoneAndNoTableIsNoneEither)
{
	host_dir dir;
	const host_run run = run_host(dir, 2, good_record(dir), {"metadata", "play_position", "album_image"});
	EXPECT_EQ(run.exit_code, 0) << run.output;
	EXPECT_NE(replies(run.output).find("metadata: no table\nplay_position: no table\nalbum_image: no table\n"),
		  std::string::npos)
		<< run.output;
}

// Before anything plays: no record, no image, position 0; the setting is
// posted and answered 1 either way, and the player goes on to a clean exit.
TEST(MetadataSubTables, APlayerThatPlaysNothingYetHasNoTrack)
{
	for (int table = 3; table <= 5; ++table) {
		SCOPED_TRACE("table " + std::to_string(table));
		host_dir dir;
		const host_run run = run_host(dir, table, good_record(dir),
					      {"create", "metadata", "play_position", "album_image " + dir.file("image"),
					       "metadata_config 1", "metadata_config 0", "exit normal", "wait_exited 60000",
					       "metadata", "play_position", "metadata_config 1", "free"});
		EXPECT_EQ(run.exit_code, 0) << run.output;
		EXPECT_NE(replies(run.output).find("create: 0\nmetadata: none\nplay_position: 0\nalbum_image: none\n"
						   "metadata_config: 1\nmetadata_config: 1\nexit: posted\nexited: 1\n"
						   "metadata: none\nplay_position: 0\n"),
			  std::string::npos)
			<< run.output;
		EXPECT_FALSE(std::ifstream(dir.file("image")).good());
	}
}

// Version 2 of the sub-table says "No track currently playing" at most
// once in ten seconds, version 1 every time.
TEST(MetadataSubTables, NoTrackIsLoggedOnceInTenSecondsByVersionTwo)
{
	for (const int table : {3, 5}) {
		SCOPED_TRACE("table " + std::to_string(table));
		host_dir dir;
		const host_run run = run_host(dir, table, good_record(dir),
					      {"create", "metadata", "metadata", "metadata", "free"},
					      table == 5 ? std::vector<std::string>{"--create", "log"}
							 : std::vector<std::string>{});
		EXPECT_EQ(run.exit_code, 0) << run.output;
		EXPECT_NE(replies(run.output).find("metadata: none\nmetadata: none\nmetadata: none\n"), std::string::npos)
			<< run.output;
		// The entries' own lines, under the corvo tag (the manager's own
		// record of it is INFO, which the console leaves out).
		size_t lines = 0;
		for (size_t at = run.output.find("No track currently playing"); at != std::string::npos;
		     at = run.output.find("No track currently playing", at + 1)) {
			const size_t start = run.output.rfind('\n', at) + 1;
			if (run.output.substr(start, at - start).find("corvo ") != std::string::npos)
				++lines;
		}
		EXPECT_EQ(lines, table == 5 ? 1u : 3u) << run.output;
	}
}

} // namespace
} // namespace qarn::test
