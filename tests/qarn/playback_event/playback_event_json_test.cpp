// The JSON of playback events as the remote playback report sends them.

#include "qarn/playback_event/playback_event.h"
#include "qarn/playback_event/playback_event_container.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

using namespace qarn;

namespace {

// 2024-03-05T14:07:09.250Z.
constexpr time_point_ns AT = 1709647629250LL * NS_PER_MS;

} // namespace

TEST(playback_event_json, EachKindNamesItselfWithCamelCaseFields)
{
	struct json_case {
		std::unique_ptr<qarn_playback_event> event;
		const char *json;
	};
	// unique_ptr makes a case move-only, and an initializer list would have to copy it, so the
	// cases are pushed one by one.
	std::vector<json_case> cases;
	cases.push_back({std::make_unique<qarn_playback_event_order>(1, AT, std::nullopt),
			 R"({"order":{"order":1,"replyTo":null,"time":"2024-03-05T14:07:09.250Z"}})"});
	cases.push_back({std::make_unique<qarn_playback_event_volume>(40, AT, "r1"),
			 R"({"volume":{"replyTo":"r1","time":"2024-03-05T14:07:09.250Z","volumePercent":40}})"});
	// An empty reply text is written as an empty string, not as null, and 999'999 ns is below one
	// millisecond, so positionMs is 0.
	cases.push_back({std::make_unique<qarn_playback_event_start>(AT, 999'999, std::string()),
			 R"({"start":{"positionMs":0,"replyTo":"","time":"2024-03-05T14:07:09.250Z"}})"});
	cases.push_back({std::make_unique<qarn_playback_event_pause>(AT, true, 1'000'000, std::nullopt),
			 R"({"pause":{"paused":true,"positionMs":1,"replyTo":null,"time":"2024-03-05T14:07:09.250Z"}})"});
	// The position is cut toward zero: -1'500'000 ns gives -1, not -2. Reason 5 is written by
	// name.
	cases.push_back({std::make_unique<qarn_playback_event_stop>(AT, -1'500'000, 5, std::nullopt),
			 R"({"stop":{"positionMs":-1,"reason":"SkippedByUser","replyTo":null,"time":"2024-03-05T14:07:09.250Z"}})"});
	cases.push_back({std::make_unique<qarn_playback_event_position>(AT, 2'000'000'000, 4'500'000'000, std::nullopt),
			 R"({"position":{"fromPositionMs":2000,"replyTo":null,"time":"2024-03-05T14:07:09.250Z","toPositionMs":4500}})"});
	// The texts are compared whole, and nlohmann::json sorts object keys, so the expected keys
	// stand in alphabetical order.
	for (const json_case &c : cases)
		EXPECT_EQ(c.event->to_json().dump(), c.json);
}

TEST(playback_event_json, StopReasonOutsideTheTableIsUnknown)
{
	struct reason_case {
		int32_t reason;
		const char *name;
	};
	// Numbers 0 to 6 each have their name; 9 and the negative ones fall back to Unknown, the name
	// 6 has too.
	for (const reason_case c : {reason_case{0, "AppShutdown"}, {1, "ErrorDownload"}, {2, "ErrorPlayback"}, {3, "OK"},
				    {4, "SkippedByApp"}, {5, "SkippedByUser"}, {6, "Unknown"}, {9, "Unknown"},
				    {-1, "Unknown"}, {INT32_MIN, "Unknown"}}) {
		SCOPED_TRACE(c.reason);
		const qarn_playback_event_stop stop(AT, 0, c.reason, std::nullopt);
		EXPECT_EQ(stop.to_json()["stop"]["reason"], c.name);
	}
}

TEST(playback_event_json, ContainerListsItsEventsOldestFirst)
{
	qarn_playback_event_container events;
	// An empty container is an empty array; a json value never filled would dump as null.
	EXPECT_EQ(events.to_json().dump(), "[]");
	// Both events carry the same time, so their order in the list follows the adds.
	events.add(std::make_unique<qarn_playback_event_start>(AT, 0, std::nullopt));
	events.add(std::make_unique<qarn_playback_event_stop>(AT, 3000 * NS_PER_MS, 3, std::nullopt));
	const nlohmann::json list = events.to_json();
	ASSERT_EQ(list.size(), 2u);
	EXPECT_TRUE(list[0].contains("start"));
	EXPECT_EQ(list[1]["stop"]["positionMs"], 3000);
	EXPECT_EQ(list[1]["stop"]["reason"], "OK");
}
