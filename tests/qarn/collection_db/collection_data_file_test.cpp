/*
 * Round-trips a collection's track list through its data file, then feeds the loader hand-written
 * files that it has to accept, trim or refuse. A fetched collection saves the file, and a second
 * object built from its packed data reads it. Both have the same id and so the same path, which
 * lets write_raw swap the file's content between the two steps. The snapshot hash sits in the
 * packed data as well as in the file, and has_current_snapshot on the second object shows whether
 * the loaded list counts as up to date.
 */
#include "protos/module-data/module_data.pb.h"
#include "qarn/collection/collection_file.h"
#include "tests/qarn/collection_db/collection_fixture.h"
#include "tests/support/log_search.h"
#include "util/file_ops.h"

#include <filesystem>
#include <fstream>

namespace qarn::test {
namespace {

// Lowest byte first, whatever the host's own order: 29 becomes 1D 00 00 00. Zero bytes stay in the
// string because it is built from a list of characters, not from a C string.
std::string le32(uint32_t v)
{
	return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
		static_cast<char>(v >> 24)};
}

class CollectionDataFile : public collection_fixture {
protected:
	// A collection restored from saved module data, as after a restart.
	std::shared_ptr<qarn_collection> restored(const qarn_collection &from)
	{
		// The packed data carries the header, the track count and the snapshot hash but not the
		// tracks, so the copy has no list until load_data reads the file.
		collection_data data;
		EXPECT_FALSE(from.pack_data(data));
		auto c = make(from.get_id());
		EXPECT_FALSE(c->unpack_data(data));
		return c;
	}
	// Writes a 20-byte header, four letters and four 32-bit words, followed by fixed-size records.
	// The count is independent of ids, so a test can make the header contradict the content.
	void write_raw(const qarn_collection &c, int32_t version, int32_t count, uint32_t snapshot,
		       const std::vector<std::string> &ids)
	{
		// The content provider is read at this moment, so a file written here matches the zone
		// until a test changes it.
		std::string bytes = "PLST" + le32(version) + le32(count) + le32(soundzone->content_provider) + le32(snapshot);
		for (const auto &id : ids) {
			std::string rec = id;
			// Zero padding brings each record to 129 bytes, or 137 in version 28; an id longer
			// than that would be cut.
			rec.resize(129 + (version == 28 ? 8 : 0), '\0');
			bytes += rec;
		}
		// The temporary stream closes at the end of the statement, so the file is complete before
		// a load opens it.
		std::ofstream(c.get_data_file_path(), std::ios::binary) << bytes;
	}
	static std::vector<std::string> ids_of(qarn_collection &c)
	{
		std::vector<std::string> out;
		for (const auto &id : c.get_track_ids(0, 1000))
			out.emplace_back(id.view());
		return out;
	}
	uint32_t snapshot_of(const qarn_collection &c)
	{
		collection_data data;
		EXPECT_FALSE(c.pack_data(data));
		return data.snapshot_id_hash();
	}
};

TEST_F(CollectionDataFile, SavedListLoadsAfterARestart)
{
	auto c = fetched("list", {"a", "b", "c"});
	EXPECT_EQ(c->get_data_file_path(), dir + "/qarn_collection_bGlzdA==.pl");
	auto again = restored(*c);
	ASSERT_FALSE(again->load_data(true, QARN_FFL));
	EXPECT_TRUE(again->is_tracks_loaded());
	EXPECT_TRUE(again->has_current_snapshot());
	EXPECT_EQ(ids_of(*again), (std::vector<std::string>{"a", "b", "c"}));

	// Read once between unloads: a deleted file does not unload the list.
	std::filesystem::remove(c->get_data_file_path());
	ASSERT_FALSE(again->load_data(true, QARN_FFL));
	EXPECT_EQ(again->get_num_tracks(), 3);
}

TEST_F(CollectionDataFile, Version28LoadsTheSameTracks)
{
	auto c = fetched("v28", {"a", "b"});
	write_raw(*c, 28, 2, snapshot_of(*c), {"a", "b"});
	auto again = restored(*c);
	ASSERT_FALSE(again->load_data(true, QARN_FFL));
	EXPECT_EQ(ids_of(*again), (std::vector<std::string>{"a", "b"}));
	EXPECT_TRUE(again->has_current_snapshot());
}

TEST_F(CollectionDataFile, RejectedFilesAreDeletedAndTheHeaderDropped)
{
	auto c = fetched("bad", {"a"});
	// 30 is the first version above the accepted range, while the snapshot and provider match, so
	// the version alone causes the refusal.
	write_raw(*c, 30, 1, snapshot_of(*c), {"a"});
	auto again = restored(*c);
	const ret_t ret = again->load_data(false, QARN_FFL);
	ASSERT_TRUE(ret);
	EXPECT_EQ(ret->get_code(), FAIL_MISS_FILE);
	EXPECT_EQ(ret->get_message(), "Wrong collection version: 30 (should have 27 <> 29). Deleting file '" +
					      c->get_data_file_path() + "'.");
	EXPECT_FALSE(std::filesystem::exists(c->get_data_file_path()));
	EXPECT_FALSE(again->has_valid_header());

	// A file written for another content provider goes at the next load.
	ASSERT_FALSE(c->save_data());
	// The zone changes only after save_data, which leaves the old provider in the file's header.
	soundzone->content_provider = 6;
	auto third = restored(*c);
	EXPECT_EQ(third->load_data(false, QARN_FFL)->get_code(), FAIL_BAD_DATA);
	EXPECT_FALSE(std::filesystem::exists(c->get_data_file_path()));

	// A missing file is no error.
	auto fourth = restored(*c);
	// The load above deleted the file. Success here does not mean a list was read: the header is
	// dropped too.
	EXPECT_FALSE(fourth->load_data(false, QARN_FFL));
	EXPECT_FALSE(fourth->has_valid_header());
}

TEST_F(CollectionDataFile, TracksUnknownToTheTrackDatabaseAreDroppedAndRefetched)
{
	auto c = fetched("gone", {"a", "b", "c"});
	track_db->tracks.erase("b");
	auto again = restored(*c);
	ASSERT_FALSE(again->load_data(false, QARN_FFL));
	EXPECT_EQ(ids_of(*again), (std::vector<std::string>{"a", "c"}));
	EXPECT_TRUE(again->has_current_snapshot());

	// The same two tracks load as before, but with true as the first argument the missing one
	// costs the collection its current snapshot.
	auto fetching = restored(*c);
	ASSERT_FALSE(fetching->load_data(true, QARN_FFL));
	EXPECT_EQ(fetching->get_num_tracks(), 2);
	EXPECT_FALSE(fetching->has_current_snapshot()) << "marked bad";
}

TEST_F(CollectionDataFile, EmptyFileAgainstTheExpectedCount)
{
	auto c = fetched("empty", {"a"});
	write_raw(*c, 29, 0, snapshot_of(*c), {});
	auto again = restored(*c);
	ASSERT_FALSE(again->load_data(true, QARN_FFL));
	EXPECT_TRUE(again->is_tracks_loaded());
	EXPECT_EQ(again->get_num_tracks(), 0);

	// The same snapshot now comes with an expected total of 5, so a file with no tracks
	// contradicts the header and is refused.
	ASSERT_FALSE(c->load_json({{"id", "empty"}, {"snapshot", "snap-1"}, {"trackStatistics", {{"total", 5}}}}));
	write_raw(*c, 29, 0, snapshot_of(*c), {});
	auto expecting = restored(*c);
	const ret_t ret = expecting->load_data(true, QARN_FFL);
	ASSERT_TRUE(ret);
	EXPECT_EQ(ret->get_code(), FAIL_MISS_DATA);
	EXPECT_EQ(ret->get_message(), "Expected to have tracks to load but got none");
	EXPECT_FALSE(expecting->has_current_snapshot());
}

TEST_F(CollectionDataFile, CountBeyondTheFileLoadsWhatIsThere)
{
	auto c = fetched("long", {"a", "b"});
	// The header claims 1,000,000 records and two follow, so reading has to end with the file and
	// not with the count.
	write_raw(*c, 29, 1000000, snapshot_of(*c), {"a", "b"});
	auto again = restored(*c);
	ASSERT_FALSE(again->load_data(true, QARN_FFL));
	EXPECT_EQ(ids_of(*again), (std::vector<std::string>{"a", "b"}));
	EXPECT_FALSE(again->has_current_snapshot()) << "short records count as missing";
}

TEST_F(CollectionDataFile, DeleteDataFile)
{
	auto c = fetched("del", {"a"});
	ASSERT_FALSE(c->delete_data_file());
	EXPECT_EQ(c->delete_data_file()->get_code(), FAIL_MISS_FILE);
}

} // namespace
} // namespace qarn::test
