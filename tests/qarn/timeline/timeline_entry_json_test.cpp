#include "qarn/timeline/timeline_entry.h"

#include "qarn/timeline/timezone_module.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

using namespace qarn;
using enum timeline_flag;

namespace {

// What the system's date command says of the instant in the zone.
std::string date_in_zone(const char *zone, int64_t seconds)
{
	const std::string command =
		std::string("TZ=") + zone + " date -d @" + std::to_string(seconds) + " '+%a %b %e %H:%M:%S %Y'";
	std::string text;
	if (FILE *pipe = ::popen(command.c_str(), "r")) {
		char buffer[128];
		size_t n;
		while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
			text.append(buffer, n);
		::pclose(pipe);
	}
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	return text;
}

// A track database holding the given tracks.
class fake_track_db final : public qarn_track_db_interface {
public:
	fake_track_db() : qarn_track_db_interface(MODULE_TRACK_DB, "track_db") {}

	ret_t get(const qarn_track_id &id, qarn_track **out) override
	{
		const auto found = tracks.find(std::string(id.view()));
		*out = found != tracks.end() ? &found->second : nullptr;
		if (*out == nullptr)
			return QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.c_str());
		return {};
	}
	json_ptr track_to_json(const qarn_track *track, int32_t) override
	{
		json_ptr view = json_make_object();
		json_add_cstr(view.get(), "id", track->id.c_str());
		json_add_int(view.get(), "duration_ms", track->duration_ms);
		return view;
	}

	std::map<std::string, qarn_track> tracks;
};

} // namespace

// Local times of the view against the system's own zone rules, on both sides
// of the summer-time changes.
TEST(TimelineEntryJson, StartInTheZoneAcrossSummerTime)
{
	qarn_timezone tz;
	ASSERT_EQ(tz.set_olson("America/New_York"), nullptr);
	// 2024-03-10 06:59:59 and 07:00:00 UTC (the spring change), mid-summer,
	// 2024-11-03 05:59:59 and 06:00:00 UTC (the autumn change).
	for (const int64_t seconds : {1710053999LL, 1710054000LL, 1720000000LL, 1730613599LL, 1730613600LL}) {
		qarn_timeline_entry entry(radio_entry);
		entry.playback_start = seconds * NS_PER_SEC + 999'999'999;
		json_ptr view = entry.get_json(tz, nullptr);
		EXPECT_EQ(json_get_string(view.get(), "playback_start"), date_in_zone("America/New_York", seconds))
			<< seconds;
	}
}

TEST(TimelineEntryJson, MembersAndTheirForms)
{
	const qarn_timezone utc;
	qarn_timeline_entry entry(radio_entry);
	entry.track_id = qarn_track_id("t1");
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
	EXPECT_NEAR(json_get_double(obj, "playback_time", 0), 60, 5);
	EXPECT_EQ(json_get_string(obj, "channel_type"), "schedule");
	EXPECT_TRUE(json_get_bool(obj, "current_track", false));
	EXPECT_EQ(json_get_string(obj, "flags"), R"([ "Started", "Cached" ])");
	EXPECT_EQ(json_get_string(obj, "item_id"), "");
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
	EXPECT_LE(json_get_string(token, "token").size(), 4u);

	fake_track_db db;
	view = entry.get_json(utc, &db);
	const std::string failure = json_get_string(view.get(), "track");
	EXPECT_EQ(failure.rfind("[0: 'FAIL_NOT_FOUND'", 0), 0u) << failure;
	EXPECT_NE(failure.find("Track uri 't1' was not found in track_db index"), std::string::npos) << failure;
	qarn_track &track = db.tracks["t1"];
	track.id = qarn_track_id("t1");
	track.duration_ms = 180'000;
	view = entry.get_json(utc, &db);
	EXPECT_EQ(json_get_string(view.get(), "track"), R"({ "id": "t1", "duration_ms": 180000 })");
}
