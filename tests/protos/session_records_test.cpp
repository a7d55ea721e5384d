#include "proto-util/delimited.h"
#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "tests/protos/hex.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace qarn;

TEST(SessionRecords, RootOfFortyModulesMatchesTheFileStart)
{
	const std::string vector =
		from_hex("16 0a 12 0a 0e 50 52 4f 54 4f 42 55 46 5f 43 4f 52 56 4f 10 01 10 28");

	module_data_root root;
	root.mutable_header()->set_magic("PROTOBUF_CORVO");
	root.mutable_header()->set_version(1);
	root.set_module_count(40);
	std::ostringstream out;
	ASSERT_EQ(qarn_serialize_from(root, out), nullptr);
	EXPECT_EQ(to_hex(out.str()), to_hex(vector));

	std::istringstream in(vector);
	module_data_root read;
	ASSERT_EQ(qarn_deserialize_to(read, in), nullptr);
	EXPECT_EQ(read.header().magic(), "PROTOBUF_CORVO");
	EXPECT_EQ(read.header().version(), 1);
	EXPECT_EQ(read.module_count(), 40);
}

TEST(SessionRecords, ModuleWithoutStateKeepsAnEmptyPresentAny)
{
	const std::string vector = from_hex("07 0a 03 6c 6f 67 12 00");

	module_data_entry entry;
	entry.set_module_name("log");
	entry.mutable_data();
	std::ostringstream out;
	ASSERT_EQ(qarn_serialize_from(entry, out), nullptr);
	EXPECT_EQ(to_hex(out.str()), to_hex(vector));

	std::istringstream in(vector);
	module_data_entry read;
	ASSERT_EQ(qarn_deserialize_to(read, in), nullptr);
	EXPECT_EQ(read.module_name(), "log");
	EXPECT_TRUE(read.has_data());
	EXPECT_TRUE(read.data().type_url().empty());
	EXPECT_TRUE(read.data().value().empty());
}

TEST(SessionRecords, ConfigLevelsKeepTheirNumbers)
{
	config_data config;
	config.set_runtime_config("{ \"a\": 1 }");
	config.set_account_config("null");
	config.set_location_config("l");
	config.set_device_config("d");
	config.set_sz_config("s");
	config.set_dmc_config("m");
	// 1 runtime, 3 account, 5 location, 6 device, 7 sound zone, 9 dmc; 4 unused.
	EXPECT_EQ(to_hex(config.SerializeAsString()),
		  "0a 0a 7b 20 22 61 22 3a 20 31 20 7d 1a 04 6e 75 6c 6c 2a 01 6c 32 01 64 3a 01 73 4a 01 6d");
}

TEST(SessionRecords, WholeFileReadsBackRecordByRecord)
{
	std::ostringstream out;
	module_data_root root;
	root.mutable_header()->set_magic("PROTOBUF_CORVO");
	root.mutable_header()->set_version(1);
	root.set_module_count(2);
	ASSERT_EQ(qarn_serialize_from(root, out), nullptr);
	config_data config;
	config.set_runtime_config("null");
	ASSERT_EQ(qarn_serialize_from(config, out), nullptr);

	session_module_data session;
	session.mutable_last_session_start()->set_seconds(1700000000);
	session.set_playback_order(PLAYBACK_ORDER_SHUFFLE);
	module_data_entry entry;
	entry.set_module_name("session");
	ASSERT_EQ(qarn_pack_from(*entry.mutable_data(), session), nullptr);
	ASSERT_EQ(qarn_serialize_from(entry, out), nullptr);
	entry.Clear();
	entry.set_module_name("log");
	entry.mutable_data();
	ASSERT_EQ(qarn_serialize_from(entry, out), nullptr);

	std::istringstream in(out.str());
	module_data_root read_root;
	ASSERT_EQ(qarn_deserialize_to(read_root, in), nullptr);
	config_data read_config;
	ASSERT_EQ(qarn_deserialize_to(read_config, in), nullptr);
	EXPECT_EQ(read_config.runtime_config(), "null");
	for (int i = 0; i < read_root.module_count(); ++i) {
		module_data_entry read_entry;
		ASSERT_EQ(qarn_deserialize_to(read_entry, in), nullptr);
		if (read_entry.module_name() == "session") {
			session_module_data read_session;
			ASSERT_EQ(qarn_unpack_to(read_entry.data(), read_session), nullptr);
			EXPECT_EQ(read_session.last_session_start().seconds(), 1700000000);
			EXPECT_EQ(read_session.playback_order(), PLAYBACK_ORDER_SHUFFLE);
		} else {
			EXPECT_EQ(read_entry.module_name(), "log");
		}
	}
	module_data_entry past_end;
	EXPECT_EQ(ret_code(qarn_deserialize_to(past_end, in)), FAIL_END_OF_FILE);
}
