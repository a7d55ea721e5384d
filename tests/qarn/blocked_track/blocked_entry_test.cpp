#include "qarn/blocked_track/blocked_entry.h"

#include "util/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarn {
namespace {

TEST(BlockedEntry, JsonFormCarriesNoMarksAndReadsBackConfirmed)
{
	const blocked_entry entry{qarn_track_id("t1"), ENTRY_BLOCKED | ENTRY_PENDING_REPORT | ENTRY_REPORT_IN_FLIGHT,
				  {"loud", "", "a, b"}, "ch-1"};
	const json_ptr json = to_json(entry);
	EXPECT_EQ(json_to_string(json), R"({ "track_id": "t1", "blocked": true, "reasons": [ "loud", "", "a, b" ], )"
					 R"("play_from": { "id": "ch-1" } })");

	blocked_entry read;
	ASSERT_FALSE(from_json(read, json.get()));
	EXPECT_EQ(read.track_id, entry.track_id);
	EXPECT_EQ(read.flags, uint64_t{ENTRY_BLOCKED});
	EXPECT_EQ(read.reasons, entry.reasons);
	EXPECT_EQ(read.play_from, "ch-1");
}

TEST(BlockedEntry, ReadsWhatThePushChannelAndTheBackEndSend)
{
	struct row {
		const char *json;
		uint64_t flags;
		std::vector<std::string> reasons;
		const char *play_from;
	};
	const row rows[] = {
		// "blocked" as JSON true or the text "true"; anything else unblocks.
		{R"({"track_id": "t", "blocked": true})", ENTRY_BLOCKED, {}, ""},
		{R"({"track_id": "t", "blocked": "true"})", ENTRY_BLOCKED, {}, ""},
		{R"({"track_id": "t", "blocked": 1})", 0, {}, ""},
		{R"({"track_id": "t"})", 0, {}, ""},
		{R"({"track_id": "t", "blocked": false, "reasons": ["x"], "play_from": {"id": "p"}})", 0, {"x"}, "p"},
		// Elements of other types read as their JSON text, null as empty.
		{R"({"track_id": "t", "blocked": true, "reasons": [3, null, "y"]})", ENTRY_BLOCKED, {"3", "", "y"}, ""},
		{R"({"track_id": "t", "blocked": true, "reasons": "not a list", "play_from": "p"})", ENTRY_BLOCKED, {}, ""},
		{R"({"track_id": "t", "blocked": true, "play_from": {"name": "p"}})", ENTRY_BLOCKED, {}, ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.json);
		blocked_entry entry;
		ASSERT_FALSE(from_json(entry, json_parse_string(r.json).get()));
		EXPECT_EQ(entry.track_id.view(), "t");
		EXPECT_EQ(entry.flags, r.flags);
		EXPECT_EQ(entry.reasons, r.reasons);
		EXPECT_EQ(entry.play_from, r.play_from);
	}
}

TEST(BlockedEntry, AnObjectWithoutAUsableTrackIdLeavesTheEntryAlone)
{
	const std::string too_long(qarn_track_id::ID_SIZE, 'x');
	const std::string cases[] = {
		R"({"blocked": true})",
		R"({"track_id": "", "blocked": true})",
		R"({"track_id": null, "blocked": true})",
		R"({"track_id": ")" + too_long + R"(", "blocked": true})",
		R"([{"track_id": "t"}])",
		"7",
	};
	for (const std::string &text : cases) {
		SCOPED_TRACE(text);
		blocked_entry entry{qarn_track_id("kept"), ENTRY_PENDING_REPORT, {"r"}, "p"};
		const ret_t r = from_json(entry, json_parse_string(text).get());
		ASSERT_EQ(ret_code(r), FAIL_BAD_DATA);
		EXPECT_EQ(r->get_message(), "No track_id found");
		EXPECT_EQ(entry.track_id.view(), "kept");
		EXPECT_EQ(entry.flags, uint64_t{ENTRY_PENDING_REPORT});
		EXPECT_EQ(entry.reasons, std::vector<std::string>{"r"});
	}
	blocked_entry entry;
	EXPECT_EQ(ret_code(from_json(entry, nullptr)), FAIL_BAD_DATA);
	// The longest id that fits is taken.
	const std::string longest(qarn_track_id::ID_SIZE - 1, 'y');
	ASSERT_FALSE(from_json(entry, json_parse_string(R"({"track_id": ")" + longest + R"("})").get()));
	EXPECT_EQ(entry.track_id.view(), longest);
}

TEST(BlockedEntry, ReasonsOfACommandSplitAtEveryComma)
{
	const std::pair<const char *, std::vector<std::string>> rows[] = {
		{"", {}},
		{"loud", {"loud"}},
		{"loud,sad", {"loud", "sad"}},
		{"loud,,sad", {"loud", "", "sad"}},
		{" loud , sad ", {" loud ", " sad "}},
		{",", {"", ""}},
		{"a,", {"a", ""}},
	};
	for (const auto &[text, reasons] : rows)
		EXPECT_EQ(split_reasons(text), reasons) << text;
}

TEST(BlockedEntry, TextFormOfLogRecords)
{
	EXPECT_EQ(to_string(blocked_entry{qarn_track_id("t1"), ENTRY_BLOCKED, {"a", "b"}, "ch"}),
		  "Blocked entry, track_id: 't1', reasons: [a, b], blocked: '1', play_from_id: 'ch'");
	EXPECT_EQ(to_string(blocked_entry{qarn_track_id("t2"), ENTRY_PENDING_REPORT, {}, ""}),
		  "Blocked entry, track_id: 't2', reasons: [], blocked: '0', play_from_id: ''");
}

} // namespace
} // namespace qarn
