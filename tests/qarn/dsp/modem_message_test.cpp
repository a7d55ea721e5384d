// The modem's message layout, byte by byte, against zlib's CRC-32 computed
// here on its own.

#include "qarn/dsp/modem_message.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

using namespace qarn;
using M = modem_message_t::message_t;
using E = modem_message_t::message_error_t;

namespace {

// Reads four bytes, highest first: DE AD BE EF gives 0xDEADBEEF. The widening comes before the
// shift because a byte promotes to signed int, where 0xDE << 24 does not fit.
uint32_t layout_be32(const std::vector<uint8_t> &b, size_t at)
{
	return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

uint32_t expected_crc(const std::vector<uint8_t> &b)
{
	// The checksum covers bytes 0 to 13 and everything from 18 on, leaving out its own field at 14
	// to 17. Without a payload that is just the first 14 bytes.
	std::vector<uint8_t> covered(b.begin(), b.begin() + 14);
	covered.insert(covered.end(), b.begin() + 18, b.end());
	return static_cast<uint32_t>(crc32(0L, covered.data(), static_cast<uInt>(covered.size())));
}

} // namespace

TEST(ModemMessage, LayoutLengthsAndCrcForPayloadSizes)
{
	// Byte 13 counts payload in units of three, rounded up: 3 bytes give 1, 4 give 2, 764 give
	// 255. At 765 the count would still be 255, so the refusal there is a limit on length, not an
	// overflow of that byte.
	struct {
		size_t payload;
		E result;
		size_t size;
		uint8_t units;
	} cases[] = {
		{0, E::ok, 18, 0},       {1, E::ok, 19, 1},         {3, E::ok, 21, 1}, {4, E::ok, 22, 2},
		{764, E::ok, 782, 255}, {765, E::message_too_long, 18, 0},
	};
	for (const auto &c : cases) {
		std::vector<uint8_t> payload(c.payload);
		// The values change from byte to byte and wrap at 256, so a payload copied to the wrong
		// offset would show.
		for (size_t i = 0; i < payload.size(); ++i)
			payload[i] = static_cast<uint8_t>(i * 7);
		// A new message for each case, so a refused build is compared with the dummy and not with
		// the previous case.
		modem_message_t m;
		ASSERT_EQ(m.build(M::track_id, 0x01020304, 0xA0B0C0D0, payload.data(), payload.size()), c.result)
			<< c.payload;
		const auto &b = m.bytes();
		ASSERT_EQ(b.size(), c.size) << c.payload;
		EXPECT_EQ(layout_be32(b, 0), 0xDEADBEEFu);
		EXPECT_EQ(b[13], c.units) << c.payload;
		EXPECT_EQ(layout_be32(b, 14), expected_crc(b)) << c.payload;
		if (c.result != E::ok) {
			// Left as it was: still the dummy message.
			EXPECT_EQ(layout_be32(b, 4), 0u);
			continue;
		}
		EXPECT_EQ(layout_be32(b, 4), 0x01020304u);
		EXPECT_EQ(layout_be32(b, 8), 0xA0B0C0D0u);
		EXPECT_EQ(b[12], 1);
		EXPECT_TRUE(std::equal(payload.begin(), payload.end(), b.begin() + 18));
	}
}

TEST(ModemMessage, DummyIsMagicZerosAndCrc)
{
	const modem_message_t m;
	const auto &b = m.bytes();
	ASSERT_EQ(b.size(), 18u);
	// 783 is the 18 bytes before the payload plus 765.
	EXPECT_GE(b.capacity(), 783u);
	EXPECT_EQ(layout_be32(b, 0), 0xDEADBEEFu);
	for (size_t i = 4; i < 14; ++i)
		EXPECT_EQ(b[i], 0) << i;
	EXPECT_EQ(layout_be32(b, 14), expected_crc(b));
	EXPECT_EQ(m.check_header(), E::ok);
	EXPECT_EQ(m.text(), "");
}

TEST(ModemMessage, TypesAboveMonoAreRefusedAndBadHeadersNamed)
{
	modem_message_t m;
	const uint8_t byte = 1;
	// num_message_types is the first value past the real types, and 200 lies far beyond; both
	// refusals must leave the 18-byte dummy in place.
	EXPECT_EQ(m.build(M::num_message_types, 1, 1, &byte, 1), E::invalid_type);
	EXPECT_EQ(m.build(static_cast<M>(200), 1, 1, &byte, 1), E::invalid_type);
	EXPECT_EQ(m.size(), 18u);
	// The reserved type still has its layout; the node never sends it.
	EXPECT_EQ(m.build(M::content_api_token, 1, 1, &byte, 1), E::ok);
	EXPECT_EQ(m.text(), "not-a-string");
	// An emptied message is reported as incomplete_header, although the enum also has
	// incomplete_magic.
	m.clear();
	EXPECT_EQ(m.check_header(), E::incomplete_header);
}

TEST(ModemMessage, TextOnlyForWholeTextMessages)
{
	const std::string id = "track-7";
	const auto *p = reinterpret_cast<const uint8_t *>(id.data());
	for (M type : {M::track_id, M::soundzone_id}) {
		modem_message_t m;
		ASSERT_EQ(m.build(type, 5, 6, p, id.size()), E::ok);
		// Seven, eight and nine bytes all count as 3 units, so getting exactly seven characters
		// back shows the text is not padded to the unit count.
		EXPECT_EQ(m.text(), id);
	}
	// The same readable bytes go in, so the type alone decides that text() gives the placeholder.
	for (M type : {M::time_sync, M::track_boundary, M::mono, M::content_api_token}) {
		modem_message_t m;
		ASSERT_EQ(m.build(type, 5, 6, p, id.size()), E::ok);
		EXPECT_EQ(m.text(), "not-a-string") << to_string(type);
	}
}

TEST(ModemMessage, NamesOfTypesAndErrors)
{
	// Listed by numeric value, the number that travels in byte 12, so reordering the enum fails
	// here.
	const std::vector<std::string> types{"dummy_message", "track_id",          "soundzone_id", "track_boundary",
					     "time_sync",     "content_api_token", "mono",         "num_message_types"};
	for (size_t i = 0; i < types.size(); ++i)
		EXPECT_EQ(to_string(static_cast<M>(i)), types[i]);
	EXPECT_EQ(to_string(static_cast<M>(8)), "(unknown)modem_message_t::message_t");
	const std::vector<std::string> errors{"ok",           "incomplete_magic", "incomplete_header", "invalid_magic",
					      "invalid_type", "mismatch_type",    "message_empty",     "message_too_long",
					      "message_incomplete", "message_malformed"};
	for (size_t i = 0; i < errors.size(); ++i)
		EXPECT_EQ(to_string(static_cast<E>(i)), errors[i]);
	// The ten errors take 0 to 9, which makes 10 the first value without a name.
	EXPECT_EQ(to_string(static_cast<E>(10)), "(unknown)modem_message_t::message_error_t");
}

TEST(ModemMessage, SampleCounterWrapsAndSkipsTheLargestValue)
{
	// The sum wraps at 2^32, and a result of UINT32_MAX becomes 0. From UINT32_MAX - 1, one step
	// lands on the skipped value and two steps wrap, so both give 0; UINT32_MAX - 10 plus 20 gives
	// 9.
	struct {
		uint32_t base;
		uint64_t n;
		uint32_t expected;
	} cases[] = {
		{0, 0, 0},
		{0, 64, 64},
		{UINT32_MAX - 2, 1, UINT32_MAX - 1},
		{UINT32_MAX - 1, 1, 0},
		{UINT32_MAX - 1, 2, 0},
		{UINT32_MAX - 10, 20, 9},
	};
	for (const auto &c : cases)
		EXPECT_EQ(modem_sample_counter_after(c.base, c.n), c.expected) << c.base << " + " << c.n;
}
