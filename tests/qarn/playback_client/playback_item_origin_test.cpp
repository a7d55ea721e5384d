/*
 * Checks how an origin is read from JSON and written back. Tables of JSON texts go through
 * read_origin, which turns a json exception into its text, so an empty string means the read went
 * through. The first test covers accepted names and a write and read of each alternative; the
 * second covers refused input and a target that must stay as it was.
 */
#include "qarn/playback_client/playback_item_origin.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <string>
#include <vector>

namespace qarn {
namespace {

using json = nlohmann::json;

// What the reader makes of a text: the origin, or the error's text.
std::string read_origin(const json &in, playback_item_origin &out)
{
	try {
		from_json(in, out);
		return {};
	} catch (const json::exception &e) {
		return e.what();
	}
}

TEST(playback_item_origin, reads_the_service_names_and_the_names_it_writes)
{
	struct read_case {
		const char *text;
		playback_item_origin expected;
	};
	// Two service names can lead to one origin: PlaylistOrigin and PlaylistSourceOrigin both give
	// origin_playlist. The playlist's slot and the smart shuffle's id are ignored, while a
	// schedule takes its second id from slot.playlist.id.
	const std::vector<read_case> cases = {
		{R"({"__typename": "ManuallyQueuedOrigin"})", origin_manually_queued{}},
		{R"({"__typename": "PlaylistOrigin", "id": "p", "slot": 5})", origin_playlist{"p"}},
		{R"({"__typename": "PlaylistSourceOrigin", "id": "p"})", origin_playlist{"p"}},
		{R"({"__typename": "ScheduleOrigin", "id": "s", "slot": {"playlist": {"id": "p"}}})",
		 origin_schedule{"s", "p"}},
		{R"({"__typename": "ScheduleSourceOrigin", "id": "s", "slot": {"playlist": {"id": "p"}}})",
		 origin_schedule{"s", "p"}},
		{R"({"__typename": "SmartShuffleOrigin", "id": "ignored"})", origin_smart_shuffle{}},
	};
	for (const read_case &c : cases) {
		playback_item_origin origin = origin_smart_shuffle{};
		ASSERT_EQ(read_origin(json::parse(c.text), origin), "") << c.text;
		EXPECT_EQ(origin, c.expected) << c.text;
	}

	// The written names are not compared; what counts is that the reader takes them and gives an
	// equal origin.
	for (const playback_item_origin &origin : {playback_item_origin(origin_manually_queued{}),
						    playback_item_origin(origin_playlist{"p"}),
						    playback_item_origin(origin_schedule{"s", "p"}),
						    playback_item_origin(origin_smart_shuffle{})}) {
		playback_item_origin back;
		ASSERT_EQ(read_origin(json(origin), back), "") << json(origin).dump();
		EXPECT_EQ(back, origin);
	}
}

TEST(playback_item_origin, refuses_what_breaks_its_form_and_keeps_the_target)
{
	struct refuse_case {
		const char *text;
		const char *error;
	};
	// The library puts its exception id before the message, so the expected text is searched for,
	// not compared whole.
	const std::vector<refuse_case> cases = {
		{R"({"__typename": "playlistOrigin", "id": "p"})", "Unknown origin typename: playlistOrigin"},
		{R"({"id": "p"})", "key '__typename' not found"},
		{R"({"__typename": null})", "type must be string, but is null"},
		{R"({"__typename": "PlaylistOrigin", "id": null})", "type must be string, but is null"},
		{R"({"__typename": "ScheduleOrigin", "id": "s"})", "key 'slot' not found"},
		{R"({"__typename": "ScheduleOrigin", "id": "s", "slot": null})", "cannot use at() with null"},
		{R"({"__typename": "ScheduleOrigin", "id": "s", "slot": {"playlist": {}}})", "key 'id' not found"},
		{R"([1])", "cannot use at() with array"},
	};
	for (const refuse_case &c : cases) {
		// The id "kept" appears in none of the cases, so even a partly done read would show.
		playback_item_origin origin = origin_playlist{"kept"};
		const std::string error = read_origin(json::parse(c.text), origin);
		EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
		EXPECT_EQ(origin, playback_item_origin(origin_playlist{"kept"})) << c.text;
	}
}

} // namespace
} // namespace qarn
