/*
 * Tests the JSON view that get_json makes of a timeline entry. One test compares the local start
 * time with the text of the system's date command, so that the zone rules come from a second
 * source; the other goes through the members and the form each takes. The view draws on the entry,
 * the zone and an optional track database, without which the track member is left out.
 */
#include "qarn/timeline/timeline_entry.h"

#include "qarn/timeline/timezone_module.h"
#include "tests/qarn/timeline/timeline_fixture.h"
#include "tests/support/command_output.h"
#include "util/json.h"
#include "util/thread_role.h"

#include <gtest/gtest.h>

#include <string>

using namespace qarn;
using enum timeline_flag;

namespace {

// What the system's date command says of the instant in the zone.
std::string date_in_zone(const char *zone, int64_t seconds)
{
	// TZ is set for this one command, so the test process keeps its own zone. The format has to
	// match the view's text character for character, as the two are compared as strings.
	std::string text = test::command_output(std::string("TZ=") + zone + " date -d @" + std::to_string(seconds) +
						" '+%a %b %e %H:%M:%S %Y'");
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	return text;
}

} // namespace

// Local times of the view against the system's own zone rules, on both sides
// of the summer-time changes.
TEST(TimelineEntryJson, StartInTheZoneAcrossSummerTime)
{
	// The zone module belongs to the application thread, which the test is.
	const thread_role_scope app_thread{thread_role::APPLICATION};
	qarn_timezone tz;
	ASSERT_EQ(tz.set_olson("America/New_York"), nullptr);
	// 2024-03-10 06:59:59 and 07:00:00 UTC (the spring change), mid-summer,
	// 2024-11-03 05:59:59 and 06:00:00 UTC (the autumn change).
	for (const int64_t seconds : {1710053999LL, 1710054000LL, 1720000000LL, 1730613599LL, 1730613600LL}) {
		qarn_timeline_entry entry(radio_entry);
		// The last nanosecond of the second: the view must cut the fraction off, as rounding up
		// would show the next second and, at 1710053999, the other side of the change.
		entry.playback_start = seconds * NS_PER_SEC + 999'999'999;
		json_ptr view = entry.get_json(tz, nullptr);
		EXPECT_EQ(json_get_string(view.get(), "playback_start"), date_in_zone("America/New_York", seconds))
			<< seconds;
	}
}

TEST(TimelineEntryJson, MembersAndTheirForms)
{
	// The zone module belongs to the application thread, which the test is.
	const thread_role_scope app_thread{thread_role::APPLICATION};
	const qarn_timezone utc;
	qarn_timeline_entry entry(radio_entry);
	entry.track_id = qarn_track_id("t1");
	// All 32 bits set: the view writes the hash as a signed number, hence the -1 below.
	entry.timeline_hash = 0xffffffff;
	entry.played_time = 90 * NS_PER_SEC;
	entry.duration = 180 * NS_PER_SEC;
	entry.channel_type = qarn_channel_type::SCHEDULE;
	entry.flags = Started | Cached;
	entry.config_data = radio_data("s-1");
	entry.origin = origin_schedule{"sch", "pl"};
	entry.playback_start = qarn_now() + 60 * NS_PER_SEC;

	json_ptr view = entry.get_json(utc, nullptr);
	json_object *obj = view.get();
	EXPECT_EQ(json_get_int(obj, "timeline_hash", 0), -1);
	EXPECT_EQ(json_get_string(obj, "played_time"), "90.0000 seconds");
	EXPECT_DOUBLE_EQ(json_get_double(obj, "duration", 0), 180);
	// Seconds left until the start. Time passes between the test's reading of the clock and the
	// view, so the 60 is met within 5 only.
	EXPECT_NEAR(json_get_double(obj, "playback_time", 0), 60, 5);
	EXPECT_EQ(json_get_string(obj, "channel_type"), "schedule");
	EXPECT_TRUE(json_get_bool(obj, "current_track", false));
	EXPECT_EQ(json_get_string(obj, "flags"), R"([ "Started", "Cached" ])");
	EXPECT_EQ(json_get_string(obj, "item_id"), "");
	// The key is there with a null value, which is not the same as a missing key: the lookup
	// succeeds while the object is null.
	EXPECT_TRUE(json_object_object_get_ex(obj, "audio_url", nullptr));
	EXPECT_EQ(json_get_object(obj, "audio_url"), nullptr);
	EXPECT_EQ(json_get_string(obj, "start_offset"), "0.0000 seconds");
	EXPECT_EQ(json_get_string(obj, "config_dependent_data"), R"({ "scrobble_id": "s-1" })");
	EXPECT_EQ(json_get_string(obj, "origin"),
		  R"({ "__typename": "ScheduleSourceOrigin", "id": "sch", "slot": { "playlist": { "id": "pl" } } })");
	EXPECT_FALSE(json_object_object_get_ex(obj, "track", nullptr));

	entry.flags = Started | Stopped;
	entry.config_data = vesk_data("aaaa1111.bbbb.cccc");
	view = entry.get_json(utc, nullptr);
	EXPECT_FALSE(json_get_bool(view.get(), "current_track", true));
	json_object *token = json_get_object(json_get_object(view.get(), "config_dependent_data"), "playback_token");
	ASSERT_NE(token, nullptr);
	EXPECT_LE(json_get_string(token, "token").size(), 7u) << "at most four characters and \"...\"";

	// With an empty database the member holds the failure's text; once the track is added, the
	// same call gives an object.
	test::fake_track_db db;
	view = entry.get_json(utc, &db);
	const std::string failure = json_get_string(view.get(), "track");
	EXPECT_EQ(failure.rfind("[0: 'FAIL_NOT_FOUND'", 0), 0u) << failure;
	EXPECT_NE(failure.find("Track uri 't1' was not found in track_db index"), std::string::npos) << failure;
	db.add("t1");
	view = entry.get_json(utc, &db);
	EXPECT_EQ(json_get_string(view.get(), "track"), R"({ "id": "t1" })");
}
