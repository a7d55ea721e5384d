/*
 * Checks how playback messages are read from JSON and written back, and how the query fragments
 * are composed. whole_item is the base fixture: whole_plan wraps it and whole_session wraps the
 * plan, so a bad member deep inside can be tested through an outer message. Table tests hand
 * expect_cases a valid base and single changes; changed applies one to a copy, and read_error
 * gives the exception text or an empty string. Other tests look at the values read and at messages
 * written and read again.
 */
#include "qarn/playback_messages/playback_fragments.h"
#include "qarn/playback_messages/playback_replies.h"
#include "qarn/playback_messages/wire_values.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <string>
#include <vector>

namespace qarn {
namespace {

using json = nlohmann::json;

// reportedError and settings.crossfade are dropped on reading, which messages_round_trip checks at
// its end. The value is shared by the tests, which change copies of it.
const json whole_item = json::parse(R"({
	"id": "item-1", "reportedError": {"any": "thing"},
	"playable": {"__typename": "PlayableTrack", "id": "t1", "durationMs": 1500, "title": "Song",
		     "description": "About", "imageUrl": "https://img.example/t1.jpg"},
	"resource": {"downloadUrl": "https://cdn.example:8443/audio/t1.ogg?sig=x"},
	"nextIndexOptions": [{"index": 2, "validFrom": "2026-01-02T03:04:05.250Z", "validTo": null}],
	"previousIndex": 0,
	"settings": {"volume": 80, "gain": -3.5, "trimStart": "x", "trimEnd": null, "crossfade": true},
	"validFrom": "2026-01-02T03:04:05.000Z", "validTo": "2026-01-02T04:04:05.000Z",
	"origin": {"__typename": "ScheduleOrigin", "id": "sch", "slot": {"playlist": {"id": "pl"}}}
})");

json whole_plan()
{
	// json::array keeps a list of one element an array; plain braces around a single value may be
	// taken as a copy of that value.
	return {{"id", "plan-id"},
		{"currentItemIndex", 0},
		{"nextItemIndexOptions", json::array({{{"index", 1}, {"validFrom", nullptr}, {"validTo", nullptr}}})},
		{"previousItemIndex", nullptr},
		{"version", 7},
		{"items", json::array({whole_item})},
		{"status", {{"id", "s"}, {"paused", true}, {"progressMs", 1500}, {"durationMs", 9}, {"updatedAt", 1}}}};
}

json whole_session()
{
	return {{"id", "session-1"},
		{"playbackPlan", whole_plan()},
		{"settings", {{"id", "x"}, {"playbackOrder", "SHUFFLE"}, {"availablePlaybackOrders", {"LINEAR", "SMART_SHUFFLE"}}}},
		{"playingFrom", {{"__typename", "ScheduleSource"}, {"id", "sch"}}}};
}

// The value read, or the library's text of why it was not.
template <typename T>
std::string read_error(const json &in, T *out = nullptr)
{
	// The value is built in a local first, so out keeps its old content when the read throws. An
	// exception that is not the library's passes on and fails the test.
	try {
		T value = in.get<T>();
		if (out != nullptr)
			*out = std::move(value);
		return {};
	} catch (const json::exception &e) {
		return e.what();
	}
}

// One change of a fixture: the value at pointer replaced, or removed when
// remove is set, and the error text it must give (empty: it reads).
struct fixture_case {
	std::string pointer;
	json value;
	std::string error;
	bool remove = false;
};

// base comes by value, so the caller's fixture stays whole for the next case.
json changed(json base, const fixture_case &c)
{
	const json::json_pointer at(c.pointer);
	// Removal erases by key from the parent, so the pointer has to end in an object member:
	// /origin/slot erases slot from /origin. Assignment creates a member that is not there, so the
	// pointer must be spelled as in the fixture.
	if (c.remove)
		base[at.parent_pointer()].erase(at.back());
	else
		base[at] = c.value;
	return base;
}

// Runs each change on its own against the unchanged base. A failed case does not stop the others,
// and the message names its pointer and value.
template <typename T>
void expect_cases(const json &base, const std::vector<fixture_case> &cases)
{
	for (const fixture_case &c : cases) {
		const std::string error = read_error<T>(changed(base, c));
		// An empty error asks for a read that succeeds. find would accept an empty text in any
		// message, so the two kinds are checked apart.
		if (c.error.empty())
			EXPECT_EQ(error, "") << c.pointer << (c.remove ? " removed" : " = " + c.value.dump());
		else
			EXPECT_NE(error.find(c.error), std::string::npos)
				<< c.pointer << (c.remove ? " removed" : " = " + c.value.dump()) << ": " << error;
	}
}

// Builds the case in which the member at pointer is gone and the reader must name it:
// /playable/imageUrl expects key 'imageUrl' not found.
fixture_case missing(std::string pointer)
{
	// The key is cut out first, because the next line moves pointer away.
	std::string key = pointer.substr(pointer.rfind('/') + 1);
	return {std::move(pointer), nullptr, "key '" + key + "' not found", true};
}

using enum qarn_playback_order;

TEST(playback_messages, whole_item_reads_milliseconds_as_nanoseconds_and_every_member)
{
	playback_item item;
	ASSERT_EQ(read_error(whole_item, &item), "");
	EXPECT_EQ(item.id, "item-1");
	const auto &track = std::get<playable_track>(item.what);
	EXPECT_EQ(track.duration, 1500000000);
	EXPECT_EQ(track.title, "Song");
	ASSERT_TRUE(track.image_url);
	EXPECT_EQ(track.image_url->host, "img.example");
	ASSERT_TRUE(item.resource);
	// The URL is stored in parts: the port as a number, and the query without its question mark.
	EXPECT_EQ(item.resource->port, 8443);
	EXPECT_EQ(item.resource->path, "/audio/t1.ogg");
	EXPECT_EQ(item.resource->query, "sig=x");
	ASSERT_EQ(item.next_index_options.size(), 1U);
	EXPECT_EQ(item.next_index_options[0].index, 2);
	// 03:04:05.250Z as nanoseconds since 1970; the 250 ms are the 250000000 at the end.
	EXPECT_EQ(item.next_index_options[0].valid_from, 1767323045250000000);
	EXPECT_FALSE(item.next_index_options[0].valid_to);
	// Zero is a real index and not the mark of an absent one; an empty optional would not equal
	// it.
	EXPECT_EQ(item.previous_index, 0);
	EXPECT_EQ(item.settings.volume, 80);
	EXPECT_FLOAT_EQ(item.settings.gain, -3.5F);
	// One hour, 3600 s, after the item's validFrom of 03:04:05.
	EXPECT_EQ(item.valid_to, 1767326645000000000);
	EXPECT_EQ(item.origin, playback_item_origin(origin_schedule{"sch", "pl"}));
}

TEST(playback_messages, item_fixtures)
{
	// Required means the key must be there: previousIndex may be null but not missing. URLs are
	// read leniently, so a downloadUrl of 5 still passes. A length has to lie within 0 to 86400000
	// ms: 86400001 and -1 fail, -0.5 passes, and 9300000000000000 ms would not fit a 64-bit count
	// of nanoseconds. 4294967296 is 2 to the power 32, one above the largest unsigned 32-bit
	// value. Other numbers are taken loosely, with true as a volume and 1.9 as an index, but
	// durationMs refuses booleans.
	expect_cases<playback_item>(whole_item, {
		// Each required key.
		missing("/id"), missing("/playable"), missing("/resource"), missing("/nextIndexOptions"),
		missing("/previousIndex"), missing("/settings"), missing("/validFrom"), missing("/validTo"),
		missing("/origin"), missing("/playable/__typename"), missing("/playable/id"),
		missing("/playable/durationMs"), missing("/playable/title"), missing("/playable/description"),
		missing("/playable/imageUrl"), missing("/settings/volume"), missing("/settings/gain"),
		missing("/nextIndexOptions/0/index"), missing("/nextIndexOptions/0/validTo"),
		missing("/origin/slot"),
		// Nulls: absent where the member is optional, a failure where not.
		{"/previousIndex", nullptr, ""}, {"/validFrom", nullptr, ""}, {"/validTo", nullptr, ""},
		{"/origin", nullptr, ""}, {"/resource", nullptr, ""}, {"/playable/title", nullptr, ""},
		{"/playable/imageUrl", nullptr, ""}, {"/resource/downloadUrl", nullptr, ""},
		{"/resource/downloadUrl", 5, ""}, {"/playable/imageUrl", json::object(), ""},
		{"/id", nullptr, "type must be string, but is null"},
		{"/playable", nullptr, "cannot use at() with null"},
		{"/settings", nullptr, "cannot use at() with null"},
		{"/settings/gain", nullptr, "type must be number, but is null"},
		{"/playable/durationMs", nullptr, "type must be number, but is null"},
		{"/origin/slot", nullptr, "cannot use at() with null"},
		// Wrong types and values out of range.
		{"/resource", json::object(), "key 'downloadUrl' not found"},
		{"/playable/__typename", "PlayableVideo", "Unknown playable typename: PlayableVideo"},
		{"/playable/__typename", 3, "type must be string, but is number"},
		{"/playable/durationMs", true, "type must be number, but is boolean"},
		{"/playable/durationMs", "1500", "type must be number, but is string"},
		// A length never starts an entry before the engine's start or at
		// the end of time.
		{"/playable/durationMs", 1e300, "type must be a length of 0 to a day in milliseconds"},
		{"/playable/durationMs", 9300000000000000LL, "type must be a length of 0 to a day in milliseconds"},
		{"/playable/durationMs", -1, "type must be a length of 0 to a day in milliseconds"},
		{"/playable/durationMs", -0.5, ""},
		{"/playable/durationMs", 86400001, "type must be a length of 0 to a day in milliseconds"},
		{"/playable/durationMs", 86400000, ""}, {"/playable/durationMs", 0, ""},
		{"/previousIndex", 4294967296LL, "type must be a 32-bit number"},
		{"/previousIndex", "1", "type must be number, but is string"},
		{"/settings/gain", "loud", "type must be number, but is string"},
		{"/settings/gain", 1e300, "type must be a 32-bit float"},
		{"/settings/volume", true, ""}, {"/settings/gain", false, ""}, {"/previousIndex", 1.9, ""},
		{"/nextIndexOptions", json::object(), "type must be array, but is object"},
		{"/origin/__typename", "playlistOrigin", "Unknown origin typename: playlistOrigin"},
		// A time that does not read fails the item instead of reading as 1970.
		{"/validFrom", "yesterday", "type must be a UTC time text, but is string"},
		{"/nextIndexOptions/0/validFrom", "2026-13-45T99:00:00Z", "a UTC time text"},
		{"/validTo", 0, "type must be string, but is number"},
	});

	json announcement = whole_item;
	// The whole playable is replaced, so this one has no imageUrl: an announcement reads without
	// the key that a track requires.
	announcement["playable"] = {{"__typename", "PlayableAnnouncement"}, {"id", "a1"}, {"durationMs", 10},
				    {"title", nullptr}, {"description", nullptr}};
	playback_item item;
	ASSERT_EQ(read_error(announcement, &item), "");
	EXPECT_EQ(std::get<playable_announcement>(item.what).duration, 10000000);
}

TEST(playback_messages, all_nulls_read_as_absent_and_download_url_null_as_an_empty_record)
{
	json item_json = whole_item;
	for (const char *key : {"previousIndex", "validFrom", "validTo", "origin"})
		item_json[key] = nullptr;
	// The resource is present and only its URL is null, so the read gives a record with empty
	// parts, not an absent resource.
	item_json["resource"] = {{"downloadUrl", nullptr}};
	playback_item item;
	ASSERT_EQ(read_error(item_json, &item), "");
	EXPECT_FALSE(item.previous_index || item.valid_from || item.valid_to || item.origin);
	ASSERT_TRUE(item.resource);
	EXPECT_EQ(item.resource->host, "");
	EXPECT_EQ(item.resource->port, 0);
}

TEST(playback_messages, plan_fixtures)
{
	const json plan = whole_plan();
	// The read goes on into items and status, so a bad /items/0/id fails the whole plan. status
	// may be null, but once it is an object, paused and progressMs are required. paused takes only
	// a JSON boolean, whereas version accepts 3.99. progressMs has the limits of a track's length:
	// 0 reads, -30000 and 1e19 do not.
	expect_cases<playback_plan>(plan, {
		missing("/currentItemIndex"), missing("/nextItemIndexOptions"), missing("/previousItemIndex"),
		missing("/version"), missing("/items"), missing("/status"), missing("/status/paused"),
		missing("/status/progressMs"),
		{"/id", 5, ""}, {"/status/updatedAt", nullptr, ""}, {"/status", nullptr, ""},
		{"/currentItemIndex", nullptr, ""},
		{"/version", nullptr, "type must be number, but is null"},
		{"/version", 3.99, ""},
		{"/items", nullptr, "type must be array, but is null"},
		{"/items/0/id", nullptr, "type must be string, but is null"},
		{"/status/paused", 1, "type must be boolean, but is number"},
		{"/status/paused", "true", "type must be boolean, but is string"},
		{"/status/progressMs", -30000, "type must be a length of 0 to a day in milliseconds"},
		{"/status/progressMs", 1e19, "type must be a length of 0 to a day in milliseconds"},
		{"/status/progressMs", 0, ""},
		{"/items/0/playable/durationMs", -1500, "type must be a length of 0 to a day in milliseconds"},
	});

	playback_plan read;
	ASSERT_EQ(read_error(plan, &read), "");
	EXPECT_EQ(read.version, 7);
	EXPECT_EQ(read.current_item_index, 0);
	ASSERT_TRUE(read.status);
	EXPECT_TRUE(read.status->paused);
	EXPECT_EQ(read.status->progress, 1500000000);
	EXPECT_EQ(read.items.size(), 1U);
}

TEST(playback_messages, lists_longer_than_the_bound_fail_the_read)
{
	json plan = whole_plan();
	plan["nextItemIndexOptions"] = json::array();
	// The loop runs to LIST_MAX inclusive and so adds one element too many, 10001 for the bound of
	// 10000 named in the error. The erase below brings the list to exactly the bound, which reads.
	for (size_t i = 0; i <= wire::LIST_MAX; ++i)
		plan["nextItemIndexOptions"].push_back({{"index", 1}, {"validFrom", nullptr}, {"validTo", nullptr}});
	EXPECT_NE(read_error<playback_plan>(plan).find("an array of at most 10000 elements"), std::string::npos);
	plan["nextItemIndexOptions"].erase(0);
	EXPECT_EQ(read_error<playback_plan>(plan), "");
}

TEST(playback_messages, session_fixtures_and_playback_orders)
{
	const json session = whole_session();
	// A session may have no plan or source, but its settings cannot be null. A plan that is
	// present is read in full, so its null version fails the session. An unknown source typename
	// is an error, unlike an unknown playback order, which the cases below read as LINEAR.
	expect_cases<playback_session>(session, {
		missing("/id"), missing("/playbackPlan"), missing("/settings"), missing("/playingFrom"),
		missing("/settings/playbackOrder"), missing("/settings/availablePlaybackOrders"),
		missing("/playingFrom/__typename"), missing("/playingFrom/id"),
		{"/playbackPlan", nullptr, ""}, {"/playingFrom", nullptr, ""},
		{"/settings", nullptr, "cannot use at() with null"},
		{"/playbackPlan/version", nullptr, "type must be number, but is null"},
		{"/playingFrom/__typename", "RadioSource", "Unknown source typename: RadioSource"},
		{"/settings/availablePlaybackOrders", "LINEAR", "type must be array, but is string"},
	});

	struct order_case {
		json order;
		json available;
		std::optional<qarn_playback_order> expected;
		std::optional<std::vector<qarn_playback_order>> expected_available;
	};
	// Null gives no order, and a null list differs from an empty one. The other values here that
	// are no known name give LINEAR: a number, an object, or a name in the wrong case. The list
	// keeps its length, with repeated entries.
	const std::vector<order_case> orders = {
		{"SMART_SHUFFLE", nullptr, SMART_SHUFFLE, std::nullopt},
		{1, json::array(), LINEAR, std::vector<qarn_playback_order>{}},
		{"shuffle", {"SHUFFLE", "RANDOM", 2}, LINEAR, std::vector{SHUFFLE, LINEAR, LINEAR}},
		{nullptr, {{{"a", 1}}}, std::nullopt, std::vector{LINEAR}},
	};
	for (const order_case &c : orders) {
		json settings = {{"playbackOrder", c.order}, {"availablePlaybackOrders", c.available}};
		session_settings read;
		ASSERT_EQ(read_error(settings, &read), "") << settings.dump();
		EXPECT_EQ(read.playback_order, c.expected) << settings.dump();
		EXPECT_EQ(read.available_playback_orders, c.expected_available) << settings.dump();
	}
	// 7 is cast in as an order without a name; it is written as LINEAR, a text the reader knows.
	EXPECT_EQ(json(static_cast<qarn_playback_order>(7)), "LINEAR");
	EXPECT_EQ(json(SMART_SHUFFLE), "SMART_SHUFFLE");
}

TEST(playback_messages, reply_fixtures)
{
	const json me = {{"id", "client-1"}, {"session", whole_session()}};
	// The client reply may have no session; a session that is there must be whole, so its null
	// settings fail the reply.
	expect_cases<qarn_playback_client_response>(me, {
		missing("/id"), missing("/session"), {"/session", nullptr, ""},
		{"/id", nullptr, "type must be string, but is null"},
		{"/session/settings", nullptr, "cannot use at() with null"},
	});
	EXPECT_NE(read_error<qarn_playback_client_response>(nullptr).find("cannot use at() with null"),
		  std::string::npos);

	const json play_from = {{"status", "OK"}, {"playbackPlan", whole_plan()}, {"transitionTo", whole_item}};
	// The plan cannot be null here, while a session's plan can. transitionTo may be null, but an
	// item given there has to read in full.
	expect_cases<play_from_response>(play_from, {
		missing("/status"), missing("/playbackPlan"), missing("/transitionTo"),
		{"/transitionTo", nullptr, ""},
		{"/status", 200, "type must be string, but is number"},
		{"/playbackPlan", nullptr, "cannot use at() with null"},
		{"/transitionTo/settings", nullptr, "cannot use at() with null"},
	});
	const json status_and_plan = {{"status", "OK"}, {"playbackPlan", whole_plan()}};
	for (const fixture_case &c : std::vector<fixture_case>{missing("/status"), missing("/playbackPlan"),
						       {"/playbackPlan", nullptr, "cannot use at() with null"}}) {
		// find accepts an empty text everywhere, so each case in this loop needs an error; one
		// that should read belongs in expect_cases.
		EXPECT_NE(read_error<clear_queue_response>(changed(status_and_plan, c)).find(c.error), std::string::npos);
		EXPECT_NE(read_error<report_playback_response>(changed(status_and_plan, c)).find(c.error),
			  std::string::npos);
	}
}

TEST(playback_messages, live_event_fixtures)
{
	// The token is taken as plain text at this stage, so not-a-token reads. sessionId is lenient:
	// whether missing, null or 5, the read goes through.
	expect_cases<session_updated_response>(
		{{"sessionId", "s1"}, {"token", "not-a-token"}, {"replyTo", "r"}},
		{
			missing("/token"), missing("/replyTo"),
			{"/sessionId", nullptr, "", true}, {"/sessionId", nullptr, ""}, {"/sessionId", 5, ""},
			{"/token", nullptr, "type must be string, but is null"},
			{"/replyTo", nullptr, "type must be string, but is null"},
		});
	session_updated_response session;
	ASSERT_EQ(read_error(json{{"sessionId", 5}, {"token", ""}, {"replyTo", "r"}}, &session), "");
	EXPECT_FALSE(session.session_id);
	EXPECT_EQ(session.reply_to, "r");

	expect_cases<playback_plan_response>({{"replyTo", "r"}}, {missing("/replyTo")});
	expect_cases<paused_update_response>(
		{{"paused", false}, {"replyTo", "r"}},
		{missing("/paused"), missing("/replyTo"), {"/paused", 1, "type must be boolean, but is number"}});
	expect_cases<volume_update_response>(
		{{"volume", 35}, {"replyTo", "r"}},
		{missing("/volume"), missing("/replyTo"), {"/volume", "35", "type must be number, but is string"}});
	// The extra members skip and crossfade do not disturb the read. Unlike transitionTo in
	// play_from_response, to cannot be null.
	expect_cases<transition_update_response>(
		{{"to", whole_item}, {"replyTo", "r"}, {"skip", "any"}, {"crossfade", {1, 2}}},
		{missing("/to"), missing("/replyTo"), missing("/to/settings"),
		 {"/replyTo", nullptr, "type must be string, but is null"},
		 {"/to", nullptr, "cannot use at() with null"}});
	expect_cases<playback_position_update_response>(
		{{"positionMs", 2500}, {"replyTo", "r"}},
		{missing("/positionMs"), missing("/replyTo"), {"/positionMs", false, "type must be number, but is boolean"}});

	playback_position_update_response position;
	ASSERT_EQ(read_error(json{{"positionMs", 2500}, {"replyTo", "r"}}, &position), "");
	EXPECT_EQ(position.position, 2500000000);
}

// Written, read and written again, a message gives the same text.
template <typename T>
void expect_round_trip(const json &fixture)
{
	T first;
	ASSERT_EQ(read_error(fixture, &first), "") << fixture.dump();
	// The result is not compared with the fixture, since a message drops members it does not know,
	// such as reportedError. The first writing is the measure for the second.
	const json written = first;
	T second;
	ASSERT_EQ(read_error(written, &second), "") << written.dump();
	EXPECT_EQ(json(second), written);
}

TEST(playback_messages, messages_round_trip)
{
	json announcement_item = whole_item;
	announcement_item["playable"] = {{"__typename", "PlayableAnnouncement"}, {"id", "a"}, {"durationMs", 1},
					 {"title", nullptr}, {"description", "d"}};
	json playlist_origin_item = whole_item;
	playlist_origin_item["origin"] = {{"__typename", "PlaylistOrigin"}, {"id", "p"}};
	expect_round_trip<playback_item>(whole_item);
	expect_round_trip<playback_item>(announcement_item);
	expect_round_trip<playback_item>(playlist_origin_item);
	expect_round_trip<playback_plan>(whole_plan());
	expect_round_trip<playback_session>(whole_session());
	expect_round_trip<qarn_playback_client_response>({{"id", "c"}, {"session", nullptr}});
	expect_round_trip<play_from_response>({{"status", "OK"}, {"playbackPlan", whole_plan()}, {"transitionTo", nullptr}});
	expect_round_trip<clear_queue_response>({{"status", "OK"}, {"playbackPlan", whole_plan()}});
	expect_round_trip<report_playback_response>({{"status", "OK"}, {"playbackPlan", whole_plan()}});
	expect_round_trip<playback_plan_response>({{"replyTo", "r"}});
	expect_round_trip<paused_update_response>({{"paused", true}, {"replyTo", "r"}});
	expect_round_trip<volume_update_response>({{"volume", -4}, {"replyTo", "r"}});
	expect_round_trip<transition_update_response>({{"to", whole_item}, {"replyTo", "r"}});
	expect_round_trip<playback_position_update_response>({{"positionMs", 2500}, {"replyTo", "r"}});
	// This message has snake_case keys, unlike playbackPlan in the replies, and its time is a text
	// with milliseconds.
	expect_round_trip<fetched_playback_plan>({{"playback_plan", whole_plan()}, {"fetched_at", "2026-12-18T13:00:00.125Z"}});

	// The announcement keeps its alternative; the item its written values.
	playback_item item;
	ASSERT_EQ(read_error(json(announcement_item.get<playback_item>()), &item), "");
	EXPECT_TRUE(std::holds_alternative<playable_announcement>(item.what));
	// Written values have the form the service sends: lengths in milliseconds, and a time with
	// three fraction digits even when they are zero.
	const json written = whole_item.get<playback_item>();
	EXPECT_EQ(written["playable"]["durationMs"], 1500);
	EXPECT_EQ(written["validFrom"], "2026-01-02T03:04:05.000Z");
	EXPECT_FALSE(written.contains("reportedError"));
	EXPECT_FALSE(written["settings"].contains("crossfade"));
}

TEST(playback_messages, durations_write_as_whole_milliseconds_cut_toward_zero)
{
	// The cut is toward zero, so -1999999 ns gives -1 and not -2, and 999999 ns gives 0. Writing
	// has no range check: a negative progress is written here, though plan_fixtures has -30000
	// refused on reading.
	for (const auto &[ns, ms] : std::vector<std::pair<duration_ns, int64_t>>{
		     {1999999, 1}, {1500000000, 1500}, {999999, 0}, {-1999999, -1}}) {
		EXPECT_EQ(json(playback_position_update_response{ns, "r"})["positionMs"], ms) << ns;
		EXPECT_EQ(json(playback_plan_status{false, ns})["progressMs"], ms) << ns;
	}
}

TEST(playback_messages, sources_write_absent_members_as_null)
{
	EXPECT_EQ(json(qarn_playback_source_input(qarn_playback_source_schedule_input{"sch"})),
		  json::parse(R"({"schedule": {"id": "sch"}})"));
	// Members left empty are written as null, not left out, so the playlist object has the same
	// four keys here as with values.
	EXPECT_EQ(json(qarn_playback_source_input(qarn_playback_source_playlist_input{"pl", {}, {}, {}})),
		  json::parse(R"({"playlist": {"id": "pl", "snapshot": null, "playableId": null, "playableIndex": null}})"));
	EXPECT_EQ(json(qarn_playback_source_input(qarn_playback_source_playlist_input{"pl", "s", "t", 3})),
		  json::parse(R"({"playlist": {"id": "pl", "snapshot": "s", "playableId": "t", "playableIndex": 3}})"));
}

TEST(playback_messages, fragment_documents_are_composed_in_order_with_single_spaces)
{
	const playback_fragment_texts &texts = playback_fragment_texts::get();
	EXPECT_TRUE(texts.item.starts_with("fragment PlaybackItem on PlaybackItem {"));
	// Each larger text starts with the smaller one and a space. The extra 1 in the length takes in
	// that space, and starts_with right after it rules out a second one.
	EXPECT_EQ(texts.plan.substr(0, texts.item.size() + 1), texts.item + " ");
	EXPECT_TRUE(texts.plan.substr(texts.item.size() + 1).starts_with("fragment PlaybackPlan on PlaybackPlan {"));
	EXPECT_EQ(texts.session.substr(0, texts.plan.size() + 1), texts.plan + " ");
	const std::string rest = texts.session.substr(texts.plan.size() + 1);
	const size_t session_at = rest.find(" fragment Session on Session {");
	ASSERT_NE(session_at, std::string::npos);
	EXPECT_TRUE(rest.starts_with("fragment SessionSettings on SessionSettings {"));
	// The plan field uses the variable $replyTo, so an operation that includes this text has to
	// declare it.
	EXPECT_NE(rest.find("playbackPlan(replyTo: $replyTo)"), std::string::npos);
	// Equal addresses show that both calls of get return the same shared object.
	EXPECT_EQ(&texts, &playback_fragment_texts::get());
}

} // namespace
} // namespace qarn
