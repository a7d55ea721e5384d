#include "proto-util/delimited.h"
#include "proto-util/delimited_file.h"
#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace qarn;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t SCROBBLE_PENDING = uint64_t{1} << 42;

timeline_entry_data pending_entry(int n)
{
	timeline_entry_data entry;
	entry.set_id("track-" + std::to_string(n));
	entry.set_collection_id("collection-abcdef-" + std::to_string(n));
	entry.set_channel_name("Morning lounge");
	entry.set_channel_type(PLAYBACK_SOURCE_TYPE_SCHEDULE);
	entry.add_artist_hashes(0x1234567u + n);
	to_duration(int64_t{215} * NS_PER_SEC, *entry.mutable_duration());
	to_timestamp(int64_t{1700000000} * NS_PER_SEC + n, *entry.mutable_playback_start());
	entry.mutable_score()->set_random(0.5);
	entry.set_scrobble_id("scrobble-" + std::to_string(n));
	entry.set_backend_config_type(BackendConfigurationType_RADIO);
	entry.set_flags(SCROBBLE_PENDING | (uint64_t{1} << 5));
	entry.mutable_rewind_ctx()->set_position(n);
	entry.mutable_loudness_info()->set_integrated_track(-9.5f);
	auto *stop = entry.add_playback_events()->mutable_stop();
	stop->set_reason(playback_event_data_stop_data_TransitionReason_OK);
	stop->set_id(n);
	return entry;
}

bool same(const timeline_entry_data &a, const timeline_entry_data &b)
{
	return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

class DelimitedFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		char pattern[] = "/tmp/delimited_file_test_XXXXXX";
		ASSERT_NE(::mkdtemp(pattern), nullptr);
		dir_ = pattern;
		path_ = (dir_ / "qarn_unscrobbled_tracks_read.ss").string();

		std::ostringstream out;
		for (int n = 0; n < 4; ++n) {
			entries_.push_back(pending_entry(n));
			ASSERT_EQ(qarn_serialize_from(entries_.back(), out), nullptr);
			ends_.push_back(out.str().size());
		}
		bytes_ = out.str();
		// The last record must have a two-byte prefix, so cuts fall inside it too.
		ASSERT_NE(static_cast<unsigned char>(bytes_[ends_[2]]) & 0x80, 0);
	}

	void TearDown() override { fs::remove_all(dir_); }

	void write_file(const std::string &bytes)
	{
		std::ofstream out(path_, std::ios::binary | std::ios::trunc);
		out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	}

	// Reads every record from `offset` on; the end must be reached.
	std::vector<timeline_entry_data> read_all(uint64_t offset, uint64_t *position = nullptr)
	{
		std::vector<timeline_entry_data> out;
		delimited_file_reader reader;
		EXPECT_EQ(reader.open(path_, offset), nullptr);
		for (int guard = 0; guard < 100; ++guard) {
			timeline_entry_data entry;
			const ret_t ret = reader.read(entry);
			if (ret) {
				EXPECT_EQ(ret->get_code(), FAIL_END_OF_FILE);
				EXPECT_EQ(ret->get_message(), "Reached end of protobuf file");
				break;
			}
			out.push_back(entry);
		}
		if (position)
			*position = reader.position();
		return out;
	}

	fs::path dir_;
	std::string path_;
	std::vector<timeline_entry_data> entries_;
	std::vector<uint64_t> ends_; // file length after each record
	std::string bytes_;
};

} // namespace

// A power cut while the last record was appended: every possible cut point
// inside it, from just after the previous record to one byte short.
TEST_F(DelimitedFile, ReaderTakesTheWholeRecordsAndEndsAtATornOne)
{
	for (uint64_t cut = ends_[2]; cut < ends_[3]; ++cut) {
		SCOPED_TRACE("cut at " + std::to_string(cut));
		write_file(bytes_.substr(0, cut));

		uint64_t position = 0;
		const auto read = read_all(0, &position);
		ASSERT_EQ(read.size(), 3u);
		for (size_t i = 0; i < 3; ++i)
			EXPECT_TRUE(same(read[i], entries_[i]));
		// All of the file counts as taken, so the next read meets the end at
		// once and the file can be deleted.
		EXPECT_EQ(position, cut);
		EXPECT_TRUE(read_all(position).empty());

		// Resuming after the first record, as a restart does.
		const auto resumed = read_all(ends_[0], &position);
		ASSERT_EQ(resumed.size(), 2u);
		EXPECT_TRUE(same(resumed[0], entries_[1]));
		EXPECT_EQ(position, cut);
	}
}

TEST_F(DelimitedFile, AppendAfterATornRecordKeepsOldAndNewRecords)
{
	for (uint64_t cut = ends_[2]; cut <= ends_[3]; ++cut) {
		SCOPED_TRACE("cut at " + std::to_string(cut));
		write_file(bytes_.substr(0, cut));

		std::ofstream out;
		ASSERT_EQ(delimited_file_open_append(path_, out), nullptr);
		const timeline_entry_data later_a = pending_entry(10);
		const timeline_entry_data later_b = pending_entry(11);
		ASSERT_EQ(qarn_serialize_from(later_a, out), nullptr);
		ASSERT_EQ(qarn_serialize_from(later_b, out), nullptr);
		out.close();

		const auto read = read_all(0);
		const bool last_whole = cut == ends_[3];
		ASSERT_EQ(read.size(), last_whole ? 6u : 5u);
		for (size_t i = 0; i < read.size() - 2; ++i)
			EXPECT_TRUE(same(read[i], entries_[i]));
		EXPECT_TRUE(same(read[read.size() - 2], later_a));
		EXPECT_TRUE(same(read.back(), later_b));
	}
}

TEST_F(DelimitedFile, CutTornTailFindsTheWholeLength)
{
	uint64_t whole = 1;
	ASSERT_EQ(delimited_file_cut_torn_tail(path_, &whole), nullptr); // missing file
	EXPECT_EQ(whole, 0u);
	EXPECT_FALSE(fs::exists(path_));

	const struct {
		const char *name;
		std::string bytes;
		uint64_t whole;
	} cases[] = {
		{"empty", "", 0},
		{"only a prefix byte", "\x80", 0},
		{"whole records", bytes_, bytes_.size()},
		{"one byte of the next prefix", bytes_ + "\x95", bytes_.size()},
		{"prefix longer than five bytes", bytes_.substr(0, ends_[0]) + "\x80\x80\x80\x80\x80\x01xyz",
		 ends_[0]},
		{"empty message", std::string("\x00\x00", 2), 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_file(c.bytes);
		ASSERT_EQ(delimited_file_cut_torn_tail(path_, &whole), nullptr);
		EXPECT_EQ(whole, c.whole);
		EXPECT_EQ(fs::file_size(path_), c.whole);
	}
}

TEST_F(DelimitedFile, UnparsableWholeRecordIsSkipped)
{
	timeline_entry_data bad;
	bad.set_id("placeholder");
	std::string bad_bytes = bad.SerializeAsString();
	bad_bytes.back() = '\xff'; // no longer UTF-8
	std::string file = bytes_.substr(0, ends_[0]);
	file += static_cast<char>(bad_bytes.size()) + bad_bytes;
	file += bytes_.substr(ends_[0], ends_[1] - ends_[0]);
	write_file(file);

	delimited_file_reader reader;
	ASSERT_EQ(reader.open(path_, 0), nullptr);
	timeline_entry_data entry;
	EXPECT_EQ(reader.read(entry), nullptr);
	const ret_t ret = reader.read(entry);
	ASSERT_NE(ret, nullptr);
	EXPECT_EQ(ret->get_code(), FAIL_READ_FILE);
	EXPECT_EQ(ret->get_message(), "Failed to read proto message from stream");
	EXPECT_EQ(reader.position(), ends_[0] + 1 + bad_bytes.size());
	ASSERT_EQ(reader.read(entry), nullptr);
	EXPECT_TRUE(same(entry, entries_[1]));
	EXPECT_EQ(ret_code(reader.read(entry)), FAIL_END_OF_FILE);
}

TEST_F(DelimitedFile, OpenFailuresAndOffsetsPastTheEnd)
{
	delimited_file_reader reader;
	EXPECT_EQ(ret_code(reader.open(path_, 0)), FAIL_OPEN_FILE);

	write_file(bytes_.substr(0, ends_[1]));
	uint64_t position = 0;
	EXPECT_TRUE(read_all(ends_[1] + 1000, &position).empty());
	EXPECT_EQ(position, ends_[1]);
}
