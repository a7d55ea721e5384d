#include "proto-util/delimited.h"
#include "protos/module-data/module_data.pb.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace qarn;

namespace {

std::string record_of(const google::protobuf::Message &message)
{
	std::ostringstream out;
	EXPECT_EQ(qarn_serialize_from(message, out), nullptr);
	return out.str();
}

} // namespace

TEST(Delimited, ReadStopsExactlyAtEachRecordEnd)
{
	upgrade_corvo_module_data a, b;
	a.set_available_version("1.2.3");
	b.set_upgrade_link(std::string(200, 'x')); // two-byte length prefix
	const std::string bytes = record_of(a) + record_of(b);
	EXPECT_EQ(bytes.substr(0, 1), "\x07");

	std::istringstream in(bytes);
	uint64_t consumed = 0;
	upgrade_corvo_module_data read;
	EXPECT_EQ(read_delimited(read, in, consumed), delimited_read_status::record);
	EXPECT_EQ(read.available_version(), "1.2.3");
	EXPECT_EQ(consumed, 8u);
	EXPECT_EQ(read_delimited(read, in, consumed), delimited_read_status::record);
	EXPECT_EQ(read.upgrade_link().size(), 200u);
	EXPECT_TRUE(read.available_version().empty());
	EXPECT_EQ(consumed, bytes.size());
	EXPECT_EQ(read_delimited(read, in, consumed), delimited_read_status::end);
	EXPECT_EQ(consumed, bytes.size());
}

TEST(Delimited, FailuresAndTheirResults)
{
	upgrade_corvo_module_data good;
	good.set_available_version("v");
	const std::string record = record_of(good); // 03 0a 01 76

	const struct {
		const char *name;
		std::string bytes;
		delimited_read_status status;
		ret_code_t code;
	} cases[] = {
		{"empty stream", "", delimited_read_status::end, FAIL_END_OF_FILE},
		{"cut inside the prefix", "\x80", delimited_read_status::truncated, FAIL_READ_FILE},
		{"cut inside the message", record.substr(0, 3), delimited_read_status::truncated,
		 FAIL_READ_FILE},
		{"length of 2 GiB", std::string("\x80\x80\x80\x80\x08", 5), delimited_read_status::bad_size,
		 FAIL_READ_FILE},
		{"six-byte prefix", std::string("\x80\x80\x80\x80\x80\x01", 6),
		 delimited_read_status::bad_size, FAIL_READ_FILE},
		{"huge length, short stream", std::string("\xff\xff\xff\xff\x07" "ab", 7),
		 delimited_read_status::truncated, FAIL_READ_FILE},
		{"not UTF-8", std::string("\x03\x0a\x01\xff", 4), delimited_read_status::bad_record,
		 FAIL_READ_FILE},
		{"wire type 7", std::string("\x01\x0f", 2), delimited_read_status::bad_record,
		 FAIL_READ_FILE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		upgrade_corvo_module_data read;
		std::istringstream in1(c.bytes);
		uint64_t consumed = 0;
		EXPECT_EQ(read_delimited(read, in1, consumed), c.status);

		std::istringstream in2(c.bytes);
		const ret_t ret = qarn_deserialize_to(read, in2);
		ASSERT_NE(ret, nullptr);
		EXPECT_EQ(ret->get_code(), c.code);
		EXPECT_EQ(ret->get_message(), c.code == FAIL_END_OF_FILE
						      ? "Reached end of protobuf file"
						      : "Failed to read proto message from stream");
	}
}

TEST(Delimited, BadRecordLeavesTheStreamAtTheNextOne)
{
	upgrade_corvo_module_data good;
	good.set_available_version("v");
	std::istringstream in(std::string("\x03\x0a\x01\xff", 4) + record_of(good));
	upgrade_corvo_module_data read;
	EXPECT_EQ(ret_code(qarn_deserialize_to(read, in)), FAIL_READ_FILE);
	EXPECT_EQ(qarn_deserialize_to(read, in), nullptr);
	EXPECT_EQ(read.available_version(), "v");
}

TEST(Delimited, WriterCleansTextAndReportsAFailedStream)
{
	config_data config;
	config.set_runtime_config("{ \"name\": \"Caf\xe9\" }");
	std::ostringstream out;
	ASSERT_EQ(qarn_serialize_from(config, out), nullptr);
	std::istringstream in(out.str());
	config_data read;
	ASSERT_EQ(qarn_deserialize_to(read, in), nullptr);
	EXPECT_EQ(read.runtime_config(), "{ \"name\": \"Caf?\" }");

	std::ostringstream broken;
	broken.setstate(std::ios::badbit);
	const ret_t ret = qarn_serialize_from(config, broken);
	ASSERT_NE(ret, nullptr);
	EXPECT_EQ(ret->get_code(), FAIL_WRITE_FILE);
	EXPECT_EQ(ret->get_message(), "Error serialize proto message to ostream");
}
