// The track index's write-back through its journal: what one change costs
// on a large index, what a power cut at any byte of the journal leaves, and
// that the journal stays a fraction of the index.

#include "tests/qarn/track_db/track_db_fixture.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace qarn;
using namespace qarn::test;

namespace {

// The bytes this process has handed to write(2) so far, by any path.
uint64_t bytes_written_by_process()
{
	std::ifstream in("/proc/self/io");
	std::string key;
	uint64_t value = 0;
	while (in >> key >> value)
		if (key == "wchar:")
			return value;
	ADD_FAILURE() << "no wchar in /proc/self/io";
	return 0;
}

// An index entry of a track still being fetched: no full record, as most
// of a large index's entries are to the write-back.
void add_bare(qarn_track_db_files &files, const std::string &id)
{
	qarn_track entry;
	entry.id = qarn_track_id(id);
	entry.etag = "\"" + id + "-v1\"";
	entry.duration_ms = 180000;
	entry.flags = track_flag::DIRTY;
	files.entries().push_back(entry);
	files.set_ram_dirty();
}

void change_duration(qarn_track_db_files &files, const std::string &id, int32_t duration_ms)
{
	qarn_track *entry = find_entry(files, id);
	ASSERT_NE(entry, nullptr) << id;
	entry->duration_ms = duration_ms;
	entry->flags |= track_flag::DIRTY;
	files.set_ram_dirty();
}

int32_t duration_of(qarn_track_db_files &files, const std::string &id)
{
	const qarn_track *entry = find_entry(files, id);
	return entry != nullptr ? entry->duration_ms : -1;
}

} // namespace

// The write-back after one change of a 20,000-track index writes that
// record (a few hundred bytes), not the index's 4.7 MB, and the next open
// has the change; after a clean stop so has the index file alone, as a
// player of before the journal reads it.
TEST(TrackIndexJournal, OneChangeOfALargeIndexWritesKilobytes)
{
	constexpr int TRACKS = 20000;
	track_db_dir db;
	{
		auto files = db.make_files();
		ASSERT_FALSE(files->open());
		for (int i = 0; i < TRACKS; ++i)
			add_bare(*files, fmt::format("t:{:05}", i));
		ASSERT_FALSE(files->writeback_index());
		ASSERT_GT(std::filesystem::file_size(db.paths.index), 4u << 20);

		change_duration(*files, "t:12345", 1234);
		const uint64_t before = bytes_written_by_process();
		ASSERT_FALSE(files->writeback_index());
		const uint64_t written = bytes_written_by_process() - before;
		EXPECT_LT(written, 16u * 1024) << written << " bytes for one change";
		EXPECT_FALSE(files->is_ram_dirty());
	}
	// Killed here: the journal holds the change.
	const std::string index = file_bytes(db.paths.index);
	const std::string journal = file_bytes(db.paths.journal);
	for (const bool clean_stop : {false, true}) {
		SCOPED_TRACE(clean_stop ? "after a clean stop, the index alone" : "after a kill");
		put_file(db.paths.index, index);
		put_file(db.paths.journal, journal);
		auto files = db.make_files();
		ASSERT_FALSE(files->open());
		ASSERT_EQ(files->db_size(), TRACKS);
		EXPECT_EQ(duration_of(*files, "t:12345"), 1234);
		EXPECT_EQ(duration_of(*files, "t:12346"), 180000);
		EXPECT_EQ(find_entry(*files, "t:12345")->etag, "\"t:12345-v1\"");
		EXPECT_FALSE(files->is_ram_dirty());
		if (!clean_stop)
			continue;
		ASSERT_FALSE(files->shutdown());
		::unlink(db.paths.journal.c_str());
		auto alone = db.make_files();
		ASSERT_FALSE(alone->open());
		EXPECT_EQ(duration_of(*alone, "t:12345"), 1234);
	}
}

// Many write-backs of small changes: the journal is folded into the index
// once it outgrows a quarter of it (and its floor), so it never holds more
// than that, and every change survives a kill, new tracks among them.
TEST(TrackIndexJournal, TheJournalIsFoldedIntoTheIndexAsItGrows)
{
	constexpr int TRACKS = 100;
	constexpr int ROUNDS = 3000;
	track_db_dir db;
	{
		auto files = db.make_files();
		ASSERT_FALSE(files->open());
		for (int i = 0; i < TRACKS; ++i)
			add_bare(*files, fmt::format("t:{:03}", i));
		ASSERT_FALSE(files->writeback_index());
		uintmax_t largest = 0;
		uintmax_t last = 0;
		int folds = 0;
		for (int round = 0; round < ROUNDS; ++round) {
			change_duration(*files, fmt::format("t:{:03}", round % TRACKS), round);
			if (round % 500 == 0)
				add_bare(*files, fmt::format("new:{}", round));
			// A track new since the last fold, changed again.
			if (round == ROUNDS - 10)
				change_duration(*files, "new:2500", 7);
			ASSERT_FALSE(files->writeback_index());
			const uintmax_t size = std::filesystem::file_size(db.paths.journal);
			largest = std::max(largest, size);
			folds += size < last ? 1 : 0;
			last = size;
		}
		EXPECT_LE(largest, static_cast<uintmax_t>(qarn_track_db_files::MIN_FOLD_BYTES));
		// 3,000 records of some 250 bytes do not fit under the floor.
		EXPECT_GE(folds, 2);
		// Killed: the next open reads the last fold's index and the
		// journal after it.
	}
	auto files = db.make_files();
	ASSERT_FALSE(files->open());
	EXPECT_EQ(files->db_size(), TRACKS + ROUNDS / 500);
	for (int i = 0; i < TRACKS; ++i)
		EXPECT_EQ(duration_of(*files, fmt::format("t:{:03}", i)), ROUNDS - TRACKS + i);
	EXPECT_EQ(duration_of(*files, "new:2500"), 7);
	EXPECT_EQ(duration_of(*files, "new:2000"), 180000);
}

// A power cut at any byte of the journal's last frame leaves the frames
// before it: the open reads up to the torn frame, cuts it off, and a change
// written after that is read at the next open. A frame that fails its
// checksum reads the same way, and a journal whose header does not match
// the index (of an index since written whole) is not read at all.
TEST(TrackIndexJournal, ATornJournalIsReadUpToItsLastWholeFrame)
{
	track_db_dir db;
	std::string journal;
	std::string index;
	int64_t last_frame_at = 0;
	{
		auto files = db.make_files();
		ASSERT_FALSE(files->open());
		for (const char *id : {"a", "b", "c"})
			add_track(*files, id);
		ASSERT_FALSE(files->writeback_index());
		change_duration(*files, "b", 2000);
		ASSERT_FALSE(files->writeback_index());
		last_frame_at = static_cast<int64_t>(std::filesystem::file_size(db.paths.journal));
		change_duration(*files, "c", 3000);
		ASSERT_FALSE(files->writeback_index());
		// What a kill leaves.
		journal = file_bytes(db.paths.journal);
		index = file_bytes(db.paths.index);
		ASSERT_FALSE(files->shutdown());
	}
	ASSERT_GT(static_cast<int64_t>(journal.size()), last_frame_at + track_index_journal::FRAME_HEADER_SIZE);

	struct damage {
		std::string name;
		std::string journal;
		int32_t b;
		int32_t c;
	};
	std::vector<damage> cases;
	cases.push_back({"whole", journal, 2000, 3000});
	for (int64_t cut = last_frame_at; cut < static_cast<int64_t>(journal.size()); ++cut)
		cases.push_back({"cut at " + std::to_string(cut), journal.substr(0, static_cast<size_t>(cut)), 2000, 1000});
	std::string flipped = journal;
	flipped[flipped.size() - 5] ^= 0x40;
	cases.push_back({"a byte of the last frame flipped", flipped, 2000, 1000});
	std::string bad_length = journal;
	bad_length[static_cast<size_t>(last_frame_at) + 7] = '\x7f';
	cases.push_back({"the last frame's length damaged", bad_length, 2000, 1000});
	cases.push_back({"header cut", journal.substr(0, 10), 1000, 1000});
	std::string other_base = journal;
	other_base[8] ^= 0x01;
	cases.push_back({"of another index", other_base, 1000, 1000});

	for (const damage &c : cases) {
		SCOPED_TRACE(c.name);
		put_file(db.paths.index, index);
		put_file(db.paths.journal, c.journal);
		{
			captured_log logs;
			auto files = db.make_files();
			ASSERT_FALSE(files->open());
			ASSERT_EQ(files->db_size(), 3);
			EXPECT_EQ(duration_of(*files, "a"), 1000);
			EXPECT_EQ(duration_of(*files, "b"), c.b);
			EXPECT_EQ(duration_of(*files, "c"), c.c);
			for (const char *id : {"a", "b", "c"})
				expect_loadable(*files, id);
			EXPECT_TRUE(files->get_open_error().empty()) << files->get_open_error();
			// Written after the damage, and read past it.
			change_duration(*files, "a", 4000);
			ASSERT_FALSE(files->writeback_index());
			ASSERT_FALSE(files->shutdown());
		}
		auto files = db.make_files();
		ASSERT_FALSE(files->open());
		EXPECT_EQ(duration_of(*files, "a"), 4000);
		EXPECT_EQ(duration_of(*files, "b"), c.b);
		EXPECT_EQ(duration_of(*files, "c"), c.c);
		ASSERT_FALSE(files->shutdown());
	}
}

// A rebuild removes the journal with the files: what is written after it
// goes to the new journal, read at the next open, never to the old file
// still held open.
TEST(TrackIndexJournal, ChangesAfterARebuildReachTheNewJournal)
{
	track_db_dir db;
	{
		auto files = db.make_files();
		ASSERT_FALSE(files->open());
		add_track(*files, "a");
		ASSERT_FALSE(files->writeback_index());
		change_duration(*files, "a", 2000);
		ASSERT_FALSE(files->writeback_index());
		ASSERT_FALSE(files->recreate_database());
		EXPECT_EQ(files->db_size(), 0);
		add_track(*files, "z");
		ASSERT_FALSE(files->writeback_index());
		change_duration(*files, "z", 3000);
		ASSERT_FALSE(files->writeback_index());
		ASSERT_FALSE(files->shutdown());
	}
	auto files = db.make_files();
	ASSERT_FALSE(files->open());
	ASSERT_EQ(files->db_size(), 1);
	EXPECT_EQ(duration_of(*files, "z"), 3000);
	expect_loadable(*files, "z");
}
