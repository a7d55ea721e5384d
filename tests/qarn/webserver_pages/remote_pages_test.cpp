// What the web interface shows of the back end: playlists fetched by id and
// the account's channel list, against the catalogue of the loopback back
// end over TLS.

#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/collection_db/queue_track.h"
#include "qarn/request/request_modules.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/webserver_handlers/handlers.h"
#include "qarn/webserver_pages/remote_channel_list.h"
#include "qarn/webserver_pages/remote_collections.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/graphql/graphql_context_of.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/qarn/track_db/memory_track_db.h"
#include "tests/qarn/webserver/web_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/qarn/webserver_pages/page_checks.h"
#include "util/string.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qarn::test {
namespace {

using nlohmann::json;

// A playlist of count tracks "<id>-<n>", each titled with a hostile text.
json playlist(const std::string &id, int count, json &tracks)
{
	// Fills in the caller's tracks catalogue as a side effect and returns only the playlist entry.
	// Track names carry the playlist id, so calls for different ids share one catalogue without
	// overwriting each other.
	json ids = json::array();
	for (int i = 0; i < count; ++i) {
		const std::string track = id + "-" + std::to_string(i);
		ids.push_back(track);
		// Titles cycle through four texts: tracks 0, 4 and 8 get the first one, track 2 the third.
		// A playlist of one track therefore only ever carries the first text.
		tracks[track] = {{"title", HOSTILE[i % 4]}};
	}
	return {{"name", std::string("List ") + HOSTILE[1]}, {"snapshot", "snap-" + id}, {"tracks", ids}};
}

json scenario()
{
	json tracks = json::object();
	json playlists = json::object();
	// This playlist is left out of the account's list below, so it is reachable by id only and
	// does not count towards the channel list.
	playlists["pl-250"] = playlist("pl-250", 250, tracks);
	json account_playlists = json::array();
	// 150 playlists do not fit in one page of 100, which forces a second query for the channel
	// list. The 20 schedules all fit in the first.
	for (int i = 0; i < 150; ++i) {
		const std::string id = "pl-" + std::to_string(i);
		playlists[id] = playlist(id, 1, tracks);
		account_playlists.push_back(id);
	}
	json schedules = json::object();
	json account_schedules = json::array();
	for (int i = 0; i < 20; ++i) {
		const std::string id = "sch-" + std::to_string(i);
		schedules[id] = {{"name", "Schedule " + std::to_string(i)}};
		account_schedules.push_back(id);
	}
	return {{"tokens", {"tok-player"}},
		{"tracks", tracks},
		{"playlists", playlists},
		{"schedules", schedules},
		{"accounts", {{"acc-1", {{"playlists", account_playlists}, {"schedules", account_schedules}}}}}};
}

// Runs the web server of the fixture against one loopback back end shared by the whole suite.
// Tests reach the pages over HTTP or call the store directly, and then compare the queries the
// back end recorded.
class RemotePages : public web_fixture {
protected:
	static void SetUpTestSuite() { peer = new backend_peer(scenario()); }
	static void TearDownTestSuite()
	{
		delete peer;
		peer = nullptr;
	}

	// Extends the base table rather than replacing it. The registered fake_auth is what SetUp
	// later looks up to plant the token.
	qarn_module_table module_table() override
	{
		qarn_module_table table = web_fixture::module_table();
		register_request_modules(table);
		qarn_register(table, fake_auth_descriptor);
		qarn_register(table, timezone_module_descriptor);
		qarn_register(table, timeline_module_descriptor);
		qarn_register(table, memory_track_db_descriptor);
		qarn_register(table, collection_db_module_descriptor);
		qarn_register(table, channel_db_module_descriptor);
		qarn_register(table, queue_track_module_descriptor);
		qarn_register(table, webserver_handlers_module_descriptor);
		return table;
	}
	void SetUp() override
	{
		// The peer outlives each test, so requests recorded and answers scripted by the previous
		// test have to go before this one counts its own.
		peer->reset();
		web_fixture::SetUp();
		// The app is available only after the base SetUp, so the back end's address is set here.
		app->get_config().set_string(config_level::ARGUMENT, peer->url("api"), "api_host", nullptr);
		// Has to be the one token the scenario lists.
		app->find<fake_auth>()->token = "tok-player";
		// Country and account are preconditions of the queries. Tests clear them to provoke the
		// failures that follow from their absence.
		zone->iso_country = "SE";
		zone->account_id = "acc-1";
		store = std::make_shared<remote_collection_store>(remote_collection_peers{
			graphql_context_of(*app), zone, app->find<qarn_queue_track_interface>()});
	}

	// The catalogue's operations so far: name and variables.
	static std::vector<json> operations()
	{
		std::vector<json> out;
		for (const backend_request &r : peer->requests("api")) {
			// Parsing runs with exceptions off: a body that is not JSON gives a discarded value,
			// which the object check below skips.
			const json body = json::parse(r.body, nullptr, false);
			EXPECT_TRUE(r.problems.empty()) << r.body;
			if (body.is_object())
				out.push_back({{"name", body.value("operationName", "")}, {"variables", body.value("variables", json())}});
		}
		return out;
	}
	// Runs the loop until every request sent has its answer and done holds.
	void settle(const std::function<bool()> &done = [] { return true; })
	{
		// A status of 0 marks a request still without an answer. With no requests recorded yet the
		// first condition holds at once, so a caller waiting for work that has not reached the
		// back end must pass a done condition.
		EXPECT_TRUE(run_until([&] {
			const auto seen = peer->requests("api");
			return std::all_of(seen.begin(), seen.end(), [](const backend_request &r) { return r.status != 0; }) &&
			       done();
		}));
		// An answer sent by the peer may still have to be handled on this side, so the loop's
		// remaining work is run too.
		drain();
	}
	bool replied(std::initializer_list<std::string> ids) const
	{
		// True once a reply is stored, even one that says the playlist does not exist.
		return std::all_of(ids.begin(), ids.end(), [&](const std::string &id) { return store->reply(id) != nullptr; });
	}
	static size_t edges_of(const json *reply)
	{
		// A missing reply counts as 0 tracks, but a reply without a playlist makes at() throw, so
		// this suits only playlists known to exist.
		return reply == nullptr ? 0 : reply->at("playlist").at("tracks").at("edges").size();
	}

	static backend_peer *peer;
	std::shared_ptr<remote_collection_store> store;
};

backend_peer *RemotePages::peer = nullptr;

TEST_F(RemotePages, PlaylistIsFetchedPageByPageShownEscapedAndQueued)
{
	// The first visit both shows the notice and starts the fetch.
	const std::string first = curl("/remote_collection/pl-250.html").body;
	EXPECT_NE(first.find("<h3>Remote collection has not been fetched and start fetching now."), std::string::npos);
	// Rows count from 0, so row 249 is the last of 250 tracks and appears only once the third page
	// is in. The repeated visits must not start queries of their own, which the exact list of
	// cursors below would reveal.
	EXPECT_TRUE(run_until([&] { return curl("/remote_collection/pl-250.html").body.find("<td>249</td>") != std::string::npos; }));
	settle();
	std::vector<json> after;
	// The first query has no cursor and yields null here. The others name the index of the last
	// track received: 99 after tracks 0 to 99, then 199.
	for (const json &op : operations())
		if (op["name"] == "Collection")
			after.push_back(op["variables"].value("after", json()));
	EXPECT_EQ(after, (std::vector<json>{json(), "99", "199"})) << "three pages of 100, each after the last";

	const http_reply r = curl("/remote_collection/pl-250.html");
	ASSERT_EQ(r.status, 200);
	EXPECT_EQ(html_errors(r.body), "");
	// No raw text may reach the page; the two checks after the loop make sure the texts were
	// escaped and not merely dropped.
	for (const char *text : HOSTILE)
		EXPECT_EQ(r.body.find(text), std::string::npos) << text;
	EXPECT_NE(r.body.find("<h3>List " + html_text(HOSTILE[1]) + " <small>Collection</small></h3>"), std::string::npos);
	EXPECT_NE(r.body.find("<td><b>" + html_text(HOSTILE[2]) + "</b></td>"), std::string::npos);
	EXPECT_NE(r.body.find("action=queue_remote_collection&amp;id=pl-250&amp;immediate=on"), std::string::npos);
	EXPECT_EQ(r.body.find("<td>250</td>"), std::string::npos);
	// The browser check runs only where the program is installed. The loop has to keep turning
	// meanwhile, because the browser loads the page from the server in this very process.
	if (!find_program("chromium").empty()) {
		const std::string script = std::string(VANTREL_TEST_SOURCE_DIR) + "/qarn/webserver_pages/browser_check.py";
		const std::string shot = (std::filesystem::current_path() / "remote_collection.png").string();
		const std::string out = run_with_loop("/usr/bin/python3 " + script + " 'http://127.0.0.1:" + std::to_string(port) +
						      "/remote_collection/pl-250.html' '" + shot + "' 3 2>&1");
		EXPECT_NE(out.find("errors: 0\n"), std::string::npos) << out;
	}

	const http_reply queued = post("/cmd.json", "action=queue_remote_collection&id=pl-250&immediate=off");
	EXPECT_EQ(queued.status, 200) << queued.body;
	const auto queue = app->find<qarn_collection_db>()->get_queue_collection();
	// A queued track may be in either list, so only the sum is fixed.
	EXPECT_EQ(queue->get_tracks().size() + queue->get_pending_tracks().size(), 250u);
	// An id that was never fetched cannot be queued, and the command reports this as a server
	// error.
	EXPECT_EQ(post("/cmd.json", "action=queue_remote_collection&id=pl-never&immediate=on").status, 500);
}

TEST_F(RemotePages, StoreKeepsTheMostRecentlyAskedAndOneQueryPerCollection)
{
	// A ret_t that converts to false means success. The second ask finds the first under way and
	// joins it.
	ASSERT_FALSE(store->fetch_remote_collection("pl-0"));
	ASSERT_FALSE(store->fetch_remote_collection("pl-0"));
	std::string body;
	store->render(body, "pl-0", "");
	EXPECT_NE(body.find("<h3>Missing data in collection</h3>"), std::string::npos) << "the first page is under way";
	// An entry still waiting for its first page gives FAIL_BAD_DATA, in contrast to FAIL_NOT_FOUND
	// for an id the store does not hold.
	const ret_t under_way = store->queue_remote_collection("pl-0", false);
	ASSERT_TRUE(under_way);
	EXPECT_EQ(under_way->get_code(), FAIL_BAD_DATA);
	settle([&] { return replied({"pl-0"}); });
	EXPECT_EQ(operations().size(), 1u) << "one query for two asks";
	EXPECT_EQ(edges_of(store->reply("pl-0")), 1u);

	// Together with pl-0 this asks for two more playlists than the store keeps. With a cap of 8
	// the loop covers pl-1 to pl-9, ten in all, so the two oldest, pl-0 and pl-1, drop out.
	for (size_t i = 1; i <= remote_collection_store::MAX_COLLECTIONS + 1; ++i)
		ASSERT_FALSE(store->fetch_remote_collection("pl-" + std::to_string(i)));
	// This also waits for the answer to the evicted pl-1, which must not bring its entry back.
	settle([&] { return replied({"pl-2", "pl-3", "pl-4", "pl-5", "pl-6", "pl-7", "pl-8", "pl-9"}); });
	EXPECT_EQ(store->size(), remote_collection_store::MAX_COLLECTIONS);
	EXPECT_FALSE(store->holds("pl-0"));
	EXPECT_FALSE(store->holds("pl-1")) << "evicted while its page was on its way";
	EXPECT_TRUE(store->holds("pl-9"));
	// Asking for one makes it the most recent: the next new one evicts another.
	body.clear();
	// Rendering counts as asking, which leaves pl-3 as the oldest entry and the one that pl-20
	// pushes out.
	store->render(body, "pl-2", "");
	EXPECT_NE(body.find("<td><b>"), std::string::npos);
	ASSERT_FALSE(store->fetch_remote_collection("pl-20"));
	settle([&] { return replied({"pl-20"}); });
	EXPECT_TRUE(store->holds("pl-2"));
	EXPECT_FALSE(store->holds("pl-3"));
	EXPECT_EQ(store->size(), remote_collection_store::MAX_COLLECTIONS);

	// The back end does have pl-100, but queueing looks only at what the store holds and starts no
	// fetch.
	const ret_t unknown = store->queue_remote_collection("pl-100", true);
	ASSERT_TRUE(unknown);
	EXPECT_EQ(unknown->get_code(), FAIL_NOT_FOUND);
	zone->iso_country.clear();
	const ret_t no_country = store->fetch_remote_collection("pl-30");
	ASSERT_TRUE(no_country);
	EXPECT_EQ(no_country->get_code(), FAIL_NOT_READY);
	EXPECT_FALSE(store->holds("pl-30")) << "no entry without the country";
}

TEST_F(RemotePages, FailedQueryLeavesNothingBehindAndTheNextAskTriesAgain)
{
	// Matches only queries for pl-5. With times at 0 the answer stays in force for repeated asks
	// until the peer is reset.
	peer->script({{"service", "api"},
		      {"request_json", {{"variables", {{"collectionId", "pl-5"}}}}},
		      {"status", 503},
		      {"times", 0},
		      {"body", "busy"}});
	// The ask itself succeeds because the query is only started here; its failure shows later,
	// when the entry disappears.
	ASSERT_FALSE(store->fetch_remote_collection("pl-5"));
	settle([&] { return !store->holds("pl-5"); });
	EXPECT_FALSE(store->holds("pl-5"));
	EXPECT_EQ(store->size(), 0u);
	std::string body;
	// The notice proves that the failed entry is gone, and rendering it starts the second attempt.
	store->render(body, "pl-5", "");
	EXPECT_NE(body.find("has not been fetched and start fetching now"), std::string::npos) << body;
	settle([&] { return !store->holds("pl-5"); });
	EXPECT_EQ(store->size(), 0u) << "the second ask failed the same way";
	// Drops the scripted 503, so the catalogue answers again.
	peer->reset();
	body.clear();
	store->render(body, "pl-5", "");
	settle([&] { return replied({"pl-5"}); });
	EXPECT_EQ(edges_of(store->reply("pl-5")), 1u) << "once the back end answers, the next ask gets the playlist";

	// A playlist the back end does not hold is a reply without one.
	ASSERT_FALSE(store->fetch_remote_collection("pl-unknown"));
	// Unlike the 503, this answer is kept as a reply, so the page can tell a missing playlist from
	// one not yet fetched.
	settle([&] { return replied({"pl-unknown"}); });
	body.clear();
	store->render(body, "pl-unknown", "");
	EXPECT_NE(body.find("<h3>Missing playlist in collection</h3>"), std::string::npos) << body;
}

TEST_F(RemotePages, ChannelListIsFetchedPageByPageAndPreloadedOneASecond)
{
	// Timers are replaced by these two lists: delays are recorded and callbacks held until the
	// test runs them, so no real seconds pass.
	std::vector<duration_ns> delays;
	std::vector<std::function<void()>> later;
	auto *channels = app->find<qarn_channel_db>();
	auto list = std::make_shared<remote_channel_list>(remote_channel_peers{
		app.get(), graphql_context_of(*app), zone, channels, [&](duration_ns delay, std::function<void()> fn) {
			delays.push_back(delay);
			later.push_back(std::move(fn));
		}});
	ASSERT_FALSE(list->fetch_remote_channel_list());
	// The first page brings 100 playlists and 20 schedules, the second the remaining 50 playlists:
	// 170 records.
	settle([&] { return list->records().size() == 170; });
	const auto &records = list->records();
	ASSERT_EQ(records.size(), 170u);
	EXPECT_EQ(records[0].id, "pl-0");
	EXPECT_EQ(records[0].type, "collection");
	EXPECT_EQ(records[0].presentation, "playlist");
	// Within a page playlists come before schedules, and pages are appended in order, so the
	// schedules sit at 100 to 119 and pl-100 follows at 120.
	EXPECT_EQ(records[100].id, "sch-0");
	EXPECT_EQ(records[100].type, "schedule");
	EXPECT_EQ(records[120].id, "pl-100") << "the second page brings the other playlists";
	const std::vector<json> ops = operations();
	ASSERT_EQ(ops.size(), 2u);
	// All schedules came with the first page, so the second query leaves them out and only moves
	// the playlist cursor on.
	EXPECT_EQ(ops[1]["variables"]["includeSchedules"], false);
	EXPECT_EQ(ops[1]["variables"]["playlistsAfter"], "99");

	ASSERT_FALSE(list->preload_remote_channel_list());
	EXPECT_TRUE(later.empty()) << "nothing runs inside the command";
	drain();
	EXPECT_TRUE(channels->has_channel("pl-0"));
	EXPECT_FALSE(channels->has_channel("pl-1")) << "the next waits for its timer";
	// Each timer's run arms the next one.
	for (size_t i = 0; i < later.size(); ++i) {
		// Copied because running it appends to later, which may reallocate the vector and destroy
		// the function while it runs. The loop reads the size afresh for the same growth.
		const std::function<void()> next = later[i];
		next();
	}
	// The first of the 100 records is loaded without a timer, the other 99 by one timer each.
	EXPECT_EQ(later.size(), 99u);
	EXPECT_TRUE(std::all_of(delays.begin(), delays.end(), [](duration_ns d) { return d == NS_PER_SEC; }));
	EXPECT_TRUE(channels->has_channel("pl-99"));
	EXPECT_FALSE(channels->has_channel("sch-0")) << "records past the first 100 are not loaded";
	EXPECT_FALSE(channels->has_channel("pl-100"));

	// The type is matched without regard to case.
	EXPECT_FALSE(list->preload_one({"sch-x", "", "ScHeDuLe", ""}));
	EXPECT_TRUE(channels->has_channel("sch-x"));
	const ret_t unknown = list->preload_one({"x", "", "radio", ""});
	ASSERT_TRUE(unknown);
	EXPECT_EQ(unknown->get_message(), "uknown chan type");
}

// A back end that pages on and on: the list stops at a repeated or missing
// cursor and after its page cap. Without a query session each next page
// asked for fails at once, which the log counts.
TEST_F(RemotePages, ChannelListStopsAtARepeatedCursorAndAfterItsPageCap)
{
	const auto make_list = [this] {
		// The query context is empty, the channel database null and the timer does nothing, since
		// these cases only feed pages in by hand.
		return std::make_shared<remote_channel_list>(
			remote_channel_peers{app.get(), {}, zone, nullptr, [](duration_ns, std::function<void()>) {}});
	};
	auto list = make_list();
	const auto page = [](std::optional<std::string> cursor) {
		qarn_music_library library;
		// Every page claims that more follows, so only the cursor or the page cap can stop the
		// list.
		library.playlists = qarn_playlist_connection{{true, std::move(cursor)}, {}};
		return library;
	};
	captured_log log;
	const auto asked = [&log] {
		int n = 0;
		for (const captured_log::record &r : log.records())
			n += r.text.find("soundzone or account id is not available") != std::string::npos ? 1 : 0;
		return n;
	};
	// The counts add up over the cases. The repeated c1, the missing cursor and the empty one each
	// leave the count at 1, and the fresh c2 raises it to 2, so an earlier stop does not block a
	// later new cursor.
	const struct {
		std::optional<std::string> cursor;
		int asked;
	} cases[] = {{"c1", 1}, {"c1", 1}, {std::nullopt, 1}, {"", 1}, {"c2", 2}};
	for (const auto &c : cases) {
		list->take_page(page(c.cursor));
		EXPECT_EQ(asked(), c.asked) << c.cursor.value_or("(none)");
	}
	// Both the log and the list start afresh, so neither the earlier asks nor the earlier pages
	// count against the cap.
	log.clear();
	list = make_list();
	// Every cursor is new, so only the cap can stop the asking. Feeding twice as many pages shows
	// that it stays stopped.
	for (int i = 0; i < 2 * remote_channel_list::MAX_PAGES; ++i)
		list->take_page(page("p" + std::to_string(i)));
	EXPECT_EQ(asked(), remote_channel_list::MAX_PAGES - 1) << "the page that reaches the cap asks for no next one";
}

TEST_F(RemotePages, CollectionPageIsWrittenOnceItsStatisticsAreIn)
{
	auto *registry = app->find<qarn_collection_db_interface>();
	// The collections have to be registered locally first; the page then asks the back end only
	// for their statistics.
	for (const char *id : {"pl-7", "pl-8"})
		ASSERT_TRUE(registry->get_or_create(id));
	// A single visit has to be enough: the response is held back until the statistics arrive,
	// unlike the remote collection page, which answers at once with a notice.
	const http_reply r = curl("/collection/pl-7.html");
	ASSERT_EQ(r.status, 200);
	EXPECT_EQ(html_errors(r.body), "");
	const std::vector<json> ops = operations();
	ASSERT_EQ(ops.size(), 1u);
	EXPECT_EQ(ops[0]["name"], "CollectionStats");
	EXPECT_EQ(ops[0]["variables"]["collectionId"], "pl-7");
	EXPECT_NE(r.body.find("<dt>Number of licensed tracks in current region</dt><dd>1</dd>"), std::string::npos)
		<< "the page shows the statistics the reply brought";
	// This matches every query to the service. The second page uses pl-8, whose statistics have
	// not been fetched yet, so the count stays at 0 instead of the 1 that a good reply would
	// bring.
	peer->script({{"service", "api"}, {"status", 503}, {"times", 0}, {"body", "busy"}});
	const http_reply failed = curl("/collection/pl-8.html");
	EXPECT_EQ(failed.status, 200) << "a failed update still shows the collection";
	EXPECT_NE(failed.body.find("<dt>Number of licensed tracks in current region</dt><dd>0</dd>"), std::string::npos);
}

TEST_F(RemotePages, ChannelListCommandsNeedAnAccount)
{
	EXPECT_EQ(post("/cmd.json", "action=preload_remote_channel_list").status, 200) << "an empty list loads nothing";
	EXPECT_EQ(post("/cmd.json", "action=fetch_remote_channel_list").status, 200);
	// The command returns once the fetch has started, and 150 playlists take two queries. Both are
	// answered before the account is cleared, so the failure below belongs to the new command
	// alone.
	settle([&] { return peer->requests("api").size() == 2; });
	zone->account_id.clear();
	const http_reply r = post("/cmd.json", "action=fetch_remote_channel_list");
	EXPECT_EQ(r.status, 500);
	// The reason for the failure is passed on in the response body, not just in the status.
	EXPECT_NE(r.body.find("soundzone or account id is not available yet!"), std::string::npos) << r.body;
}

} // namespace
} // namespace qarn::test
