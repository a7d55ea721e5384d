/*
 * The tests drive a cleaning job directly, step by step and without the module's event loop,
 * against real files and an in-memory track database. A job loads its targets, parses the cache
 * tree into files to remove at once and files to purge by play time, then works through the first
 * list and after that the second until the estimate is down to the target. The order is fixed,
 * since each stage uses what the one before it collected. Files on disk hold a few bytes; the
 * sizes a job counts come from the database records, so tests can fill the cache cheaply.
 */
#include "qarn/diskcache_cleaner/clean_job.h"
#include "tests/qarn/diskcache_cleaner/clean_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

namespace qarn::test {
namespace {

namespace fs = std::filesystem;

class CleanJobTest : public clean_fixture {
protected:
	// Asks a dry-run job for its target instead of repeating the policy's arithmetic. Tests size
	// their files as fractions of the result, so they keep working when the limits change. Only
	// load_targets runs, so no files are listed or removed.
	int64_t target()
	{
		qarn_clean probe(peers(), true);
		probe.load_targets();
		return probe.target_size_bytes();
	}

	std::vector<std::string> delete_log_tracks()
	{
		std::vector<std::string> out;
		for (const delete_log_entry &e : cache->get_delete_log())
			out.push_back(e.track);
		return out;
	}
};

TEST_F(CleanJobTest, AFullCacheLosesItsMostRecentlyPlayedFilesDownToTheTargetAndNothingForeign)
{
	const int64_t goal = target();
	ASSERT_GT(goal, 0);
	// Records hold 32-bit sizes. The division rounds down, so a hundred such files never exceed
	// the target by themselves.
	const auto size = static_cast<int32_t>(goal / 100);
	// 150 files of a hundredth of the target: 50 (and the rounding) must go,
	// the most recently played first.
	std::vector<std::string> files;
	// A higher index means a later play, so t149 is the first to be purged and t0 the last.
	for (int i = 0; i < 150; ++i)
		files.push_back(stored("t" + std::to_string(i), size, 0, (1000 + i) * NS_PER_SEC));
	// What the cleaner must leave alone: not its names, or not its files.
	const std::string root = cache->get_diskcache_dir();
	std::ofstream(root + "/0/README.txt") << "x";
	std::ofstream(root + "/A/" + diskcache_name(qarn_track_id("t1"), KEY, 0, "PART0000").filename() + ".bak") << "x";
	fs::create_directory(root + "/B/not-a-cache-file");
	std::ofstream(root + "/notes.txt") << "top";
	// Files that go at once: a valid name in the wrong subdirectory, another
	// device's key, and a cut download of a track nobody wants.
	const diskcache_name misplaced(qarn_track_id("t2"), KEY, 0, "PART0000");
	// Picks a subdirectory that is certain to be wrong: "1" when the name belongs in "0",
	// otherwise "0".
	const std::string wrong_dir = root + "/" + (misplaced.subdirectory() == "0" ? "1" : "0") + "/" +
				      misplaced.filename();
	std::ofstream(wrong_dir) << "x";
	// The track and the rest of the key match a stored file; the last field alone differs from the
	// key the database knows.
	const std::string other_key = put("t3", {resource_type::AUDIO_DATA, content_provider_id::KELVANE,
						 bitrate_t::HIGH, "key2"});
	// No record and no timeline entry mention this track, which is what makes the file unwanted.
	// The "wanted" file below differs only in its timeline entry.
	const std::string cut_unwanted = put("gone");
	// Names in the cache's own form that no resource has: the part field is
	// not a number, or not the number as the cache writes it.
	std::vector<std::string> strays;
	for (const char *part : {"x7", "7x", "07"}) {
		const diskcache_name name(qarn_track_id("t4"), KEY, 7, "PART0007");
		std::string file = name.filename();
		// Swaps the three characters "-7-" for the odd part field and leaves the rest of a valid
		// name alone. "07" would still read as 7, so it is caught only by comparing the name with
		// the one the cache would write.
		file.replace(file.find("-7-"), 3, std::string("-") + part + "-");
		strays.push_back(name.directory(root) + file);
		fs::create_directories(name.directory(root));
		std::ofstream(strays.back()) << "x";
	}
	// A cut download of a wanted track stays for its resume.
	append_timeline("wanted");
	const std::string cut_wanted = put("wanted");

	qarn_clean job(peers(), false);
	run_job(job);

	EXPECT_LE(job.estimated_total_size_bytes(), goal);
	// The job's final estimate must have been handed back to the cache, or the cache would go on
	// working with the size from before the deletions.
	EXPECT_EQ(cache->get_estimated_size(), job.estimated_total_size_bytes());
	int kept = 0;
	// Counts the survivors first, then requires them to be exactly the lowest indices. A gap would
	// mean that something other than play time decided the order.
	for (int i = 0; i < 150; ++i)
		kept += fs::exists(files[static_cast<size_t>(i)]) ? 1 : 0;
	// Exactly the oldest plays stay.
	for (int i = 0; i < 150; ++i)
		EXPECT_EQ(fs::exists(files[static_cast<size_t>(i)]), i < kept) << i;
	EXPECT_GE(150 - kept, 50);
	EXPECT_LE(150 - kept, 52);
	// One database record is cleared for each purged file. The six files removed at once add
	// nothing here, as none of them stood for a stored part.
	EXPECT_EQ(track_db->cleared.size(), static_cast<size_t>(150 - kept));
	EXPECT_TRUE(std::ranges::find(track_db->cleared, "t149/0") != track_db->cleared.end());

	for (const std::string &path : {root + "/0/README.txt", root + "/B/not-a-cache-file", root + "/notes.txt"})
		EXPECT_TRUE(fs::exists(path)) << path;
	EXPECT_EQ(std::ranges::count_if(fs::directory_iterator(root + "/A"),
					[](const fs::directory_entry &e) { return e.path().extension() == ".bak"; }),
		  1);
	for (const std::string &path : {wrong_dir, other_key, cut_unwanted})
		EXPECT_FALSE(fs::exists(path)) << path;
	for (const std::string &path : strays)
		EXPECT_FALSE(fs::exists(path)) << path;
	EXPECT_TRUE(fs::exists(cut_wanted));
	// Every removal is in the delete log, with the track where known.
	const std::vector<std::string> logged = delete_log_tracks();
	// The purged files, the three removed at once and the three strays are all logged.
	EXPECT_EQ(logged.size(), static_cast<size_t>(150 - kept) + 3 + strays.size());
	EXPECT_EQ(std::ranges::count(logged, "gone"), 1);
	// The content count covers every stored file the parse saw, including those purged later in
	// the same run.
	EXPECT_EQ(track_db->content_counts.at(content_type_t::OGG_VORBIS), 150u);
}

TEST_F(CleanJobTest, ADryRunChangesNothing)
{
	const int64_t goal = target();
	// Twenty files of a tenth of the target make twice the target, so a real run would have to
	// purge; "gone" and "dangling" are there to give the immediate removals something to do as
	// well.
	const auto size = static_cast<int32_t>(goal / 10);
	std::vector<std::string> files;
	for (int i = 0; i < 20; ++i)
		files.push_back(stored("t" + std::to_string(i), size, 0, (1000 + i) * NS_PER_SEC));
	files.push_back(put("gone"));
	files.push_back(stored("dangling", size, track_flag::DANGLING | track_flag::REMOVE_DOWNLOAD, NS_PER_SEC));
	const size_t log_before = cache->get_delete_log().size();

	qarn_clean job(peers(), true);
	run_job(job);
	for (const std::string &path : files)
		EXPECT_TRUE(fs::exists(path)) << path;
	EXPECT_TRUE(track_db->cleared.empty());
	EXPECT_EQ(cache->get_delete_log().size(), log_before);
	// The twenty played files and the dangling one make 21 sizes. The file "gone" has no record
	// and adds nothing to the estimate.
	EXPECT_EQ(job.estimated_total_size_bytes(), 21 * int64_t{size} + job.subtotals().count(resource_type::SESSION_STATE) *
									    job.subtotals().at(resource_type::SESSION_STATE));
	// It looked at as much as a real run would have deleted, and stopped.
	EXPECT_FALSE(job.purges().kept().empty());
}

TEST_F(CleanJobTest, AFileThatCannotBeRemovedKeepsCountingAndStaysStored)
{
	const int64_t goal = target();
	// Three halves make one and a half times the target, so one removal has to succeed. The purge
	// tries "stuck" first, then "old", then "older".
	const auto size = static_cast<int32_t>(goal / 2);
	stored("old", size, 0, NS_PER_SEC);
	stored("older", size, 0, NS_PER_SEC / 2);
	// The most recently played one is a directory: its unlink fails.
	track_db->add("stuck", KEY, size, 0, 10 * NS_PER_SEC);
	// The directory bears the exact name and place of the part's file, so the parse matches it to
	// the record and the failure comes only at removal.
	const std::string stuck = diskcache_name(qarn_track_id("stuck"), KEY, 0, "PART0000").path(cache->get_diskcache_dir());
	fs::create_directory(stuck);

	qarn_clean job(peers(), false);
	run_job(job);
	EXPECT_TRUE(fs::exists(stuck));
	EXPECT_TRUE(std::ranges::find(track_db->cleared, "stuck/0") == track_db->cleared.end());
	// The failure did not count as freed space: the next one went too.
	EXPECT_FALSE(fs::exists(diskcache_name(qarn_track_id("old"), KEY, 0, "PART0000").path(cache->get_diskcache_dir())));
	EXPECT_LE(job.estimated_total_size_bytes(), goal);
	// At least the stuck part is still counted. The bounds leave open whether "older" had to go
	// too.
	EXPECT_GE(job.estimated_total_size_bytes(), size);
}

TEST_F(CleanJobTest, TheTimelineKeepsItsTracksFromThreeBeforeThePlayingOne)
{
	const int64_t goal = target();
	// Each file is as large as the whole target, so removing a few never gets the cache under it.
	// Every file the timeline does not protect is therefore purged, and protected ones stay even
	// though the cache remains over its target.
	const auto size = static_cast<int32_t>(goal);
	for (int i = 0; i < 10; ++i) {
		append_timeline("tl" + std::to_string(i));
		stored("tl" + std::to_string(i), size, 0, (i + 1) * NS_PER_SEC);
	}
	const int32_t first = timeline->get_entries().get_first_play_pos();
	// Playing index 6 protects from 6 - 3 = 3 onwards, so tl0 to tl2 go. A play position of -1
	// protects the whole timeline.
	const struct {
		int32_t playing;
		int first_kept;
	} cases[] = {{first + 6, 3}, {-1, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.playing);
		// The first case deletes files, so each case writes the full set again before its job
		// starts.
		for (int i = 0; i < 10; ++i)
			put("tl" + std::to_string(i));
		set_play_pos(c.playing);
		qarn_clean job(peers(), false);
		run_job(job);
		for (int i = 0; i < 10; ++i)
			EXPECT_EQ(fs::exists(diskcache_name(qarn_track_id("tl" + std::to_string(i)), KEY, 0, "PART0000")
						     .path(cache->get_diskcache_dir())),
				  i >= c.first_kept)
				<< i;
	}
}

TEST_F(CleanJobTest, InstantRemovalsGoTenAtATimeAndOnlyWhatTheDatabaseNoLongerWants)
{
	// At a thousandth of the target the total stays far below it, so nothing is purged for space
	// and each removal here is an immediate one.
	const int64_t goal = target();
	const auto size = static_cast<int32_t>(goal / 1000);
	for (int i = 0; i < 25; ++i)
		put("unknown" + std::to_string(i));
	const std::string outdated = stored("outdated", size, track_flag::OUTDATED, NS_PER_SEC);
	const std::string dangling_kept = stored("dangling-played", size, track_flag::DANGLING, NS_PER_SEC);
	const std::string dangling_never = stored("dangling-never", size, track_flag::DANGLING, 0);
	track_db->add("m4a", KEY, size, 0, NS_PER_SEC, content_type_t::M4A_AAC);
	const std::string m4a = put("m4a");

	qarn_clean job(peers(), false);
	job.load_targets();
	ASSERT_FALSE(job.parse_file_tree());
	// The 25 unknown files, the outdated one, the dangling one that was never played and the M4A
	// one. A dangling track that has been played is not among them.
	EXPECT_EQ(job.instant_removal_count(), 28u);
	const int64_t counted = job.estimated_total_size_bytes();
	std::vector<size_t> left;
	// The call that empties the list returns true, so the final zero is not recorded: 28 falls to
	// 18, then to 8, then the loop ends.
	while (!job.iterate_instant_removals())
		left.push_back(job.instant_removal_count());
	EXPECT_EQ(left, (std::vector<size_t>{18, 8}));
	for (const std::string &path : {outdated, dangling_never, m4a})
		EXPECT_FALSE(fs::exists(path)) << path;
	EXPECT_TRUE(fs::exists(dangling_kept));
	// Removed parts leave the estimate and the database once gone.
	EXPECT_EQ(job.estimated_total_size_bytes(), counted - 3 * int64_t{size});
	for (const char *gone : {"outdated/0", "dangling-never/0", "m4a/0"})
		EXPECT_TRUE(std::ranges::find(track_db->cleared, gone) != track_db->cleared.end()) << gone;
	// The total is already under the target, so the purge ends on its first call and the played
	// dangling track is left in the kept list, marked as such.
	ASSERT_TRUE(job.iterate_purge_list());
	EXPECT_EQ(job.purges().kept().size(), 1u);
	EXPECT_TRUE(job.purges().kept().front().dangling);
}

TEST_F(CleanJobTest, EmptyCacheFinishesAtOnceAndAMissingSubdirectoryEndsTheListing)
{
	qarn_clean empty(peers(), false);
	empty.load_targets();
	ASSERT_FALSE(empty.parse_file_tree());
	EXPECT_TRUE(empty.iterate_instant_removals());
	EXPECT_TRUE(empty.iterate_purge_list());
	// The running application may already have session files in the cache directory, so their size
	// is taken as a baseline and the later check looks for the increase alone.
	const int64_t session = empty.subtotals().contains(resource_type::SESSION_STATE)
					? empty.subtotals().at(resource_type::SESSION_STATE)
					: 0;

	stored("in-zero", 1000);
	fs::remove_all(cache->get_diskcache_dir() + "/5");
	// Files directly in the cache directory with this extension count as session state. They are
	// added up even though the listing of the subdirectories fails afterwards.
	std::ofstream(cache->get_diskcache_dir() + "/state.ss") << std::string(4096, 's');
	qarn_clean job(peers(), false);
	job.load_targets();
	EXPECT_TRUE(job.parse_file_tree());
	EXPECT_EQ(job.subtotals().at(resource_type::SESSION_STATE), session + 4096);
	// Subdirectories after the missing one were not listed.
	const bool listed = diskcache_name(qarn_track_id("in-zero"), KEY, 0, "PART0000").subdirectory() < "5";
	EXPECT_EQ(job.subtotals().contains(resource_type::AUDIO_DATA), listed);
}

TEST_F(CleanJobTest, TheParseJudgesAFewHundredFilesAStepSoNoLoopTurnIsLong)
{
	constexpr int32_t size = 1000;
	constexpr int files = 700;
	for (int i = 0; i < files; ++i)
		stored("s" + std::to_string(i), size);
	qarn_clean job(peers(), false);
	job.load_targets();
	// The subtotals have no audio entry until the first audio file is counted, so a missing entry
	// reads as zero.
	const auto counted = [&] {
		const auto it = job.subtotals().find(resource_type::AUDIO_DATA);
		return it == job.subtotals().end() ? int64_t{0} : it->second;
	};
	int64_t before = 0;
	int steps = 0;
	for (bool done = false; !done; ++steps) {
		ASSERT_FALSE(job.parse_file_tree_step(done));
		// All files have the same size, so the growth of the audio subtotal divided by that size
		// is the number of files judged in this step.
		EXPECT_LE(counted() - before, int64_t{qarn_clean::FILES_PER_PARSE_STEP} * size) << "step " << steps;
		before = counted();
	}
	EXPECT_EQ(before, int64_t{files} * size);
	EXPECT_GE(steps, files / static_cast<int>(qarn_clean::FILES_PER_PARSE_STEP));
}

TEST_F(CleanJobTest, AWipeKeepsOpenFilesImagesAndForeignFiles)
{
	const std::string audio = stored("a", 1000);
	const qarn_track_full_resource_key image_key = qarn_track_full_resource_key::album_image(content_provider_id::KELVANE);
	const diskcache_name image(qarn_track_id("b"), image_key, 0, "IMAGE");
	const std::string image_path = image.path(cache->get_diskcache_dir());
	std::ofstream(image_path) << "png";
	const std::string foreign = cache->get_diskcache_dir() + "/3/keep.me";
	std::ofstream(foreign) << "x";

	// The argument of wipe decides whether images go too. A dry run with it set must still leave
	// the files and the database's offline marks alone.
	qarn_clean dry(peers(), true);
	EXPECT_FALSE(dry.wipe(true));
	EXPECT_TRUE(fs::exists(audio));
	EXPECT_EQ(track_db->marked_not_offline, 0);

	qarn_clean job(peers(), false);
	EXPECT_FALSE(job.wipe(false));
	EXPECT_FALSE(fs::exists(audio));
	EXPECT_TRUE(fs::exists(image_path));
	EXPECT_TRUE(fs::exists(foreign));
	EXPECT_EQ(track_db->marked_not_offline, 1);
	// The same wipe with images included now takes the image, while the file whose name is not the
	// cache's own survives both.
	EXPECT_FALSE(qarn_clean(peers(), false).wipe(true));
	EXPECT_FALSE(fs::exists(image_path));
	EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(CleanJobTest, ATimelineThatStaysLockedKeepsEveryTrackForThePass)
{
	const int64_t goal = target();
	const std::string played = stored("played", static_cast<int32_t>(goal), 0, NS_PER_SEC);
	const std::string cut = put("cut");
	// The first promise makes the job start only once the lock is really held; the second keeps it
	// held until the job has finished. A separate thread does both the locking and the unlocking,
	// so the job meets a lock owned by someone else.
	std::promise<void> locked;
	std::promise<void> release;
	std::thread holder([&] {
		timeline->get_entries().lock(QARN_FFL);
		locked.set_value();
		release.get_future().wait();
		timeline->get_entries().unlock(QARN_FFL);
	});
	locked.get_future().wait();
	qarn_clean job(peers(), false);
	// The job has to come to an end while the lock is still held: the release follows only after
	// this call returns.
	run_job(job);
	release.set_value();
	holder.join();
	EXPECT_TRUE(fs::exists(played));
	EXPECT_TRUE(fs::exists(cut));

	// The protection lasts for one pass. A new job that can read the timeline finds neither track
	// in it and removes both files.
	qarn_clean next(peers(), false);
	run_job(next);
	EXPECT_FALSE(fs::exists(cut));
	EXPECT_FALSE(fs::exists(played));
}

} // namespace
} // namespace qarn::test
