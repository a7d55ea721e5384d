/*
 * Tests of the two files behind the track database: one holds the full records, the other the
 * index, whose entries find their record through disk_offset. Most tests build a small database,
 * close it, alter its bytes or entries, and open it again with a new object. The usual order is
 * open, change, writeback_index, shutdown. Because the offsets of one file point into the other,
 * damage to either header empties both. The fixture's counts record what the files asked of their
 * owner, such as wipes and integrity checks.
 */
#include "qarn/track/resource_parts.h"
#include "tests/qarn/track_db/track_db_fixture.h"
#include "tests/qarn/track/record_file.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace qarn;
using namespace qarn::test;

namespace {

// Eight bytes: the magic, then the version, both little-endian. The version is therefore at offset
// 4 and the first record starts at offset 8, which the tests below rely on when they patch bytes.
std::string header(uint32_t magic, int32_t version)
{
	return le32(static_cast<int32_t>(magic)) + le32(version);
}

// The current versions, 34 for the database and 30 for the index. A rebuilt or upgraded file must
// begin with these bytes, and an empty one holds nothing else.
const std::string db_header = header(qarn_track_db_files::DB_MAGIC, 34);
const std::string index_header = header(qarn_track_db_files::INDEX_MAGIC, 30);

// A database of the given tracks, written back and closed.
void make_database(track_db_dir &db, std::initializer_list<const char *> ids)
{
	auto files = db.make_files();
	// A failed ASSERT leaves this helper but not the test that called it, so a failure here is
	// followed by failures in the caller.
	ASSERT_FALSE(files->open());
	for (const char *id : ids)
		add_track(*files, id);
	// Puts the added entries into the index file while the files are still open; the next open
	// finds the tracks through it.
	ASSERT_FALSE(files->writeback_index());
	ASSERT_FALSE(files->shutdown());
}

} // namespace

TEST(TrackDbFiles, BothMissingAreCreatedEmpty)
{
	track_db_dir db;
	captured_log logs;
	auto files = db.make_files();
	ASSERT_FALSE(files->open());
	EXPECT_EQ(files->db_size(), 0);
	EXPECT_EQ(file_bytes(db.paths.db), db_header);
	EXPECT_EQ(file_bytes(db.paths.index), index_header);
	EXPECT_EQ(count_containing(logs, "Existing db: 0 tracks"), 1u);
	EXPECT_TRUE(files->get_open_error().empty());
	// An object that is already open refuses a second open and keeps its files.
	EXPECT_EQ(ret_code(files->open()), FAIL);
}

TEST(TrackDbFiles, RecordsSurviveAReopen)
{
	track_db_dir db;
	make_database(db, {"c", "a", "b"});
	auto files = db.make_files();
	ASSERT_FALSE(files->open());
	ASSERT_EQ(files->db_size(), 3);
	// Written in id order.
	EXPECT_STREQ(files->entries()[0].id.c_str(), "a");
	EXPECT_STREQ(files->entries()[2].id.c_str(), "c");
	for (const char *id : {"a", "b", "c"})
		expect_loadable(*files, id);
	// Opening sound files of the current version leaves nothing to write back.
	EXPECT_FALSE(files->is_ram_dirty());
}

TEST(TrackDbFiles, DamagedHeadersRebuildBoth)
{
	const struct {
		const char *name;
		std::string db; // "" leaves the valid file, "-" removes it
		std::string index;
		// The warning is for a pair of which one file is still good. When both are bad, the
		// rebuild happens without it.
		bool broken_warning;
	} cases[] = {
		{"index missing", "", "-", true},
		{"database missing", "-", "", true},
		{"wrong database magic", header(0x12345678, 34), "", true},
		{"database version 23", header(qarn_track_db_files::DB_MAGIC, 23), "", true},
		{"database version 35", header(qarn_track_db_files::DB_MAGIC, 35), "", true},
		{"database header cut", "TKD", "", true},
		{"index version 31", "", header(qarn_track_db_files::INDEX_MAGIC, 31), true},
		{"both bad", "xx", "yy", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		track_db_dir db;
		make_database(db, {"a", "b"});
		// Applied after make_database has closed its files, so each case starts from a valid pair
		// and spoils just the file it names.
		auto apply = [](const std::string &path, const std::string &what) {
			if (what == "-")
				::unlink(path.c_str());
			else if (!what.empty())
				put_file(path, what);
		};
		apply(db.paths.db, c.db);
		apply(db.paths.index, c.index);
		captured_log logs;
		auto files = db.make_files();
		ASSERT_FALSE(files->open());
		// Even where one file was intact, the result is two bare headers: an index without its
		// records, or records without their index, is not kept.
		EXPECT_EQ(files->db_size(), 0);
		EXPECT_EQ(file_bytes(db.paths.db), db_header);
		EXPECT_EQ(file_bytes(db.paths.index), index_header);
		EXPECT_EQ(count_containing(logs, "Db or Index file was broken"), c.broken_warning ? 1u : 0u);
		// A rebuild for a damaged header does not ask for a wipe, unlike some version upgrades
		// below.
		EXPECT_EQ(db.counts.wipes, 0);
	}
}

TEST(TrackDbFiles, OldVersionsAreUpgradedAtOpen)
{
	const struct {
		int32_t db_version;
		int32_t index_version;
		// The wipe depends on the database version: 24 and 32 ask for one, 33 does not. An old
		// index beside a current database, 34/29, causes none.
		int wipes;
	} cases[] = {{33, 30, 0}, {24, 30, 1}, {32, 28, 1}, {34, 29, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.db_version << "/" << c.index_version);
		track_db_dir db;
		make_database(db, {"a", "b"});
		std::string db_bytes = file_bytes(db.paths.db);
		std::string index_bytes = file_bytes(db.paths.index);
		// Changes just the version word, so the records keep the current layout and the test
		// covers the choice of upgrade steps, not the reading of old layouts.
		db_bytes.replace(4, 4, le32(c.db_version));
		index_bytes.replace(4, 4, le32(c.index_version));
		put_file(db.paths.db, db_bytes);
		put_file(db.paths.index, index_bytes);

		auto files = db.make_files();
		ASSERT_FALSE(files->open());
		ASSERT_EQ(files->db_size(), 2);
		expect_loadable(*files, "a");
		expect_loadable(*files, "b");
		EXPECT_EQ(file_bytes(db.paths.db).substr(0, 8), db_header);
		EXPECT_EQ(file_bytes(db.paths.index).substr(0, 8), index_header);
		if (c.db_version == 34) {
			// With the database already at 34, an index upgrade must leave the database file byte
			// for byte as it was. The replace changes nothing here, since the word is 34 already.
			EXPECT_EQ(file_bytes(db.paths.db), db_bytes.replace(4, 4, le32(34)));
		}
		EXPECT_EQ(db.counts.wipes, c.wipes);
	}
}

TEST(TrackDbFiles, AnOldVersionThatCannotBeUpgradedIsRebuilt)
{
	const struct {
		int32_t db_version;
		int wipes;
	} cases[] = {{33, 0}, {32, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.db_version);
		track_db_dir db;
		make_database(db, {"a", "b"});
		// The upgrade reads every full record: the first one is damaged.
		std::string db_bytes = file_bytes(db.paths.db);
		db_bytes.replace(4, 4, le32(c.db_version));
		// Overwrites 200 bytes from offset 8, right behind the header, without changing the file's
		// length. The header stays valid, so the failure comes in the upgrade and not in the
		// header check.
		db_bytes.replace(8, 200, std::string(200, '\xff'));
		put_file(db.paths.db, db_bytes);

		captured_log logs;
		auto files = db.make_files();
		ASSERT_FALSE(files->open());
		EXPECT_EQ(files->db_size(), 0);
		EXPECT_EQ(file_bytes(db.paths.db), db_header);
		EXPECT_EQ(file_bytes(db.paths.index), index_header);
		// open still succeeds with an empty database; the reason for the loss is available through
		// get_open_error, and the half-written temporary file is gone.
		EXPECT_NE(files->get_open_error().find("unreadable"), std::string::npos) << files->get_open_error();
		EXPECT_FALSE(std::filesystem::exists(db.paths.db_tmp));
		// The audio of a version whose cache is not kept still goes.
		EXPECT_EQ(db.counts.wipes, c.wipes);
		add_track(*files, "c");
		ASSERT_FALSE(files->writeback_index());
		ASSERT_FALSE(files->shutdown());

		// The next start finds a good database.
		auto again = db.make_files();
		ASSERT_FALSE(again->open());
		EXPECT_EQ(again->db_size(), 1);
		expect_loadable(*again, "c");
	}
}

TEST(TrackDbFiles, TransientFlagsAreClearedAtOpen)
{
	track_db_dir db;
	{
		auto files = db.make_files();
		ASSERT_FALSE(files->open());
		add_track(*files, "a");
		add_track(*files, "b");
		// Two flags that stand for work under way, which a restart ends, and one that must outlive
		// it.
		find_entry(*files, "a")->flags |= track_flag::IMAGE_DOWNLOADING | track_flag::PENDING_ETAG_CHECK |
						  track_flag::OFFLINE;
		ASSERT_FALSE(files->writeback_index());
		ASSERT_FALSE(files->shutdown());
	}
	captured_log logs;
	auto files = db.make_files();
	ASSERT_FALSE(files->open());
	// OFFLINE stays and DIRTY is added, so the corrected entry is written back. Track b had
	// nothing to clear and is not marked.
	EXPECT_EQ(find_entry(*files, "a")->flags, track_flag::OFFLINE | track_flag::DIRTY);
	EXPECT_EQ(find_entry(*files, "b")->flags, 0u);
	EXPECT_TRUE(files->is_ram_dirty());
	EXPECT_EQ(count_containing(logs, "Track 'a' saved to DB with IMAGE_DOWNLOADING, clearing flag"), 1u);
	EXPECT_EQ(count_containing(logs, "Track 'a' saved to DB with PENDING_ETAG_CHECK, clearing flag"), 1u);
}

TEST(TrackDbFiles, IndexCutShortKeepsTheCompleteRecords)
{
	track_db_dir db;
	make_database(db, {"a", "b", "c"});
	const std::string index = file_bytes(db.paths.index);
	// Entries are written in id order, so cutting 10 bytes off the end damages the entry of c. The
	// two complete ones before it are kept and nothing is rebuilt.
	put_file(db.paths.index, index.substr(0, index.size() - 10));
	auto files = db.make_files();
	ASSERT_FALSE(files->open());
	ASSERT_EQ(files->db_size(), 2);
	expect_loadable(*files, "a");
	expect_loadable(*files, "b");
}

TEST(TrackDbFiles, OffsetIntoAnotherRecordFailsTheCheckAndRebuilds)
{
	track_db_dir db;
	make_database(db, {"a", "b"});
	auto files = db.make_files();
	ASSERT_FALSE(files->open());
	qarn_track *a = find_entry(*files, "a");
	// The entry now points 100 bytes past the start of its record. The load notices this, marks
	// the files corrupt and asks its owner once for a check.
	a->disk_offset += 100;
	qarn_track_full full;
	const ret_t ret = files->load_track_full(a, full);
	ASSERT_TRUE(ret);
	EXPECT_TRUE(files->is_corrupt());
	EXPECT_EQ(db.counts.checks, 1);

	captured_log logs;
	// True means the check failed and the database was emptied. The pointer a led into the old
	// entries and must not be used from here on.
	EXPECT_TRUE(files->check_integrity());
	EXPECT_EQ(count_containing(logs, "Integrity check failed, will nuke track_db"), 1u);
	EXPECT_EQ(files->db_size(), 0);
	EXPECT_FALSE(files->is_corrupt());
	EXPECT_EQ(db.counts.cleared_stores, 1);
	EXPECT_EQ(file_bytes(db.paths.db), db_header);
}

TEST(TrackDbFiles, IntegrityCheckOfSoundFilesCompacts)
{
	track_db_dir db;
	make_database(db, {"a", "b"});
	auto files = db.make_files();
	ASSERT_FALSE(files->open());
	// Without a request the check does nothing and returns false, the same answer as for a
	// successful check; the log line tells the two apart.
	EXPECT_FALSE(files->check_integrity());
	files->request_integrity_check();
	captured_log logs;
	EXPECT_FALSE(files->check_integrity());
	EXPECT_EQ(count_containing(logs, "Integrity check successful"), 1u);
	expect_loadable(*files, "a");
	expect_loadable(*files, "b");
}

TEST(TrackDbFiles, CompactionDropsOnlyDeletedRecords)
{
	track_db_dir db;
	make_database(db, {"a", "b", "c"});
	auto files = db.make_files();
	ASSERT_FALSE(files->open());

	captured_log logs;
	const std::string before = file_bytes(db.paths.db);
	// With no deleted entry the file is not rewritten, which the comparison of its bytes shows.
	ASSERT_FALSE(files->garbage_collect_db(false));
	EXPECT_EQ(count_containing(logs, "garbage_collect_db, Nothing to purge"), 1u);
	EXPECT_EQ(file_bytes(db.paths.db), before);

	find_entry(*files, "a")->flags |= track_flag::DEL;
	// Known but without a full record yet: kept.
	qarn_track fetching;
	fetching.id = qarn_track_id("d");
	files->entries().push_back(fetching);
	ASSERT_FALSE(files->garbage_collect_db(false));
	// Compaction removes the record from the database file but leaves the entry in memory with
	// offset 0. The write-back below then drops the entry, so code that runs between the two can
	// still meet it.
	EXPECT_EQ(find_entry(*files, "a")->disk_offset, 0);
	ASSERT_FALSE(files->writeback_index());
	EXPECT_EQ(find_entry(*files, "a"), nullptr);
	ASSERT_NE(find_entry(*files, "d"), nullptr);
	// The file shrinks by exactly one record: a is gone, and d has no record in the file.
	EXPECT_EQ(file_bytes(db.paths.db).size(), before.size() - qarn_track_full::SERIALIZED_SIZE_WITH_RESOURCES);
	ASSERT_FALSE(files->shutdown());

	auto again = db.make_files();
	ASSERT_FALSE(again->open());
	EXPECT_EQ(again->db_size(), 3);
	expect_loadable(*again, "b");
	expect_loadable(*again, "c");
	EXPECT_EQ(find_entry(*again, "d")->disk_offset, 0);
}

TEST(TrackDbFiles, WritebackOnlyWhenDirtyAndAfterAFailedRename)
{
	track_db_dir db;
	make_database(db, {"a"});
	auto files = db.make_files();
	ASSERT_FALSE(files->open());
	captured_log logs;
	ASSERT_FALSE(files->writeback_index());
	EXPECT_EQ(count_containing(logs, "writeback_index ignore, not dirty"), 1u);

	// A directory in the index's place makes the rename fail. A record
	// removed needs the whole index written (the journal cannot say it).
	add_track(*files, "b");
	qarn_track gone;
	gone.id = qarn_track_id("gone");
	// An entry marked DEL that is added by hand, so this write-back has a removal to carry out.
	gone.flags = track_flag::DEL;
	files->entries().push_back(gone);
	::unlink(db.paths.index.c_str());
	// A file cannot be renamed onto a directory, and the entry x inside keeps the directory from
	// being removed as an empty one.
	std::filesystem::create_directories(db.paths.index + "/x");
	const ret_t ret = files->writeback_index();
	ASSERT_TRUE(ret);
	EXPECT_NE(ret->get_message().find("Failed to mv the new index on top of the old one"), std::string::npos);
	// The failed write-back must leave the dirty mark set; otherwise the retry below would be
	// skipped as "not dirty" and b would be lost.
	EXPECT_TRUE(files->is_ram_dirty());
	std::filesystem::remove_all(db.paths.index);
	ASSERT_FALSE(files->writeback_index());
	EXPECT_FALSE(files->is_ram_dirty());
	ASSERT_FALSE(files->shutdown());
	auto again = db.make_files();
	ASSERT_FALSE(again->open());
	// The two are a and b; the entry marked DEL was dropped by the successful write-back.
	EXPECT_EQ(again->db_size(), 2);
}

TEST(TrackDbFiles, ChangedDiskCacheSettingNeverOverwritesANeighbour)
{
	track_db_dir db;
	{
		auto files = db.make_files();
		// Both tracks are first written with the disk cache off, next to each other in the file.
		// The second half opens them with it on.
		files->set_disk_cache_enabled(false);
		ASSERT_FALSE(files->open());
		add_track(*files, "a");
		add_track(*files, "b");
		ASSERT_FALSE(files->writeback_index());
		ASSERT_FALSE(files->shutdown());
	}
	auto files = db.make_files();
	files->set_disk_cache_enabled(true);
	ASSERT_FALSE(files->open());
	qarn_track_full full;
	ASSERT_FALSE(files->load_track_full(find_entry(*files, "a"), full));
	// Gives a's record a resource it did not have when it was written. If the larger record went
	// over the old place it could run into b, so b is loaded again after the save.
	set_part(full.resources[qarn_track_full_resource_key::album_image(content_provider_id::VADURID)], 0, 1, 10,
		 content_type_t::IMAGE_JPEG);
	ASSERT_FALSE(files->save_track_full(full));
	expect_loadable(*files, "a");
	expect_loadable(*files, "b");
	qarn_track_full again;
	ASSERT_FALSE(files->load_track_full(find_entry(*files, "a"), again));
	EXPECT_EQ(again.resources.size(), 1u);
	EXPECT_TRUE(files->is_ram_dirty());

	// Marking all not stored keeps every record reachable, whatever its form.
	ASSERT_FALSE(files->mark_all_not_offline());
	expect_loadable(*files, "a");
	expect_loadable(*files, "b");
	ASSERT_FALSE(files->load_track_full(find_entry(*files, "a"), again));
	// The object still held one resource from the load before, so this also shows that loading
	// replaces the old contents and does not add to them.
	EXPECT_TRUE(again.resources.empty());
}

TEST(TrackDbFiles, ReadOnlyDirectory)
{
	if (::geteuid() == 0)
		GTEST_SKIP() << "root is never refused a file, so the read-only case cannot be made";
	track_db_dir db;
	// The directory can be listed and entered but no file can be created in it. open still
	// succeeds, as read-only, and a save is refused with its own code.
	std::filesystem::permissions(db.dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
	auto files = db.make_files();
	ASSERT_FALSE(files->open());
	EXPECT_TRUE(files->is_read_only());
	qarn_track_full full;
	qarn_track entry;
	full.index_record = &entry;
	EXPECT_EQ(ret_code(files->save_track_full(full)), FAIL_READ_ONLY);
	std::filesystem::permissions(db.dir.path(), std::filesystem::perms::owner_all);
}

TEST(TrackDbFiles, RebuildThatCannotCreateTheFilesIsRetriedByTheCaller)
{
	track_db_dir db;
	// A directory in the database file's place refuses the create.
	std::filesystem::create_directories(db.paths.db + "/x");
	auto files = db.make_files();
	// The caller counts the attempts and passes the number in. Attempts 1 to 9 answer FAIL_AGAIN,
	// which means try later; the tenth gives the real cause.
	for (int32_t attempt = 1; attempt < qarn_track_db_files::MAX_REBUILD_ATTEMPTS; ++attempt)
		EXPECT_EQ(ret_code(files->open(attempt)), FAIL_AGAIN) << attempt;
	const ret_t last = files->open(qarn_track_db_files::MAX_REBUILD_ATTEMPTS);
	ASSERT_EQ(ret_code(last), FAIL_ACCESS_DENIED);
	EXPECT_NE(last->get_message().find("(failed 10 times)"), std::string::npos) << last->get_message();
	EXPECT_FALSE(files->is_open());

	std::filesystem::remove_all(db.paths.db);
	// The failed attempts left the object closed but usable: once the obstacle is gone, the same
	// object opens and creates its files.
	ASSERT_FALSE(files->open());
	EXPECT_TRUE(files->is_open());
	EXPECT_EQ(file_bytes(db.paths.db), db_header);
}

namespace {

// Ids in the order the entries are held, an unsorted tail included, so a test can see the order
// before and after a sort.
std::vector<std::string> index_ids(qarn_track_db_files &files)
{
	std::vector<std::string> ids;
	for (const qarn_track &t : files.entries())
		ids.emplace_back(t.id.c_str());
	return ids;
}

// Adds entries without a full record straight to the end of the index, past the sorted part.
void append_bare(qarn_track_db_files &files, const std::vector<std::string> &ids)
{
	for (const std::string &id : ids) {
		qarn_track entry;
		entry.id = qarn_track_id(id);
		// Carried along, so a record is seen to move whole.
		entry.duration_ms = static_cast<int32_t>(id.size());
		files.entries().push_back(entry);
	}
}

} // namespace

// Records appended since the last sort (a page of a collection's tracks)
// are sorted into the index: the index is then what a sort of the whole
// gives, each record whole, before, between and after the sorted ones.
TEST(TrackDbFiles, AppendedRecordsAreSortedIntoTheIndex)
{
	std::vector<std::string> many;
	std::vector<std::string> many_more;
	// 500 different ids in scattered order: 7919 has no factor in common with 1000, so no
	// remainder repeats. i = 1 gives t:919 and i = 2 gives t:838.
	for (int i = 0; i < 500; ++i)
		many.push_back("t:" + std::to_string(i * 7919 % 1000));
	// Gives 37 different ids from t:1000x to t:1036x, again out of order: i = 1 gives t:1031x. By
	// text they fall among the ids of many that begin with t:1, not behind them.
	for (int i = 0; i < 37; ++i)
		many_more.push_back("t:" + std::to_string(1000 + i * 31 % 37) + "x");
	const struct {
		const char *name;
		std::vector<std::string> sorted;
		std::vector<std::string> appended;
	} cases[] = {
		{"into an empty index", {}, {"c", "a", "b"}},
		{"before, between and after", {"b", "d", "f"}, {"g", "a", "e", "c"}},
		{"all before", {"x", "y"}, {"b", "a"}},
		{"all after", {"a", "b"}, {"z", "y"}},
		{"one", {"a", "c"}, {"b"}},
		{"nothing appended", {"a", "b"}, {}},
		{"a few into many", many, many_more},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		track_db_dir db;
		auto files = db.make_files();
		ASSERT_FALSE(files->open());
		append_bare(*files, c.sorted);
		files->sort_index();
		append_bare(*files, c.appended);
		// sorted_to is the length of the sorted front part. Appending does not move it: with b, d,
		// f sorted and four more appended it is still 3.
		ASSERT_EQ(files->sorted_to(), static_cast<int32_t>(c.sorted.size()));

		files->sort_index();
		std::vector<std::string> expected = c.sorted;
		expected.insert(expected.end(), c.appended.begin(), c.appended.end());
		// Uses the order of qarn_track_id itself, the one the index has to keep, over the whole
		// list.
		std::ranges::sort(expected, [](const std::string &a, const std::string &b) {
			return qarn_track_id(a) < qarn_track_id(b);
		});
		EXPECT_EQ(index_ids(*files), expected);
		EXPECT_EQ(files->sorted_to(), files->db_size());
		for (const qarn_track &t : files->entries())
			EXPECT_EQ(t.duration_ms, static_cast<int32_t>(std::strlen(t.id.c_str()))) << t.id.c_str();
	}
}

// Dropping deleted records keeps an unsorted tail unsorted, so the next sort
// still sorts it in, and lookups never take it for sorted.
TEST(TrackDbFiles, DroppingRecordsLeavesTheAppendedOnesToTheNextSort)
{
	track_db_dir db;
	auto files = db.make_files();
	ASSERT_FALSE(files->open());
	append_bare(*files, {"a", "b", "c", "d"});
	files->sort_index();
	append_bare(*files, {"z", "e", "bb"});
	find_entry(*files, "b")->flags |= track_flag::DEL;
	find_entry(*files, "z")->flags |= track_flag::DEL;
	ASSERT_FALSE(files->garbage_collect_index());
	EXPECT_EQ(index_ids(*files), (std::vector<std::string>{"a", "c", "d", "e", "bb"}));
	// Of the four sorted entries b was dropped, which leaves 3. Dropping z from the tail does not
	// count, and e and bb keep their order behind the sorted part.
	EXPECT_EQ(files->sorted_to(), 3);
	files->sort_index();
	// bb moves from the tail to its place between a and c, and all five entries now count as
	// sorted.
	EXPECT_EQ(index_ids(*files), (std::vector<std::string>{"a", "bb", "c", "d", "e"}));
	EXPECT_EQ(files->sorted_to(), 5);
}
