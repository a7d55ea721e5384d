/*
 * Checks that records written by qarn_serialize_from can be read by protoc from the schema
 * sources. Each test builds messages, writes them to a string stream, splits the stream into the
 * bytes of its records and compares protoc's text with the expected text. The comparison is exact,
 * so field names, enum names and print order all count.
 */
#include "proto-util/delimited.h"
#include "proto-util/pack.h"
#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"
#include "tests/support/protoc_decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace qarn;

namespace {

// The records as the code writes them, each decoded by protoc from the
// schema sources: the files on disk and the schema agree.
class ProtocDecode : public ::testing::Test {
protected:
	// Splits the written stream into its records' message bytes.
	static std::vector<std::string> split_records(const std::string &bytes)
	{
		return test::split_delimited_records(bytes);
	}

	static std::string protoc_decode(const std::string &type, const std::string &message_bytes)
	{
		return test::protoc_decode(type, message_bytes);
	}
};

} // namespace

TEST_F(ProtocDecode, SessionFileRecords)
{
	// All four records go into this one stream, and their order decides the indexes used below:
	// root, config, session entry, log entry.
	std::ostringstream file;
	module_data_root root;
	root.mutable_header()->set_magic("PROTOBUF_CORVO");
	root.mutable_header()->set_version(1);
	root.set_module_count(2);
	ASSERT_EQ(qarn_serialize_from(root, file), nullptr);

	config_data config;
	config.set_runtime_config("{ \"playback_volume\": 80 }");
	config.set_account_config("null");
	ASSERT_EQ(qarn_serialize_from(config, file), nullptr);

	session_module_data session;
	// The argument is in nanoseconds: it splits into 1700000000 seconds and 250000000 nanos. The
	// end time below has no fraction, so its text shows no nanos line.
	to_timestamp(1'700'000'000'250'000'000, *session.mutable_last_session_start());
	to_timestamp(1'700'003'600'000'000'000, *session.mutable_last_session_end());
	session.set_playback_order(PLAYBACK_ORDER_SMART_SHUFFLE);
	module_data_entry entry;
	entry.set_module_name("session");
	ASSERT_EQ(qarn_pack_from(*entry.mutable_data(), session), nullptr);
	ASSERT_EQ(qarn_serialize_from(entry, file), nullptr);

	// Without this the packed session would stay in the entry and be written again under the name
	// "log".
	entry.Clear();
	entry.set_module_name("log");
	// Calling the accessor is enough to mark data as present. The record then holds an empty Any,
	// which protoc prints as "data {" and "}" with nothing between.
	entry.mutable_data();
	ASSERT_EQ(qarn_serialize_from(entry, file), nullptr);

	const auto records = split_records(file.str());
	// Stops the test on a wrong count, since the records are indexed below.
	ASSERT_EQ(records.size(), 4u);
	EXPECT_EQ(protoc_decode("qarn.module_data_root", records[0]),
		  "header {\n"
		  "  magic: \"PROTOBUF_CORVO\"\n"
		  "  version: 1\n"
		  "}\n"
		  "module_count: 2\n");
	EXPECT_EQ(protoc_decode("qarn.config_data", records[1]),
		  "runtime_config: \"{ \\\"playback_volume\\\": 80 }\"\n"
		  "account_config: \"null\"\n");
	// protoc shows an Any as its URL and bytes; the bytes decode on their own.
	const std::string entry_text = protoc_decode("qarn.module_data_entry", records[2]);
	// Cuts the text before the value line, which would show the session as escaped bytes. Those
	// bytes are taken out of the parsed entry and decoded as their own type further down.
	EXPECT_EQ(entry_text.substr(0, entry_text.find("  value: ")),
		  "module_name: \"session\"\n"
		  "data {\n"
		  "  type_url: \"type.googleapis.com/qarn.session_module_data\"\n");
	module_data_entry read_entry;
	ASSERT_TRUE(read_entry.ParseFromString(records[2]));
	EXPECT_EQ(protoc_decode("qarn.session_module_data", read_entry.data().value()),
		  "last_session_start {\n"
		  "  seconds: 1700000000\n"
		  "  nanos: 250000000\n"
		  "}\n"
		  "last_session_end {\n"
		  "  seconds: 1700003600\n"
		  "}\n"
		  "playback_order: PLAYBACK_ORDER_SMART_SHUFFLE\n");
	EXPECT_EQ(protoc_decode("qarn.module_data_entry", records[3]),
		  "module_name: \"log\"\n"
		  "data {\n"
		  "}\n");
}

TEST_F(ProtocDecode, UnscrobbledEntryRecord)
{
	timeline_entry_data entry;
	entry.set_id("track-7");
	entry.set_channel_type(PLAYBACK_SOURCE_TYPE_PLAYLIST);
	entry.add_artist_hashes(11);
	entry.add_artist_hashes(12);
	// 90.5 seconds in nanoseconds, which must come out as 90 seconds and 500000000 nanos.
	to_duration(90'500'000'000, *entry.mutable_duration());
	entry.set_play_order(PLAY_ORDER_UNKNOWN);
	entry.set_bitrate(BITRATE_HIGH);
	entry.set_content_provider(ContentProviderId_KELVANE);
	// Bit 42 is 4398046511104, beyond 32 bits, so a flag cut to a smaller type would show. The
	// shift has to start from a 64-bit one.
	entry.set_flags(uint64_t{1} << 42);
	entry.set_title("Caf\xe9"); // cleaned on the way out
	entry.mutable_gain()->set_gain(0.5f);
	entry.set_backend_config_type(BackendConfigurationType_VESK);
	entry.set_playback_token("tok");
	auto *stop = entry.add_playback_events()->mutable_stop();
	stop->set_reason(playback_event_data_stop_data_TransitionReason_SkippedByUser);
	stop->set_id(3);
	stop->set_scrobble_status(playback_event_data_ScrobbleStatus_Failed);
	entry.mutable_origin()->mutable_schedule()->set_schedule_id("s1");

	std::ostringstream file;
	ASSERT_EQ(qarn_serialize_from(entry, file), nullptr);
	const auto records = split_records(file.str());
	ASSERT_EQ(records.size(), 1u);
	// The text follows field numbers, not the order of the setters: playback_token was set before
	// the stop event but is printed after it. The title shows '?' where the Latin-1 byte was.
	EXPECT_EQ(protoc_decode("qarn.timeline_entry_data", records[0]),
		  "id: \"track-7\"\n"
		  "channel_type: PLAYBACK_SOURCE_TYPE_PLAYLIST\n"
		  "artist_hashes: 11\n"
		  "artist_hashes: 12\n"
		  "duration {\n"
		  "  seconds: 90\n"
		  "  nanos: 500000000\n"
		  "}\n"
		  "play_order: PLAY_ORDER_UNKNOWN\n"
		  "bitrate: BITRATE_HIGH\n"
		  "content_provider: ContentProviderId_KELVANE\n"
		  "flags: 4398046511104\n"
		  "title: \"Caf?\"\n"
		  "gain {\n"
		  "  gain: 0.5\n"
		  "}\n"
		  "backend_config_type: BackendConfigurationType_VESK\n"
		  "playback_events {\n"
		  "  stop {\n"
		  "    reason: SkippedByUser\n"
		  "    id: 3\n"
		  "    scrobble_status: Failed\n"
		  "  }\n"
		  "}\n"
		  "playback_token: \"tok\"\n"
		  "origin {\n"
		  "  schedule {\n"
		  "    schedule_id: \"s1\"\n"
		  "  }\n"
		  "}\n");
}
