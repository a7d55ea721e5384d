#include "qarn/track/track_id.h"

#include "tests/qarn/track/record_file.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <set>
#include <sstream>

using namespace qarn;
using qarn::test::captured_log;
using qarn::test::record_file;
using qarn::test::text_field;

TEST(TrackId, HashIsTheSignedByteVariant)
{
	const struct {
		const char *text;
		uint32_t hash;
	} cases[] = {
		{"", 0x811C9DC5u},
		{"abc", 0x1A47E90Bu},
		// é in UTF-8; the published FNV-1a would give 0x1E9DE8C1.
		{"\xC3\xA9", 0x3CFA68C1u},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(qarn_track_id(c.text).get_hash(), c.hash);
	}
	// The default id is the empty text, hash included.
	EXPECT_TRUE(qarn_track_id().empty());
	EXPECT_EQ(qarn_track_id().get_hash(), 0x811C9DC5u);
	EXPECT_EQ(qarn_track_id(), qarn_track_id(""));
}

TEST(TrackId, TextOfMoreThan128BytesIsRefusedWhole)
{
	captured_log logs;
	const std::string longest(128, 'a');
	EXPECT_EQ(qarn_track_id(longest).view(), longest);
	EXPECT_EQ(count_containing(logs, "qarn_cpy: Unable to copy string"), 0u);

	const qarn_track_id too_long(longest + "b");
	EXPECT_TRUE(too_long.empty());
	EXPECT_EQ(too_long.get_hash(), 0x811C9DC5u);
	EXPECT_EQ(count_containing(logs, "qarn_cpy: Unable to copy string"), 1u);
}

TEST(TrackId, EqualHashesStayTwoTracksOrderedByText)
{
	// Two texts whose hashes collide.
	const qarn_track_id a("track81801");
	const qarn_track_id b("track1269000");
	ASSERT_EQ(a.get_hash(), b.get_hash());
	EXPECT_NE(a, b);
	EXPECT_EQ(a, qarn_track_id("track81801"));
	EXPECT_TRUE(b < a);
	EXPECT_FALSE(a < b);

	// Bytes compare as unsigned: 0x80 sorts after 'z'.
	const std::set<qarn_track_id> ids{a, b, qarn_track_id("\x80"), qarn_track_id("z"),
					  qarn_track_id("track81801")};
	std::vector<std::string> order;
	for (const qarn_track_id &id : ids)
		order.emplace_back(id.view());
	EXPECT_EQ(order, (std::vector<std::string>{"track1269000", "track81801", "z", "\x80"}));
}

TEST(TrackId, ByteFormIsTheWholeBuffer)
{
	record_file file;
	EXPECT_EQ(file.bytes_of(qarn_track_id("t:1")), text_field("t:1", 129));

	// The text ends at the terminator; the hash covers it only, and what
	// stood behind it is written back as zeros.
	const std::string stored = text_field(std::string("abc\0xyz", 7), 129);
	qarn_track_id id;
	ASSERT_FALSE(file.unserialize(id, stored));
	EXPECT_EQ(id.view(), "abc");
	EXPECT_EQ(id.get_hash(), 0x1A47E90Bu);
	EXPECT_EQ(id, qarn_track_id("abc"));
	EXPECT_EQ(file.bytes_of(id), text_field("abc", 129));
}

TEST(TrackId, ShortAndLongTextsCopyMoveAndCompareAlike)
{
	// Ids held in the object and on the heap, on both sides of the limit.
	for (const size_t length : {0, 1, 38, 39, 40, 41, 127, 128}) {
		SCOPED_TRACE(length);
		const std::string text(length, 'k');
		const qarn_track_id id(text);
		EXPECT_EQ(id.view(), text);
		EXPECT_EQ(std::string(id.c_str()), text);
		qarn_track_id copy(id);
		EXPECT_EQ(copy, id);
		qarn_track_id moved(std::move(copy));
		EXPECT_EQ(moved, id);
		EXPECT_TRUE(copy.empty());
		EXPECT_EQ(copy, qarn_track_id());
		qarn_track_id assigned("other");
		assigned = moved;
		EXPECT_EQ(assigned.view(), text);
		assigned = qarn_track_id(std::string(100, 'z'));
		EXPECT_EQ(assigned.view(), std::string(100, 'z'));
		assigned = std::move(moved);
		EXPECT_EQ(assigned, id);
		record_file file;
		EXPECT_EQ(file.bytes_of(id), text_field(text, 129));
	}
	EXPECT_TRUE(qarn_track_id(std::string(40, 'a')) < qarn_track_id(std::string(39, 'a') + "b"));
	EXPECT_NE(qarn_track_id(std::string(41, 'a')), qarn_track_id(std::string(40, 'a')));
}

TEST(TrackId, DamagedRecordsAreRefused)
{
	record_file file;
	captured_log logs;
	qarn_track_id id("kept");

	// 129 bytes without a terminator: nothing past the buffer is read.
	ret_t ret = file.unserialize(id, std::string(129, 'x'));
	EXPECT_EQ(ret_code(ret), FAIL_BAD_DATA);
	EXPECT_EQ(count_containing(logs, "Track id without terminator"), 1u);
	EXPECT_EQ(id, qarn_track_id("kept"));

	ret = file.unserialize(id, std::string(100, '\0'));
	EXPECT_EQ(ret_code(ret), FAIL_END_OF_FILE);
	EXPECT_EQ(id, qarn_track_id("kept"));
}

TEST(TrackId, TextAndJsonForms)
{
	std::ostringstream text;
	text << qarn_track_id("t:7");
	EXPECT_EQ(text.str(), "t:7");
	EXPECT_EQ(nlohmann::json(qarn_track_id("t:7")).dump(), R"({"track_id":"t:7"})");
}
