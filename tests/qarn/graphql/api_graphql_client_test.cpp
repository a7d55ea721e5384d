/*
 * Runs the catalogue queries against a loopback GraphQL server and checks both ends: the variables
 * the server received, and the data or error that reached the caller. Each helper hands one query
 * to run_operation, which supplies the root promise and the two callbacks and returns an outcome
 * with their counts and arguments. last_seen() is about the latest request, so expect_accepted()
 * belongs directly after the operation it checks. fault() selects a bad or unusual reply and is
 * called before the query it is meant for. The last two tests send nothing and look at the
 * document texts and the request's endpoint.
 */
#include "qarn/graphql/api_graphql_client.h"

#include "qarn/graphql/catalogue_documents.h"
#include "qarn/graphql/request_tesselmark_api.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/service_hosts.h"
#include "tests/qarn/graphql/graphql_context_of.h"
#include "tests/qarn/graphql/graphql_server_fixture.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

using json = nlohmann::json;

class ApiGraphqlClientTest : public test::graphql_server_test {
protected:
	void SetUp() override
	{
		// Comes first because the context below is read from the application that must exist by
		// then.
		graphql_server_test::SetUp();
		client = std::make_unique<qarn_api_graphql_client>(test::graphql_context_of(*app));
	}

	// The music library as the caller gets it; on_error's failure otherwise.
	std::shared_ptr<test::graphql_outcome> music_library(const std::string &account, int32_t playlists_first,
							     const std::string &playlists_after, int32_t schedules_first,
							     const std::string &schedules_after, qarn_music_library &out)
	{
		// This query delivers a typed library and not JSON, so its callback stores the library in
		// out and then calls the outcome's on_data with null, just to have the call counted. When
		// the query fails, out keeps what it held before.
		return run_operation([&](qarn_promise *root, graphql_on_data on_data, graphql_on_error on_error) {
			client->query_music_library(
				root, account, playlists_first, playlists_after, schedules_first, schedules_after, "SE",
				[&out, on_data](qarn_promise *step, qarn_music_library library) {
					out = std::move(library);
					return on_data(step, nullptr);
				},
				std::move(on_error), "library:" + account, QARN_FFL);
		});
	}

	std::shared_ptr<test::graphql_outcome> collection(const std::string &id, int32_t first, const std::string &after)
	{
		// The image height of 32 comes before the width of 64 in the call, while the test server
		// writes them as width by height, 64x32.
		return run_operation([&](qarn_promise *root, graphql_on_data on_data, graphql_on_error on_error) {
			client->query_collection(root, id, "SE", first, 32, 64, after, std::move(on_data), std::move(on_error),
						 "collection:" + id, QARN_FFL);
		});
	}

	std::shared_ptr<test::graphql_outcome> schedule(const std::string &id)
	{
		return run_operation([&](qarn_promise *root, graphql_on_data on_data, graphql_on_error on_error) {
			client->query_schedule(root, id, std::move(on_data), std::move(on_error), "", QARN_FFL);
		});
	}

	// The server accepted the last request as the catalogue API would.
	void expect_accepted(const char *operation)
	{
		// The server lists what it found wrong with the request in "problems", so an empty array
		// means that the query and its variables fit the schema.
		const json seen = last_seen();
		EXPECT_EQ(seen["problems"], json::array()) << operation;
		EXPECT_EQ(seen["operationName"], operation);
		EXPECT_EQ(seen["path"], "/v2");
		EXPECT_EQ(seen["auth"], "Bearer tok-player");
		EXPECT_EQ(seen["api_version"], "11");
	}

	std::unique_ptr<qarn_api_graphql_client> client;
};

// A page size of -1 leaves a section out, 0 asks for it without entries, and a cursor continues
// after an earlier page.
TEST_F(ApiGraphqlClientTest, MusicLibraryPagesFollowSizesAndCursors)
{
	qarn_music_library library;
	music_library("acc-1", 2, "", -1, "", library);
	expect_accepted("MusicLibrary");
	// The whole object is compared, so it also shows that empty cursors are not sent at all, while
	// a size of -1 still is, beside an include switch of false.
	EXPECT_EQ(last_seen()["variables"], (json{{"accountId", "acc-1"},
						  {"includePlaylists", true},
						  {"playlistsFirst", 2},
						  {"includeSchedules", false},
						  {"schedulesFirst", -1},
						  {"market", "SE"}}));
	ASSERT_TRUE(library.playlists);
	// A section that was left out is an empty pointer, which differs from a page without edges.
	EXPECT_FALSE(library.schedules);
	EXPECT_TRUE(library.playlists->page_info.has_next_page);
	ASSERT_EQ(library.playlists->edges.size(), 2u);
	EXPECT_EQ(library.playlists->edges[0].node->name, "Morning");
	EXPECT_EQ(library.playlists->edges[0].node->presets.playback_mode, playback_mode_t::SHUFFLE);
	EXPECT_EQ(library.playlists->edges[0].node->track_statistics->total, 5);
	EXPECT_FALSE(library.playlists->edges[1].node->display);

	// The next page with the cursor of this one; a page size of 0 still asks.
	const std::string cursor = *library.playlists->page_info.end_cursor;
	// The cursor is a copy, because this call replaces the library and the page the cursor came
	// from.
	music_library("acc-1", 5, cursor, 0, "", library);
	expect_accepted("MusicLibrary");
	EXPECT_EQ(last_seen()["variables"]["playlistsAfter"], cursor);
	EXPECT_FALSE(last_seen()["variables"].contains("schedulesAfter"));
	EXPECT_EQ(last_seen()["variables"]["includeSchedules"], true);
	ASSERT_TRUE(library.playlists);
	ASSERT_EQ(library.playlists->edges.size(), 1u);
	EXPECT_EQ(library.playlists->edges[0].node->id, "pl-3");
	EXPECT_FALSE(library.playlists->page_info.has_next_page);
	ASSERT_TRUE(library.schedules);
	// The page is there and has no edges, yet has_next_page is true: an empty page does not mean
	// that the list has ended.
	EXPECT_TRUE(library.schedules->edges.empty());
	EXPECT_TRUE(library.schedules->page_info.has_next_page);

	// Cursors of this server are positions counted from 0, so "0" skips the first schedule and the
	// page starts with the second.
	music_library("acc-1", -1, "", 5, "0", library);
	expect_accepted("MusicLibrary");
	EXPECT_FALSE(library.playlists);
	ASSERT_TRUE(library.schedules);
	ASSERT_EQ(library.schedules->edges.size(), 1u);
	EXPECT_EQ(library.schedules->edges[0].node->name, "Weekend");
}

TEST_F(ApiGraphqlClientTest, CollectionPagesAskForTracksAfterTheCursor)
{
	const auto first = collection("pl-1", 2, "");
	expect_accepted("Collection");
	// No "after" is among the variables, since the cursor given was empty.
	EXPECT_EQ(last_seen()["variables"], (json{{"collectionId", "pl-1"},
						  {"market", "SE"},
						  {"first", 2},
						  {"imageHeight", 32},
						  {"imageWidth", 64}}));
	const json &playlist = first->data.at("playlist");
	EXPECT_EQ(playlist["snapshot"], "snap-pl-1");
	EXPECT_EQ(playlist["trackStatistics"]["total"], 5);
	const json &tracks = playlist["tracks"];
	// Tracks 0 and 1 are on this page, so the end cursor is "1" and the page after it starts with
	// t3.
	EXPECT_EQ(tracks["pageInfo"], (json{{"hasNextPage", true}, {"endCursor", "1"}}));
	ASSERT_EQ(tracks["edges"].size(), 2u);
	const json &track = tracks["edges"][0]["node"];
	EXPECT_EQ(track["display"]["image"]["size"], "https://img.test/t1/64x32.jpg");
	EXPECT_EQ(track["display"]["colors"]["secondary"]["hex"], "#445566");
	EXPECT_EQ(track["isAvailable"], true);
	EXPECT_EQ(track["artists"][0]["name"], "Artist 1");

	const auto second = collection("pl-1", 2, "1");
	expect_accepted("Collection");
	EXPECT_EQ(last_seen()["variables"]["after"], "1");
	EXPECT_EQ(second->data["playlist"]["tracks"]["edges"][0]["node"]["id"], "t3");
}

TEST_F(ApiGraphqlClientTest, TracksScheduleAndStatisticsAreAccepted)
{
	const auto tracks = run_operation([&](qarn_promise *root, graphql_on_data on_data, graphql_on_error on_error) {
		// Contains a repeated and an unknown id on purpose. The reply keeps the order and number
		// of the ids asked for, with null for the unknown one, so callers can match tracks by
		// position.
		client->query_tracks(root, {"t2", "nope", "t2"}, "SE", 300, 300, std::move(on_data), std::move(on_error),
				     "", QARN_FFL);
	});
	expect_accepted("Tracks");
	EXPECT_EQ(last_seen()["variables"], (json{{"trackIds", {"t2", "nope", "t2"}},
						  {"market", "SE"},
						  {"imageHeight", 300},
						  {"imageWidth", 300}}));
	ASSERT_EQ(tracks->data.at("tracks").size(), 3u);
	EXPECT_EQ(tracks->data["tracks"][0]["title"], "Track 2");
	EXPECT_TRUE(tracks->data["tracks"][1].is_null());

	const auto week = schedule("sch-1");
	expect_accepted("Schedule");
	EXPECT_EQ(last_seen()["variables"], (json{{"scheduleId", "sch-1"}}));
	EXPECT_EQ(week->data.at("schedule")["slots"][0]["collections"], (json{"pl-1", "pl-2"}));
	EXPECT_EQ(week->data["schedule"]["display"]["image"]["placeholder"], "https://img.test/sch-1.png");

	const auto stats = run_operation([&](qarn_promise *root, graphql_on_data on_data, graphql_on_error on_error) {
		client->query_collection_stats(root, "pl-1", "SE", std::move(on_data), std::move(on_error), "stats",
					       QARN_FFL);
	});
	expect_accepted("CollectionStats");
	EXPECT_EQ(last_seen()["variables"], (json{{"collectionId", "pl-1"}, {"market", "SE"}}));
	// An exact comparison: these four numbers are what this query asks for, without the "total"
	// that the collection query gets.
	EXPECT_EQ(stats->data.at("playlist")["trackStatistics"],
		  (json{{"explicit", 1}, {"playable", 5}, {"playableDuration", 900015}, {"totalDuration", 900015}}));
}

TEST_F(ApiGraphqlClientTest, QueriesRunAsSiblingsUnderOnePromise)
{
	const auto all = start_operation([&](qarn_promise *root, graphql_on_data on_data, graphql_on_error on_error) {
		// The callbacks are passed by copy here, not moved as elsewhere, because all four queries
		// share them.
		client->query_tracks(root, {"t1"}, "SE", 10, 10, on_data, on_error, "", QARN_FFL);
		client->query_collection(root, "pl-2", "SE", 10, 10, 10, "", on_data, on_error, "", QARN_FFL);
		client->query_schedule(root, "sch-2", on_data, on_error, "", QARN_FFL);
		client->query_collection_stats(root, "pl-2", "SE", on_data, on_error, "", QARN_FFL);
	});
	// The root ends once its four steps have ended, so waiting for done covers every query
	// whatever the order of the replies. An empty root_result means that none of them failed.
	run_until([&] { return all->done; });
	ASSERT_TRUE(all->done);
	EXPECT_EQ(all->data_calls, 4);
	EXPECT_FALSE(all->root_result);
	EXPECT_EQ(seen().size(), 4u);
}

TEST_F(ApiGraphqlClientTest, BackEndErrorsReachOnError)
{
	// A back end that reports NOT_FOUND beside a null "schedule".
	fault("not-found");
	const auto missing = schedule("sch-9");
	// The request itself was in order; the failure below comes from the reply alone.
	expect_accepted("Schedule");
	ASSERT_EQ(missing->error_calls, 1);
	EXPECT_EQ(ret_code(missing->error), FAIL_NOT_FOUND) << ret_to_string(missing->error);

	qarn_music_library library;
	// Replies that are valid JSON but do not fit the typed library end in on_error with a parse
	// error, not in on_data with a partly filled library.
	for (const char *scenario : {"wrong-library", "null-edge"}) {
		fault(scenario);
		const auto broken = music_library("acc-1", 5, "", -1, "", library);
		ASSERT_EQ(broken->error_calls, 1) << scenario;
		EXPECT_EQ(ret_code(broken->error), FAIL_PARSE_ERROR) << scenario << ret_to_string(broken->error);
	}
	fault("huge-library");
	const auto huge = music_library("acc-1", 5, "", -1, "", library);
	ASSERT_EQ(huge->data_calls, 1) << ret_to_string(huge->error);
	// Five were asked for and 3000 came: the client takes the page as the server sends it and does
	// not hold it to the size requested.
	EXPECT_EQ(library.playlists->edges.size(), 3000u);

	// The nested reply is refused as a failed request, before any GraphQL handling, whereas an
	// HTTP 500 keeps its own code for a server error.
	fault("deep");
	EXPECT_EQ(ret_code(schedule("sch-1")->error), FAIL_REQUEST);
	fault("http-500");
	EXPECT_EQ(ret_code(schedule("sch-1")->error), T_FAIL_SERVER_ERROR);
}

// One rate-limited reply has three effects: the caller gets the error, the device error is set,
// and later queries fail without being sent.
TEST_F(ApiGraphqlClientTest, ARateLimitHoldsBackTheNextQueries)
{
	fault("rate-limited");
	const auto limited = schedule("sch-1");
	ASSERT_EQ(limited->error_calls, 1);
	EXPECT_EQ(ret_code(limited->error), FAIL_RATE_LIMIT) << ret_to_string(limited->error);
	EXPECT_NE(limited->error->get_message().find("slow down"), std::string::npos);
	EXPECT_EQ(metric("corvo_graphql_document_errors_total", {{"code", "RATE_LIMITED"}}), 1);
	// The error set takes the change on the loop.
	drain();
	EXPECT_TRUE(device_error_is_set(*errors, DEVICE_ERROR_RATE_LIMITED_API));

	// Counted before the second query, so that an equal count afterwards proves that the error
	// came from the client and not from another reply.
	const size_t sent = seen().size();
	const auto held = schedule("sch-1");
	EXPECT_EQ(ret_code(held->error), FAIL_RATE_LIMIT) << ret_to_string(held->error);
	EXPECT_EQ(seen().size(), sent);
}

TEST(CatalogueDocuments, HoldTheFragmentsTheyUse)
{
	const std::string playlist = "fragment playlistFields on Playlist";
	const std::string track = "fragment trackFields on Track";
	// rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
	// brace directly after the name also pins down that no space is written there.
	EXPECT_EQ(catalogue_music_library_document().rfind(playlist + "{", 0), 0u);
	EXPECT_EQ(catalogue_music_library_document().find(track), std::string::npos);
	EXPECT_EQ(catalogue_collection_document().rfind(playlist, 0), 0u);
	// Also fails when the fragment is missing, since find then gives npos, the largest value,
	// which is not less than the position of the query.
	EXPECT_LT(catalogue_collection_document().find(track), catalogue_collection_document().find("query Collection"));
	EXPECT_EQ(catalogue_tracks_document().rfind(track, 0), 0u);
	EXPECT_EQ(catalogue_tracks_document().find(playlist), std::string::npos);
	EXPECT_EQ(catalogue_schedule_document().rfind("query Schedule", 0), 0u);
	EXPECT_EQ(catalogue_collection_stats_document().rfind("query CollectionStats", 0), 0u);
}

// The port is the one written in the URL, or else that of the scheme: 443 for https and 80 for
// http.
TEST_F(ApiGraphqlClientTest, EndpointIsTheApiHostsV2)
{
	const std::pair<const char *, int32_t> hosts[] = {
		{"https://api.example.test", 443}, {"http://api.example.test", 80}, {"https://api.example.test:8443", 8443}};
	for (const auto &[host, port] : hosts) {
		app->get_config().set_string(config_level::ARGUMENT, host, "api_host", nullptr);
		// Built anew in each round, after the host is set, because the constructor takes its URL
		// from the configuration.
		const qarn_request_tesselmark_api request(app->get_config(), "/v2");
		EXPECT_EQ(request.req.url.host, "api.example.test") << host;
		EXPECT_EQ(request.req.url.port, port) << host;
		EXPECT_EQ(request.req.url.path, "/v2") << host;
		EXPECT_EQ(request.req.path_pattern, "/v2") << host;
		EXPECT_EQ(request.req.host_kind, HOST_API) << host;
		EXPECT_EQ(request.req.send_access_token, AUTH_BEARER_REQUIRED) << host;
	}
}

} // namespace
} // namespace qarn
