/*
 * Loads schedule replies into a channel and checks what it then reports, picks, prefetches and
 * stores. A test registers collections in the fixture, builds a reply from slot_json and
 * schedule_data, passes it to load, and then asks the channel about explicit times written as
 * offsets from MONDAY. Results of type ret_t are false on success, hence the many ASSERT_FALSE
 * around load. Picks carry state in two places: the session remembers which collections were asked
 * and what came before, while the slot's play contexts keep their positions from one session to
 * the next. A test that wants collections asked afresh therefore has to start a new session with
 * pass().
 */
#include "qarn/channel_db/channel_schedule.h"

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/channel/playback_request.h"
#include "qarn/log/json_log.h"
#include "qarn/track_db/prefetch_entry.h"
#include "tests/qarn/channel_db/schedule_fixture.h"
#include "tests/support/log_search.h"
#include "util/json.h"

#include <algorithm>
#include <set>

namespace qarn::test {
namespace {

using nlohmann::json;

// Adds nothing to the fixture but a suite name. gtest constructs a new object for each test, so
// members set up in one test are not those of the next.
class ChannelSchedule : public schedule_fixture {};

TEST_F(ChannelSchedule, ChannelStateFollowsWhatWasLoaded)
{
	// Created before the channel so that the record about missing slots, counted below, is
	// captured.
	captured_log logs;
	auto ch = channel();
	EXPECT_EQ(ch->get_channel_state_now(MONDAY), channel_state::slots_not_loaded);
	// A reply without slots keeps what there was: still nothing loaded.
	ASSERT_FALSE(load(*ch, {{"schedule", {{"name", "N"}, {"updatedAt", "2024-01-01T00:00:00Z"}}}}));
	EXPECT_EQ(ch->get_channel_state_now(MONDAY), channel_state::slots_not_loaded);
	EXPECT_EQ(count_containing(logs, "has no slots."), 1u);
	// An empty list of slots is not the same as an absent one: it counts as loaded, so the state
	// moves from slots_not_loaded to no_slots.
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z", {})));
	EXPECT_TRUE(ch->are_slots_loaded());
	EXPECT_EQ(ch->get_channel_state_now(MONDAY), channel_state::no_slots);

	playable("full");
	// Registers the collection without any tracks, so that a window can be open while its
	// collection still has nothing loaded.
	collections->get_or_create("never-loaded");
	// Durations are in milliseconds: 3600000 is one hour. Slot a is open from 08:00 to 09:00 and
	// slot b from 08:30 to 09:30, so they overlap for half an hour.
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
					     {slot_json("a", "FREQ=WEEKLY;BYDAY=MO", "080000", 3600000, {"never-loaded"}),
					      slot_json("b", "FREQ=WEEKLY;BYDAY=MO", "083000", 3600000, {"full"})})));
	struct row {
		time_point_ns t;
		channel_state state;
	};
	// At 08:00 only slot a is open, at 08:30 both are, at 09:15 only b, and at 07:00 and 10:00
	// neither.
	const row rows[] = {
		{MONDAY + 7 * HOUR, channel_state::no_active_slot},
		{MONDAY + 8 * HOUR, channel_state::collection_not_loaded},
		// Inside both windows: the slot with something to play wins.
		{MONDAY + 8 * HOUR + HOUR / 2, channel_state::active_slot},
		{MONDAY + 9 * HOUR + HOUR / 4, channel_state::active_slot},
		{MONDAY + 10 * HOUR, channel_state::no_active_slot},
	};
	// The hour printed on failure is an integer division, so the rows for 08:00 and 08:30 both
	// show 8.
	for (const row &r : rows)
		EXPECT_EQ(ch->get_channel_state_now(r.t), r.state) << (r.t - MONDAY) / HOUR;
	// Two windows are open at 08:30, yet the count is 1: a slot whose collection is not loaded is
	// left out.
	EXPECT_EQ(ch->count_active_slots(MONDAY + 8 * HOUR + HOUR / 2), 1);
}

TEST_F(ChannelSchedule, UpdatesKeepPlayPositionsOfSlotsMatchedById)
{
	playable("x");
	playable("y");
	auto ch = channel();
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
					     {slot_json("keep", "FREQ=DAILY", "000000", 3600000, {"x"}),
					      slot_json("gone", "FREQ=DAILY", "020000", 3600000, {"y"})})));
	// The seed is copied out, and after the reload the context is looked up again through slot_at,
	// so the checks do not depend on the context staying at the same address.
	qarn_play_context *kept = ch->slot_at(0)->get_play_ctx(0);
	kept->position = 7;
	const int32_t seed = kept->rand_seed;

	// Equal time: applied. The matched slot keeps its context, the new slot
	// goes last, the one no longer listed is dropped.
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
					     {slot_json("new", "FREQ=DAILY", "040000", 3600000, {"y"}),
					      slot_json("keep", "FREQ=DAILY", "000000", 3600000, {"x"})},
					     "Renamed")));
	ASSERT_EQ(ch->num_slots(), 2u);
	EXPECT_EQ(ch->slot_at(0)->get_id(), "keep");
	EXPECT_EQ(ch->slot_at(1)->get_id(), "new");
	EXPECT_EQ(ch->slot_at(0)->get_play_ctx(0)->position, 7);
	EXPECT_EQ(ch->slot_at(0)->get_play_ctx(0)->rand_seed, seed);
	EXPECT_EQ(ch->get_name(), "Renamed");

	// One second older: refused whole.
	const ret_t older = load(*ch, schedule_data("2023-12-31T23:59:59Z", {}, "Old"));
	ASSERT_EQ(ret_code(older), FAIL);
	EXPECT_NE(older->get_message().find("Old data loading channel schedule 'sch', 1.0000 seconds older"),
		  std::string::npos);
	// The refused reply had an empty slot list and another name. Had any of it been applied, the
	// name would have changed or both slots would have gone.
	EXPECT_EQ(ch->get_name(), "Renamed");
	EXPECT_EQ(ch->num_slots(), 2u);

	// The same id twice: one slot, loaded from the later element.
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-02T00:00:00Z",
					     {slot_json("dup", "FREQ=DAILY", "000000", 3600000, {"x"}),
					      slot_json("dup", "FREQ=DAILY", "050000", 3600000, {"y"})})));
	ASSERT_EQ(ch->num_slots(), 1u);
	EXPECT_EQ(ch->slot_at(0)->get_rrule().start_hour, 5);
	EXPECT_EQ(ch->slot_at(0)->get_collection_ids(), (std::vector<std::string>{"y"}));
}

// A back end that stopped sending the update time is refused once, then
// followed again; a reply with a time after it is judged as usual.
TEST_F(ChannelSchedule, AReplyWithoutUpdateTimeIsRefusedOnceNotForever)
{
	auto ch = channel();
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z", {}, "Timed")));
	EXPECT_EQ(ret_code(load(*ch, schedule_data("", {}, "Untimed"))), FAIL);
	EXPECT_EQ(ch->get_name(), "Timed");
	EXPECT_FALSE(load(*ch, schedule_data("", {}, "Untimed")));
	EXPECT_EQ(ch->get_name(), "Untimed");
	EXPECT_FALSE(load(*ch, schedule_data("", {}, "Untimed again")));
	// Gives the channel a time to compare with again, so the two replies that follow, one day
	// older than this one, are both refused. Unlike a reply without a time, an old one does not
	// get through by being repeated.
	EXPECT_FALSE(load(*ch, schedule_data("2024-01-03T00:00:00Z", {}, "Timed again")));
	EXPECT_EQ(ret_code(load(*ch, schedule_data("2024-01-02T00:00:00Z", {}))), FAIL);
	EXPECT_EQ(ret_code(load(*ch, schedule_data("2024-01-02T00:00:00Z", {}))), FAIL);
}

// Every field of a schedule reply with a type the back end never sends,
// null, a number or a time out of range, a huge text or nothing: the reply
// is taken or refused, and every record and result stays short.
TEST_F(ChannelSchedule, EveryScheduleFieldMistypedOrOutOfRangeMakesShortRecords)
{
	// One MiB of text, so that a message or log record copying the field whole is caught by its
	// length.
	const std::string big(1 << 20, 'n');
	// The unsigned number is the largest a uint64 holds and does not fit an int64. The times of
	// 2262-04-11 and 1677-09-21 are the last and first that an int64 of nanoseconds since 1970 can
	// hold; 2262-04-12 lies just beyond, and the years 9999, 1000 and 1 lie far outside.
	const json odd_values[] = {nullptr,
				   1e308,
				   -1e308,
				   18446744073709551615u,
				   -1,
				   true,
				   json::array(),
				   json::object(),
				   big,
				   "9999-12-31T23:59:59Z",
				   "2262-04-12T00:00:00Z",
				   "2262-04-11T23:47:16.854775807Z",
				   "1677-09-21T00:12:43.145224192Z",
				   "1000-01-01T00:00:00Z",
				   "0001-01-01T00:00:00Z"};
	const json good_slot = slot_json("s", "FREQ=DAILY", "080000", 60000, {"a"}, "2024-01-01T00:00:00Z");
	// JSON pointers into the reply, where the 0 after slots is an array index. Eleven fields with
	// fifteen values each make 165 rounds.
	const char *fields[] = {"/schedule/updatedAt",
				"/schedule/name",
				"/schedule/display",
				"/schedule/display/image/placeholder",
				"/schedule/slots",
				"/schedule/slots/0",
				"/schedule/slots/0/id",
				"/schedule/slots/0/updatedAt",
				"/schedule/slots/0/collections",
				"/schedule/slots/0/rrule",
				"/schedule/slots/0/start"};
	for (const char *field : fields)
		for (const json &odd : odd_values) {
			// The value is cut to 40 characters so that a failure does not print the MiB of text.
			SCOPED_TRACE(std::string(field) + " " + odd.dump().substr(0, 40));
			// Each pair of field and value gets its own channel, as the update times and slots
			// held from one round would decide how the next is judged.
			auto ch = channel();
			captured_log log;
			std::vector<ret_t> results;
			results.push_back(load(*ch, schedule_data("2024-01-01T00:00:00Z", {good_slot})));
			json data = schedule_data("2024-01-02T00:00:00Z", {good_slot});
			// The non-const operator[] creates levels of the path that are absent, so a nested
			// field can be set even if the reply has no parent object for it.
			data[json::json_pointer(field)] = odd;
			results.push_back(load(*ch, data));
			// A later reply is judged against whatever the odd one left.
			results.push_back(load(*ch, schedule_data("2024-01-03T00:00:00Z", {good_slot})));
			for (const ret_t &r : results)
				EXPECT_LT(ret_to_string(r).size(), 2 * LOG_TEXT_MAX_BYTES) << ret_to_string(r).substr(0, 200);
			for (const captured_log::record &record : log.records())
				EXPECT_LT(record.text.size(), 2 * LOG_TEXT_MAX_BYTES) << record.text.substr(0, 200);
		}
}

TEST_F(ChannelSchedule, BadRepliesAndSlotsAreReportedAndChangeNothingElse)
{
	auto ch = channel();
	EXPECT_EQ(ch->load_json(nullptr, 0)->get_message(), "Missing data in GraphQL response for 'sch'");
	EXPECT_EQ(load(*ch, {{"schedule", nullptr}})->get_message(), "Missing scheduele in GraphQL response for 'sch'");
	EXPECT_FALSE(ch->are_slots_loaded());

	struct row {
		json slot;
		ret_code_t code;
		const char *text;
	};
	// Each row spoils one thing: no rrule, no start, a duration of 999 ms, which is under one
	// second and is reported as no duration, and a rule with an unknown part.
	const row rows[] = {
		{json{{"id", "s"}, {"start", "080000"}, {"duration", 60000}}, FAIL_BAD_DATA, "Bad slot - no rrule"},
		{json{{"id", "s"}, {"rrule", "FREQ=DAILY"}, {"duration", 60000}}, FAIL_BAD_DATA, "Bad slot - no start"},
		{slot_json("s", "FREQ=DAILY", "080000", 999, {}), FAIL_BAD_DATA, "Bad slot - no duration"},
		{slot_json("s", "FREQ=DAILY;BOGUS=1", "080000", 60000, {}), FAIL_BAD_DATA, "Failed to parse rrule"},
	};
	for (const row &r : rows) {
		auto fresh = channel();
		// The bad slot comes first, so loading has to go on past it to reach the good one, and the
		// result must still carry the first slot's failure.
		const ret_t got = load(*fresh, schedule_data("2024-01-01T00:00:00Z", {r.slot, slot_json("ok", "FREQ=DAILY",
													  "080000", 60000, {})}));
		ASSERT_EQ(ret_code(got), r.code) << r.text;
		EXPECT_NE(got->get_message().find(r.text), std::string::npos) << got->get_message();
		// The bad slot stays listed; the good one loads.
		EXPECT_EQ(fresh->num_slots(), 2u);
	}

	// A slot older than the one held keeps its collections.
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
					     {slot_json("s", "FREQ=DAILY", "080000", 60000, {"a"}, "2024-01-01T00:00:00Z")})));
	// Both replies have the same schedule time, which is accepted, so only the slot's own update
	// time, one second older, decides. The 09:00 start and collection b would show up below if the
	// slot had been taken.
	const ret_t old_slot = load(*ch, schedule_data("2024-01-01T00:00:00Z",
						       {slot_json("s", "FREQ=DAILY", "090000", 60000, {"b"},
								  "2023-12-31T23:59:59Z")}));
	ASSERT_EQ(ret_code(old_slot), FAIL);
	EXPECT_NE(old_slot->get_message().find("Old data loading slot 1.0s"), std::string::npos);
	EXPECT_EQ(ch->slot_at(0)->get_collection_ids(), (std::vector<std::string>{"a"}));
	EXPECT_EQ(ch->slot_at(0)->get_rrule().start_hour, 8);
}

TEST_F(ChannelSchedule, NextStartAndEnd)
{
	captured_log logs;
	auto ch = channel();
	playable("c");
	// The window is Monday 10:00 to 12:00, as 2 * 3600000 ms is two hours.
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
					     {slot_json("mon", "FREQ=WEEKLY;BYDAY=MO", "100000", 2 * 3600000, {"c"})})));
	channel_start_end got;
	// Asked at 11:00, inside the window, end belongs to the window now open and start to the next
	// one, a week later. So start may lie after end.
	ASSERT_FALSE(ch->get_next_start_end_time(MONDAY + 11 * HOUR, &got));
	EXPECT_EQ(got.end, MONDAY + 12 * HOUR);
	EXPECT_EQ(got.start, MONDAY + 7 * 24 * HOUR + 10 * HOUR);
	// Asked at 09:00, before the window, both times belong to the same coming window.
	ASSERT_FALSE(ch->get_next_start_end_time(MONDAY + 9 * HOUR, &got));
	EXPECT_EQ(got.start, MONDAY + 10 * HOUR);
	EXPECT_EQ(got.end, MONDAY + 12 * HOUR);

	auto empty = channel("empty");
	collections->get_or_create("unloaded");
	ASSERT_FALSE(load(*empty, schedule_data("2024-01-01T00:00:00Z",
						{slot_json("mon", "FREQ=WEEKLY;BYDAY=MO", "100000", 3600000, {"unloaded"})})));
	// Drops the records made so far, so the single record counted below comes from the next call.
	logs.clear();
	// The slot has a rule, but its collection is not loaded, so its window does not count. The
	// call still succeeds and has to write the zeros itself, since got holds the times of the
	// calls before.
	ASSERT_FALSE(empty->get_next_start_end_time(MONDAY, &got));
	EXPECT_EQ(got.start, 0);
	EXPECT_EQ(got.end, 0);
	EXPECT_EQ(count_containing(logs, " next_start: n/anext_end: n/a"), 1u);
}

TEST_F(ChannelSchedule, CollectionsAreListedOnceAndCountedPerSlot)
{
	playable("shared", 10);
	playable("only", 2);
	auto ch = channel();
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
					     {slot_json("a", "FREQ=WEEKLY;BYDAY=MO", "080000", 3600000, {"shared"}),
					      slot_json("b", "FREQ=WEEKLY;BYDAY=TU", "080000", 3600000, {"shared", "only"})})));
	// Counted per slot, the shared collection adds its tracks twice: 10 for slot a and 10 + 2 for
	// slot b. The total_tracks in the JSON below takes each collection once and gives 12.
	EXPECT_EQ(ch->count_tracks(), 22);
	// Flags of 0 mean no filter. ACTIVE and INACTIVE each narrow the list, so asking for both
	// together leaves nothing instead of everything. At midnight no window is open and both
	// collections are inactive; at 08:00 slot a makes shared active.
	EXPECT_EQ(ch->get_collections(MONDAY, 0).size(), 2u);
	EXPECT_EQ(ch->get_collections(MONDAY + 8 * HOUR, qarn_channel_interface::COLLECTIONS_ACTIVE).size(), 1u);
	EXPECT_TRUE(ch->get_collections(MONDAY, qarn_channel_interface::COLLECTIONS_ACTIVE).empty());
	EXPECT_EQ(ch->get_collections(MONDAY, qarn_channel_interface::COLLECTIONS_INACTIVE).size(), 2u);
	EXPECT_TRUE(ch->get_collections(MONDAY, qarn_channel_interface::COLLECTIONS_ACTIVE |
							qarn_channel_interface::COLLECTIONS_INACTIVE)
			    .empty());
	json_ptr view = ch->get_json();
	// The -1 passed as default cannot be a real count, so a missing member fails the check.
	EXPECT_EQ(json_get_int(view.get(), "num_collections", -1), 2);
	EXPECT_EQ(json_get_int(view.get(), "total_tracks", -1), 12);
	EXPECT_EQ(json_get_int(view.get(), "num_slots", -1), 2);
	EXPECT_STREQ(json_get_cstr(view.get(), "type"), "schedule");
	EXPECT_EQ(json_get_int(ch->get_summary_json().get(), "total_tracks", -1), 12);
	EXPECT_TRUE(ch->has_collection("only"));
	EXPECT_FALSE(ch->has_collection("nope"));

	// The argument is the value has_no_update_tokens then returns: passing true means that there
	// are none.
	ch->set_update_tokens(false);
	EXPECT_FALSE(ch->has_no_update_tokens());
	ch->set_update_tokens(true);
	EXPECT_TRUE(ch->has_no_update_tokens());

	auto fresh = channel("fresh");
	json_ptr empty_view = fresh->get_json();
	// Before anything is loaded the view still has a slots array and strings for both times, so
	// these members keep their types for a reader of the JSON.
	EXPECT_EQ(json_object_array_length(json_get_object(empty_view.get(), "slots")), 0u);
	EXPECT_STREQ(json_get_cstr(empty_view.get(), "time_last_fetched"), "");
	EXPECT_STREQ(json_get_cstr(empty_view.get(), "channel_updated_at"), "");
}

// Ids and titles come from the back end: they must not make markup, and a
// right-to-left override in a title reorders nothing beyond the title.
TEST_F(ChannelSchedule, StatusRowsEscapeBackEndText)
{
	const std::string evil = "x\"><script>alert(1)</script>";
	const std::string reversing = "\u202Eexe.gpj<'";
	// The title is the word Title followed by the id, as the links below show, so one text is
	// checked both inside an href and as visible text.
	playable(evil);
	playable("plain");
	playable(reversing);
	auto ch = channel();
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z", {slot_json("a", "FREQ=WEEKLY;BYDAY=MO", "080000", 3600000,
										{evil, "plain", reversing})})));
	// One nanosecond after slot a opens at 08:00, so its row is the active one.
	const std::string html = ch->get_html(MONDAY + 8 * HOUR + 1);
	EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
	EXPECT_EQ(html.find("x\">"), std::string::npos) << "the id's quote ends no attribute: " << html;
	EXPECT_NE(html.find("<tr class='active'>"), std::string::npos);
	EXPECT_NE(html.find("<a href=\"/collection/plain.html\">Title plain</a>"), std::string::npos) << html;
	// The same characters are escaped in two ways. In the href the override U+202E becomes its
	// UTF-8 bytes %E2%80%AE and the quote %27; in the text the override stays as it is, held in by
	// bdi, and the quote becomes an entity.
	EXPECT_NE(html.find("<li><a href=\"/collection/%E2%80%AEexe.gpj%3C%27.html\"><bdi>Title \u202Eexe.gpj&lt;&#x27;</bdi>"
			    "</a></li>"),
		  std::string::npos)
		<< html;
	// One list item per collection: three items mean that no id or title added one of its own.
	size_t items = 0;
	for (size_t at = html.find("<li>"); at != std::string::npos; at = html.find("<li>", at + 1))
		++items;
	EXPECT_EQ(items, 3u);
	EXPECT_EQ(ch->get_html(MONDAY), "");
}

// A week of a real schedule on a hand-stepped clock: every hour the channel
// hands over the collection of the open window, or, between windows, the
// one of the next window to open, flagged to start after a pause.
TEST_F(ChannelSchedule, AWeekOfSlotsHandsOverTheRightCollection)
{
	playable("mornings");
	playable("afternoons");
	playable("overnight");
	auto ch = channel();
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
					     {slot_json("mon", "FREQ=WEEKLY;BYDAY=MO", "080000", 4 * 3600000, {"mornings"}),
					      slot_json("daily", "FREQ=DAILY", "130000", 5 * 3600000, {"afternoons"}),
					      slot_json("fri-night", "FREQ=WEEKLY;BYDAY=FR", "220000", 10 * 3600000,
							{"overnight"})})));
	// The expected windows are worked out by hand here, independent of the channel's rule
	// handling. Start is included and end is not, so at 12:00 on Monday mornings is already over.
	struct window {
		time_point_ns start;
		time_point_ns end;
		const char *collection;
	};
	std::vector<window> windows;
	for (int day = 0; day < 8; ++day)
		windows.push_back({MONDAY + (day * 24 + 13) * HOUR, MONDAY + (day * 24 + 18) * HOUR, "afternoons"});
	windows.push_back({MONDAY + 8 * HOUR, MONDAY + 12 * HOUR, "mornings"});
	// The second Monday is needed for the last hours of the walk: after Sunday 18:00 the next
	// window to open is this one at 08:00, not afternoons at 13:00.
	windows.push_back({MONDAY + 7 * 24 * HOUR + 8 * HOUR, MONDAY + 7 * 24 * HOUR + 12 * HOUR, "mornings"});
	// Friday is day 4, counted from Monday as 0. Ten hours from 22:00 run past midnight to
	// Saturday 08:00.
	windows.push_back({MONDAY + (4 * 24 + 22) * HOUR, MONDAY + (5 * 24 + 8) * HOUR, "overnight"});
	// Half-hour steps make 336 picks and land exactly on each opening and closing time.
	for (time_point_ns t = MONDAY; t < MONDAY + 7 * 24 * HOUR; t += HOUR / 2) {
		const window *open = nullptr;
		const window *next = nullptr;
		// No two of these windows overlap, so at most one is open and the order of the list does
		// not matter. For the next one, the earliest start after t wins.
		for (const window &w : windows) {
			if (w.start <= t && t < w.end)
				open = &w;
			if (w.start > t && (next == nullptr || w.start < next->start))
				next = &w;
		}
		// A new session for each step, since a collection asked earlier in the same session might
		// not be asked again.
		qarn_scheduling_session session = pass();
		qarn_timeline_entry entry(radio_entry);
		const qarn_track_choice choice = pick_at(*ch, t, session, &entry);
		const std::string at = std::to_string((t - MONDAY) / HOUR) + "h";
		ASSERT_EQ(choice.found, qarn_track_choice::FOUND) << at;
		const std::string expected = (open != nullptr ? open : next)->collection;
		EXPECT_EQ(entry.collection_id, expected) << at;
		// rfind with position 0 tests for a prefix: the track ids are the collection id, -t and a
		// number.
		EXPECT_EQ(std::string(entry.track_id.view()).rfind(expected + "-t", 0), 0u) << at;
		EXPECT_EQ(entry.has_flags(timeline_flag::AfterPause), open == nullptr) << at;
	}
}

TEST_F(ChannelSchedule, MovesOnToTheNextCollectionOfTheSlot)
{
	playable("A");
	playable("B");
	playable("C");
	auto ch = channel();
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
					     {slot_json("s", "FREQ=DAILY", "000000", 86400000, {"A", "B", "C"})})));
	// The slot's hash depends on the channel's id, so it has to be given the id that channel()
	// uses by default.
	const uint32_t slot_hash = ch->slot_at(0)->get_hash("sch");
	// One pass, the previous entry fixed: each pick takes the next collection
	// in turn, as a shuffled collection asked once in a pass is not asked
	// again; then nothing is left.
	struct row {
		int previous;
		std::vector<std::string> order;
	};
	// The previous entry is given as an index into A, B, C. After B (1) the order is C, A, B,
	// wrapping round at the end; after C (2), or with no previous entry (-1, a hash of 0), it
	// starts at A.
	const row rows[] = {{1, {"C", "A", "B"}}, {2, {"A", "B", "C"}}, {-1, {"A", "B", "C"}}};
	for (const row &r : rows) {
		qarn_scheduling_session session = pass();
		session.last_rewind_ctx.collection_hash =
			r.previous >= 0 ? ch->slot_at(0)->get_collection_hash(slot_hash, r.previous) : 0;
		std::vector<std::string> order;
		for (size_t i = 0; i < r.order.size(); ++i) {
			qarn_timeline_entry entry(radio_entry);
			ASSERT_EQ(pick_at(*ch, MONDAY + HOUR, session, &entry).found, qarn_track_choice::FOUND);
			order.emplace_back(entry.collection_id);
			EXPECT_EQ(entry.rewind_ctx.slot_hash, slot_hash);
			// The ids are single letters, so the first character gives the index in the slot: C is
			// 2.
			const int index = entry.collection_id[0] - 'A';
			EXPECT_EQ(entry.rewind_ctx.collection_hash, ch->slot_at(0)->get_collection_hash(slot_hash, index));
		}
		EXPECT_EQ(order, r.order) << r.previous;
		// With all three collections asked, the session has none left. Running out is reported by
		// found alone, without an error in result.
		const qarn_track_choice none = pick_at(*ch, MONDAY + HOUR, session);
		EXPECT_EQ(none.found, qarn_track_choice::NOT_FOUND) << r.previous;
		EXPECT_FALSE(none.result) << r.previous;
	}
}

TEST_F(ChannelSchedule, LinearCollectionsRestartInANewSlot)
{
	playable("lin", 3, play_order_t::linear);
	playable("shuf", 3, play_order_t::shuffled);
	auto ch = channel();
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
					     {slot_json("s", "FREQ=DAILY", "000000", 86400000, {"lin", "shuf"})})));
	// Both contexts start at the last of three tracks, so a restart is plain to see: without it
	// the first pick would not be track 0.
	ch->slot_at(0)->get_play_ctx(0)->position = 2;
	ch->slot_at(0)->get_play_ctx(1)->position = 2;
	const int32_t lin_change = ch->slot_at(0)->get_play_ctx(0)->change_id;
	qarn_scheduling_session session = pass();
	// The previous entry is marked as coming from a slot with a different hash, which makes this
	// pick the first in a new slot.
	session.previous_slot_known = true;
	session.last_rewind_ctx.slot_hash = 12345;
	qarn_timeline_entry entry(radio_entry);
	ASSERT_EQ(pick_at(*ch, MONDAY + HOUR, session, &entry).found, qarn_track_choice::FOUND);
	// Restarted at the top, then moved past the track it gave.
	EXPECT_EQ(entry.track_id.view(), "lin-t0");
	// The entry records where its track stood, position 0, while the context has already moved on
	// to 1. The change id has gone up by one in both.
	EXPECT_EQ(entry.rewind_ctx.position, 0);
	EXPECT_EQ(entry.rewind_ctx.change_id, lin_change + 1);
	EXPECT_EQ(ch->slot_at(0)->get_play_ctx(0)->position, 1);
	EXPECT_EQ(ch->slot_at(0)->get_play_ctx(0)->change_id, lin_change + 1);
	EXPECT_EQ(ch->slot_at(0)->get_play_ctx(1)->position, 2);

	// Within the same slot a linear collection goes on where it stood.
	session = pass();
	// The new session lets lin be asked again. This time the previous hash is the slot's own, so
	// there is no restart, and position 1 gives lin-t1.
	session.previous_slot_known = true;
	session.last_rewind_ctx.slot_hash = ch->slot_at(0)->get_hash("sch");
	ASSERT_EQ(pick_at(*ch, MONDAY + HOUR, session, &entry).found, qarn_track_choice::FOUND);
	EXPECT_EQ(entry.track_id.view(), "lin-t1");
}

TEST_F(ChannelSchedule, FallbackSlotsWhenTheOpenSlotHasNothing)
{
	// Offline only cached tracks play: the open slot's collection has none.
	playable("open-coll");
	playable("open-ok");
	playable("other-coll");
	for (qarn_track *t : tracks_of("other-coll"))
		t->flags |= track_flag::OFFLINE;
	const auto schedule_with = [&](const std::string &open) {
		auto ch = channel("sch-" + open);
		// EXPECT instead of ASSERT, because gtest's fatal assertions need a function returning
		// void and this lambda returns the channel.
		EXPECT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
						     {slot_json("open", "FREQ=WEEKLY;BYDAY=MO", "000000", 3600000, {open}),
						      slot_json("other", "FREQ=WEEKLY;BYDAY=TU", "000000", 3600000,
								{"other-coll"})})));
		return ch;
	};
	// The session records the collections it asked by the hash of their id, so the expected sets
	// are built from these hashes.
	const uint32_t open_hash = collections->get_collection("open-coll")->get_id_hash();
	const uint32_t other_hash = collections->get_collection("other-coll")->get_id_hash();
	// The open slot's collection has nothing to give.
	auto ch = schedule_with("open-coll");
	struct row {
		bool enable;
		int32_t found;
		std::set<uint32_t> asked;
	};
	const row rows[] = {
		{false, qarn_track_choice::NOT_FOUND, {open_hash}},
		{true, qarn_track_choice::FOUND_IN_FALLBACK_SLOT, {open_hash, other_hash}},
	};
	for (const row &r : rows) {
		qarn_scheduling_session session = pass();
		session.offline = true;
		session.enable_fallback_slot = r.enable;
		qarn_timeline_entry entry(radio_entry);
		EXPECT_EQ(pick_at(*ch, MONDAY + HOUR / 2, session, &entry).found, r.found) << r.enable;
		// With fallback off, the other slot's collection is not merely rejected, it is never
		// asked.
		EXPECT_EQ(session.tried_collections, r.asked) << r.enable;
		if (r.found != qarn_track_choice::NOT_FOUND) {
			EXPECT_STREQ(entry.collection_id, "other-coll");
		}
	}
	// Forced: the open slot is still asked first and moves on, its track
	// dropped for the other slot's.
	auto forced_ch = schedule_with("open-ok");
	qarn_scheduling_session forced = pass();
	forced.test_force_fallback_slot = true;
	qarn_timeline_entry entry(radio_entry);
	EXPECT_EQ(pick_at(*forced_ch, MONDAY + HOUR / 2, forced, &entry).found,
		  qarn_track_choice::FOUND_IN_FALLBACK_SLOT);
	EXPECT_STREQ(entry.collection_id, "other-coll");
	// Position 1 shows that the open slot really made its pick before its track was dropped.
	EXPECT_EQ(forced_ch->slot_at(0)->get_play_ctx(0)->position, 1);
	EXPECT_EQ(forced.tried_collections.size(), 2u);
}

TEST_F(ChannelSchedule, NoSlotsOrAStuckClockAreReported)
{
	auto ch = channel();
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z", {})));
	qarn_scheduling_session session;
	const qarn_track_choice none = pick_at(*ch, MONDAY, session);
	// No slots at all is an error in the schedule, with its own code, apart from having slots but
	// none to play.
	EXPECT_EQ(ret_code(none.result), FAIL_BAD_SCHEDULE);
	EXPECT_EQ(none.result->get_message(), "Schedule has no slots.");

	collections->get_or_create("unloaded");
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-02T00:00:00Z",
					     {slot_json("s", "FREQ=DAILY", "000000", 3600000, {"unloaded"})})));
	// At 02:00 the daily window of 00:00 to 01:00 is over, and with its collection not loaded
	// there is no coming window to hand over early either.
	const qarn_track_choice nothing = pick_at(*ch, MONDAY + 2 * HOUR, session);
	EXPECT_EQ(nothing.found, qarn_track_choice::NOT_FOUND);
	EXPECT_TRUE(ret_has_code(nothing.result, FAIL_NO_ACTIVE_SLOT));
}

TEST_F(ChannelSchedule, ImmediatePlayRequestMarksTheNextPickOnly)
{
	captured_log logs;
	playable("c");
	auto ch = channel();
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
					     {slot_json("s", "FREQ=DAILY", "000000", 86400000, {"c"})})));
	// The request names a certain track, which a schedule channel only logs as not supported. The
	// immediate part still takes effect, so the next entry is marked as playing from any track.
	qarn_playback_request request;
	request.immediate = true;
	request.track = qarn_playback_request::track_ref{3, "t"};
	ch->request_playback(request);
	EXPECT_EQ(count_containing(logs, "Playing from a specific track is not supported for schedule channels."), 1u);
	EXPECT_TRUE(ch->is_immediate_pending());
	qarn_scheduling_session session = pass();
	qarn_timeline_entry entry(radio_entry);
	ASSERT_EQ(pick_at(*ch, MONDAY + HOUR, session, &entry).found, qarn_track_choice::FOUND);
	EXPECT_EQ(entry.ondemand, ONDEMAND_PLAY_FROM_ANY);
	EXPECT_TRUE(entry.has_flags(timeline_flag::Immediate));
	// The pick used up the request, so a later one is not marked as immediate.
	EXPECT_FALSE(ch->is_immediate_pending());
	ch->clear_ondemand();
	EXPECT_EQ(ch->slot_at(0)->get_play_ctx(0)->ondemand, ONDEMAND_NONE);
}

TEST_F(ChannelSchedule, PrefetchWalksTheWeekWithinEachCollectionsAirtime)
{
	captured_log logs;
	playable("shared");
	playable("solo");
	playable("third");
	auto ch = channel();
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
					     {slot_json("a", "FREQ=WEEKLY;BYDAY=MO", "080000", 3600000, {"shared", "solo"}),
					      slot_json("b", "FREQ=WEEKLY;BYDAY=TU", "080000", 7200000, {"shared"}),
					      slot_json("c", "FREQ=WEEKLY;BYDAY=WE", "080000", 3600000, {"third"})})));
	// Each call names a track of the collection it reached: the first slot,
	// then the next slot, and inside slot a the collection after the one
	// tried last.
	for (const char *expected : {"shared", "shared", "third", "solo"}) {
		// Nothing is passed in to say where the last call ended; the channel remembers it. The
		// four calls go through a, b and c and back to a, giving shared, shared, third and then
		// solo, the second collection of a.
		qarn_prefetch_entry entry;
		int32_t status = 0;
		ASSERT_FALSE(ch->get_track_to_prefetch("", &entry, &status, PLAY_MODE_AUTO, qarn_now()));
		EXPECT_EQ(std::string(entry.track_id.view()).rfind(std::string(expected) + "-t", 0), 0u)
			<< expected << " " << entry.track_id.view();
		EXPECT_EQ(status, PREFETCH_STATUS_PREPARED);
	}

	// Nothing found anywhere: a full round of four attempts, an empty entry.
	for (const char *id : {"shared", "solo", "third"})
		for (qarn_track *t : tracks_of(id))
			t->time_prefetched = qarn_now();
	// The four calls above logged their attempts too, so they are cleared before counting.
	logs.clear();
	qarn_prefetch_entry none;
	int32_t status = 0;
	// Finding nothing is no failure: a caller has to look at the empty track id and the status.
	ASSERT_FALSE(ch->get_track_to_prefetch("", &none, &status, PLAY_MODE_AUTO, qarn_now()));
	EXPECT_TRUE(none.track_id.view().empty());
	EXPECT_EQ(status, PREFETCH_STATUS_PREFETCHED_RECENTLY);
	// Four matches the pairs of slot and collection: two in a, one in b and one in c, with shared
	// tried once for each slot naming it.
	EXPECT_EQ(count_containing(logs, "get_track_to_prefetch_from_slots trying slot"), 4u);
	EXPECT_EQ(count_containing(logs, "No track found."), 4u);
	EXPECT_EQ(count_containing(logs, "All slots and collections done"), 1u);
}

// Slots as long as a rule holds, all naming one collection: its airtime
// adds up past what nanoseconds hold and is taken as never reached.
TEST_F(ChannelSchedule, AnAirtimeBeyondNanosecondsIsNeverReached)
{
	playable("long");
	auto ch = channel();
	std::vector<json> slots;
	// Each slot lasts 2147483647 seconds, about 2.15e18 ns. Four add up to about 8.6e18, which
	// still fits an int64 with its limit near 9.22e18; the fifth makes about 10.7e18. A sum that
	// wrapped would be negative and leave no airtime for any track. The int64_t keeps the
	// multiplication by 1000 from overflowing an int.
	for (const char *day : {"MO", "TU", "WE", "TH", "FR"})
		slots.push_back(slot_json(std::string("s") + day, std::string("FREQ=WEEKLY;BYDAY=") + day, "080000",
					  int64_t{2147483647} * 1000, {"long"}));
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z", slots)));
	qarn_prefetch_entry entry;
	int32_t status = 0;
	ASSERT_FALSE(ch->get_track_to_prefetch("", &entry, &status, PLAY_MODE_AUTO, qarn_now()));
	EXPECT_EQ(std::string(entry.track_id.view()).rfind("long-t", 0), 0u) << entry.track_id.view();
	EXPECT_EQ(status, PREFETCH_STATUS_PREPARED);
}

TEST_F(ChannelSchedule, RewindFindsTheContextOnlyUntilItIsReinitialised)
{
	playable("c");
	auto ch = channel();
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
					     {slot_json("s", "FREQ=DAILY", "000000", 86400000, {"c"})})));
	qarn_slot *slot = ch->slot_at(0);
	qarn_rewind_context rewind;
	// A rewind context names a collection within a slot by hash, and its change id says which
	// state of the play context it was taken from.
	rewind.collection_hash = slot->get_collection_hash(slot->get_hash("sch"), 0);
	rewind.change_id = slot->get_play_ctx(0)->change_id;
	// Pointers are compared: the channel returns the slot's own context, not a copy, so a caller
	// that changes it changes the slot.
	EXPECT_EQ(ch->get_play_context_for_rewind(rewind), slot->get_play_ctx(0));
	EXPECT_EQ(ch->slot_by_hash(slot->get_hash("sch")), slot);
	ch->reinit_play_contexts();
	// The slot and its collection are still there. Reinitialising the contexts is enough for the
	// same rewind context to find nothing.
	EXPECT_EQ(ch->get_play_context_for_rewind(rewind), nullptr);
}

TEST_F(ChannelSchedule, PersistsSlotsAndPlayPositions)
{
	auto ch = channel();
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
					     {slot_json("a", "FREQ=WEEKLY;BYDAY=MO", "080000", 3600000, {"x", "y"}),
					      slot_json("b", "FREQ=DAILY", "230000", 7200000, {"z"})},
					     "Persisted")));
	// Set on the second collection of the slot, with values a new context would hardly have, so
	// that contexts restored to the wrong place or left at their defaults are noticed.
	ch->slot_at(0)->get_play_ctx(1)->reinit_with(4, ONDEMAND_PLAY_FROM);
	google::protobuf::Any any;
	ASSERT_FALSE(ch->pack_data(&any));

	// Has the same default id as ch, which the comparison of slot hashes below relies on.
	auto back = channel();
	ASSERT_FALSE(back->unpack_data(any));
	EXPECT_TRUE(back->are_slots_loaded());
	EXPECT_EQ(back->get_name(), "Persisted");
	EXPECT_EQ(back->get_channel_updated_at(), ch->get_channel_updated_at());
	EXPECT_EQ(back->get_time_last_fetched(), ch->get_time_last_fetched());
	ASSERT_EQ(back->num_slots(), 2u);
	for (size_t i = 0; i < 2; ++i) {
		EXPECT_EQ(back->slot_at(i)->get_id(), ch->slot_at(i)->get_id());
		EXPECT_EQ(back->slot_at(i)->get_rrule(), ch->slot_at(i)->get_rrule());
		EXPECT_EQ(back->slot_at(i)->get_collection_ids(), ch->slot_at(i)->get_collection_ids());
		EXPECT_EQ(back->slot_at(i)->get_hash("sch"), ch->slot_at(i)->get_hash("sch"));
	}
	const qarn_play_context *ctx = back->slot_at(0)->get_play_ctx(1);
	EXPECT_EQ(ctx->position, 4);
	EXPECT_EQ(ctx->ondemand, ONDEMAND_PLAY_FROM);
	EXPECT_EQ(ctx->rand_seed, ch->slot_at(0)->get_play_ctx(1)->rand_seed);

	// An Any holding another message type is refused before anything is replaced, so the two slots
	// stay.
	google::protobuf::Any foreign;
	ASSERT_FALSE(qarn_pack_from(foreign, collection_channel_data()));
	EXPECT_EQ(back->unpack_data(foreign)->get_message(), "failed to unpack data");
	EXPECT_EQ(back->num_slots(), 2u);

	// A slot whose stored start no clock shows is left out; the others stay.
	schedule_channel_data data;
	// UnpackTo is protobuf's own and returns true on success, the opposite of the ret_t calls
	// around it.
	ASSERT_TRUE(any.UnpackTo(&data));
	data.mutable_slots(0)->mutable_rrule()->set_start_hour(25);
	ASSERT_FALSE(qarn_pack_from(any, data));
	auto damaged = channel();
	ASSERT_FALSE(damaged->unpack_data(any));
	// Unpacking succeeds in spite of the dropped slot, and b moves up to index 0.
	ASSERT_EQ(damaged->num_slots(), 1u);
	EXPECT_EQ(damaged->slot_at(0)->get_id(), "b");
}

} // namespace
} // namespace qarn::test

namespace qarn::test {
namespace {

// Through the session file: the store brings the schedule back with its
// slots and play positions and registers its fetch again; once unused past
// the purge time it goes, with its task, and its collections are let go.
TEST_F(ChannelSchedule, StoredScheduleSurvivesARestartUntilPurged)
{
	// Created through the store and not with channel(), so that the store owns it and it takes
	// part in the restart. The store returns a more general type, and the cast gives null if the
	// channel is of another kind.
	auto ch = std::dynamic_pointer_cast<qarn_channel_schedule>(
		store->get_or_create("sch-keep", qarn_channel_type::SCHEDULE));
	ASSERT_TRUE(ch);
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
					     {slot_json("a", "FREQ=WEEKLY;BYDAY=MO", "080000", 3600000, {"kept-coll"})},
					     "Kept")));
	ch->slot_at(0)->get_play_ctx(0)->position = 11;
	const time_point_ns accessed = ch->get_last_accessed();

	restart();
	// Fetched again because ch still points to the object from before the restart and would show
	// the old values whatever was stored.
	auto back = std::dynamic_pointer_cast<qarn_channel_schedule>(store->get_channel("sch-keep"));
	ASSERT_TRUE(back);
	EXPECT_EQ(back->get_name(), "Kept");
	ASSERT_EQ(back->num_slots(), 1u);
	EXPECT_EQ(back->slot_at(0)->get_play_ctx(0)->position, 11);
	EXPECT_EQ(back->get_last_accessed(), accessed);
	EXPECT_TRUE(tm->get_task(back->get_fetch_task_name()));

	const int64_t purge_secs = 3600;
	app->get_config().set_int(config_level::RUNTIME, purge_secs, "channel_db_purge_timeout_secs", nullptr);
	// The limit itself is not past it: exactly 3600 seconds after the last access the channel
	// stays, and one nanosecond later it goes.
	store->garbage_collect(accessed + purge_secs * NS_PER_SEC);
	EXPECT_TRUE(store->has_channel("sch-keep"));
	store->garbage_collect(accessed + purge_secs * NS_PER_SEC + 1);
	EXPECT_FALSE(store->has_channel("sch-keep"));
	// The channel is gone from the store, but back still owns the object, so its task name can be
	// read.
	EXPECT_FALSE(tm->get_task(back->get_fetch_task_name()));
	EXPECT_TRUE(collections->is_marked_delete("kept-coll"));
}

// A zone's schedule fills as its collections load one by one, last first;
// each one loaded asks the slot's state, as the zone does at every such event,
// and sets off a scheduler run of a few entries; then entries are picked from
// the full slot. The registry look-ups per collection loaded and per entry
// stay within 1.5 times from a small zone to a large one, where a walk of the
// slot at each event or entry grows with its size.
TEST_F(ChannelSchedule, EachCollectionLoadedAndEachEntryCostNoMoreInALargeZone)
{
	struct costs {
		// Averages of registry look-ups, not times, so the result does not depend on the speed of
		// the machine.
		double per_collection_loaded = 0;
		double per_entry = 0;
	};
	constexpr int RUN_ENTRIES = 2;
	constexpr int ENTRIES = 10;
	// Runs one zone of n collections and returns its costs. As it returns a value, it uses EXPECT
	// and leaves early where going on would use a null pointer.
	const auto measure = [&](int n) {
		costs out;
		qarn_rewind_context last_rewind;
		std::vector<std::string> ids;
		// The ids contain n, so the large zone shares no collections with the small one and starts
		// with none loaded.
		for (int i = 0; i < n; ++i)
			ids.push_back("z" + std::to_string(n) + "-c" + std::to_string(i));
		auto ch = channel("zone-" + std::to_string(n));
		EXPECT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
						     {slot_json("day", "FREQ=DAILY", "000000", 86400000, ids)})));
		qarn_slot *slot = ch->slot_at(0);
		EXPECT_NE(slot, nullptr);
		if (slot == nullptr)
			return out;
		// The state is asked once before the counter is read, so the cost of this first look at a
		// slot with nothing loaded is not part of the averages.
		EXPECT_NE(ch->get_channel_state_now(MONDAY + HOUR), channel_state::active_slot);
		const uint64_t before = slot->get_collection_lookups();
		// Loading from the back is the hard case for a search from the front: it would pass i
		// collections still not loaded each time, about 1500 on average for 3000.
		for (int i = n - 1; i >= 0; --i) {
			auto c = collections->get_collection(ids[i]);
			EXPECT_TRUE(c) << ids[i];
			if (!c)
				return out;
			const std::string t = ids[i] + "-t0";
			if (find_entry(*tracks->files, t) == nullptr)
				tracks->add(t, "etag", 0);
			EXPECT_FALSE(c->load_json({{"id", ids[i]}, {"name", "Title"}, {"snapshot", "snap-1"}}));
			EXPECT_FALSE(c->set_tracks({{{qarn_track_id(t), false}, 180 * NS_PER_SEC}}, false, clock.wall));
			EXPECT_EQ(ch->get_channel_state_now(MONDAY + HOUR), channel_state::active_slot) << i;
			// The scheduler's run it sets off, going on from the last entry.
			qarn_scheduling_session run = pass();
			// A new session knows no previous entry, so the last one is handed over from run to
			// run.
			run.last_rewind_ctx = last_rewind;
			// After the first load only one collection can give a track, and it is not asked twice
			// in one session, so a second pick would find nothing.
			for (int k = 0; k < std::min(RUN_ENTRIES, n - i); ++k) {
				qarn_timeline_entry entry(radio_entry);
				EXPECT_EQ(pick_at(*ch, MONDAY + HOUR, run, &entry).found, qarn_track_choice::FOUND);
				last_rewind = entry.rewind_ctx;
			}
		}
		// Splits the count: look-ups up to here belong to the loading and the runs it set off,
		// later ones to the ten entries below.
		const uint64_t loaded = slot->get_collection_lookups();
		out.per_collection_loaded = static_cast<double>(loaded - before) / n;
		// Each entry moves on to the next collection of the slot.
		qarn_scheduling_session session = pass();
		// This session is given no previous entry, so the picks start at the first collection and
		// take the ids in order.
		for (int k = 0; k < ENTRIES; ++k) {
			qarn_timeline_entry entry(radio_entry);
			EXPECT_EQ(pick_at(*ch, MONDAY + HOUR, session, &entry).found, qarn_track_choice::FOUND);
			EXPECT_EQ(entry.collection_id, ids[k]);
		}
		out.per_entry = static_cast<double>(slot->get_collection_lookups() - loaded) / ENTRIES;
		return out;
	};
	// Ten times the collections: a walk of the slot at each event would raise the average about
	// tenfold, far over the allowed 1.5. The fixed limits are needed as well, since the ratio
	// alone would also hold if both zones were equally costly.
	const costs small = measure(300);
	const costs large = measure(3000);
	EXPECT_LE(large.per_collection_loaded, 1.5 * small.per_collection_loaded)
		<< small.per_collection_loaded << " and " << large.per_collection_loaded << " look-ups per collection";
	// A walk of the slot would be thousands.
	EXPECT_LE(large.per_collection_loaded, 100.0);
	EXPECT_LE(large.per_entry, 1.5 * small.per_entry)
		<< small.per_entry << " and " << large.per_entry << " look-ups per entry";
	// The open slot's state, the previous entry's collection, the one taken.
	EXPECT_LE(large.per_entry, 10.0);
}

} // namespace
} // namespace qarn::test
