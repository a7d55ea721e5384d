// A child process writes, compacts and rewrites a track database and is
// killed at a random point; the files it leaves must open with every record
// it had committed, and every entry must still find its own full record.

#include "tests/qarn/track_db/track_db_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using namespace qarn;
using namespace qarn::test;

namespace {

std::string track_name(int32_t i)
{
	return "t" + std::to_string(i);
}

// Step i adds track i; every fourth step deletes track i - 3 and compacts;
// every fifth rewrites the whole file as not stored. A step is committed
// once its index write-back returned; a compaction makes its deletion durable
// by itself, before that.
[[noreturn]] void run_writer(track_db_dir &db, int notify_fd)
{
	auto files = db.make_files();
	if (files->open())
		::_exit(2);
	for (int32_t i = 0; i < 400; ++i) {
		add_track(*files, track_name(i));
		if (i % 4 == 3) {
			find_entry(*files, track_name(i - 3))->flags |= track_flag::DEL;
			if (files->garbage_collect_db(false))
				::_exit(3);
		}
		if (i % 5 == 4 && files->mark_all_not_offline())
			::_exit(4);
		if (files->writeback_index())
			::_exit(5);
		if (::write(notify_fd, &i, sizeof(i)) != sizeof(i))
			::_exit(6);
	}
	::_exit(0);
}

} // namespace

TEST(TrackDbCrash, KillAtRandomPointsLeavesEveryCommittedRecord)
{
	std::random_device seed_source;
	const uint32_t seed = seed_source();
	SCOPED_TRACE(testing::Message() << "seed " << seed);
	std::mt19937 random(seed);
	for (int round = 0; round < 8; ++round) {
		SCOPED_TRACE(round);
		track_db_dir db;
		int pipe_fds[2];
		ASSERT_EQ(::pipe(pipe_fds), 0);
		const pid_t child = ::fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			::close(pipe_fds[0]);
			run_writer(db, pipe_fds[1]);
		}
		::close(pipe_fds[1]);
		const int32_t target = std::uniform_int_distribution<int32_t>(0, 40)(random);
		int32_t committed = -1;
		while (committed < target) {
			int32_t step;
			ASSERT_EQ(::read(pipe_fds[0], &step, sizeof(step)), static_cast<ssize_t>(sizeof(step)));
			committed = step;
		}
		::kill(child, SIGKILL);
		int status = 0;
		ASSERT_EQ(::waitpid(child, &status, 0), child);
		// The writer runs on while the notices are read: every step it
		// announced before the kill is committed, and a later step's
		// compaction may have deleted a track of an earlier one.
		for (int32_t step = 0; ::read(pipe_fds[0], &step, sizeof(step)) == static_cast<ssize_t>(sizeof(step));)
			committed = step;
		::close(pipe_fds[0]);

		auto files = db.make_files();
		ASSERT_FALSE(files->open());
		EXPECT_TRUE(files->get_open_error().empty()) << files->get_open_error();
		std::set<int32_t> deleted;
		for (int32_t i = 3; i <= committed; i += 4)
			deleted.insert(i - 3);
		// The step cut short may have finished its compaction, which writes
		// its own index: the deletion it was asked for may already hold.
		if (const int32_t cut_short = committed + 1; cut_short % 4 == 3)
			deleted.insert(cut_short - 3);
		for (int32_t i = 0; i <= committed; ++i)
			if (!deleted.contains(i))
				expect_loadable(*files, track_name(i));
		// Whatever else the index holds finds its own record.
		for (qarn_track &entry : files->entries()) {
			qarn_track_full full;
			if (entry.disk_offset != 0) {
				EXPECT_FALSE(files->load_track_full(&entry, full)) << entry.id.c_str();
			}
		}
		EXPECT_FALSE(files->is_corrupt());
	}
}
