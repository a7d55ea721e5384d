/*
 * Runs collection fetches against a scripted catalogue peer and checks the requests it saw, the
 * list the collection then holds, and the log records left behind. A test first publishes tracks
 * under a snapshot or scripts a bad reply, then runs one fetch to its end and compares. The
 * snapshot string decides how far a fetch goes: an unchanged one stops it after the header, so a
 * test that wants the pages read again must publish a new one. Limits and odd page shapes are
 * tried by handing pages straight to the fetcher, with no request in between.
 */
#include "qarn/collection_db/fetch_collection_qarn.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/log/json_log.h"
#include "tests/qarn/collection_db/catalogue_fixture.h"
#include "tests/qarn/collection_db/collection_peers_of.h"
#include "tests/support/captured_log.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qarn::test {
namespace {

using nlohmann::json;

// Holds the one collection, "big", that most tests fetch repeatedly, so a later fetch in a test
// starts from the list and snapshot the earlier one left.
class fetch_collection_test : public catalogue_fixture {
protected:
	void SetUp() override
	{
		catalogue_fixture::SetUp();
		// An ASSERT that fails in the base set-up returns from that function alone. Without this
		// check the next line would go on with an application that may not be there.
		if (HasFatalFailure())
			return;
		collection = qarn_collection::create(collection_peers_of(app.get()), "big", make_collection_fetcher_factory());
	}

	// The catalogue: the playlist "big" with these tracks under a snapshot.
	// The next page that starts at fail_from fails; a stuck back end
	// answers the page after the first with the first one's cursor again.
	static void publish(const std::vector<std::string> &ids, const std::string &snapshot, int fail_from = -1,
			    json tracks = json::object(), bool stuck = false)
	{
		// Tracks without data of their own get an empty object and so the catalogue's defaults,
		// which the tests rely on: "b499" is titled "Title b499" and lasts 200 seconds. Entries
		// passed in by the caller are kept.
		for (const std::string &id : ids)
			if (!tracks.contains(id))
				tracks[id] = json::object();
		const json playlist = {{"name", "Big one"}, {"snapshot", snapshot}, {"tracks", ids}};
		write_catalogue({{"tracks", tracks}, {"playlists", {{"big", playlist}}}});
		// Builds the reply to the request whose cursor is the index of the last track already
		// read. Cursors count from zero, so the page that starts at track 240 is the one asked for
		// after "239". A null errors argument leaves the key out of the reply altogether.
		const auto page_after = [](int last, const json &data, const json &errors) {
			const json variables = {{"collectionId", "big"}, {"after", std::to_string(last)}};
			json reply = {{"data", data}};
			if (!errors.is_null())
				reply["errors"] = errors;
			return json{{"service", "api"},
				    {"request_json", {{"operationName", "Collection"}, {"variables", variables}}},
				    {"status", 200},
				    {"json", reply}};
		};
		// fail_from must be the start of a page after the first: 40, 140, 240 and so on. Any other
		// number scripts a cursor that no request carries, and the fetch would simply succeed.
		if (fail_from >= 0) {
			const json error = {{"message", "page failed"},
					    {"extensions", {{"code", "INTERNAL_SERVER_ERROR"}}}};
			peer->script(page_after(fail_from - 1, {{"playlist", nullptr}}, {error}));
		}
		if (stuck) {
			// With a first page of 40 the cursor is "39". The page asked for after "39" then names
			// "39" as its own end and still promises more, so following it would lead to the same
			// request again.
			const std::string cursor = std::to_string(FIRST_PAGE - 1);
			const json page = {{"pageInfo", {{"hasNextPage", true}, {"endCursor", cursor}}},
					   {"edges", json::array()}};
			const json playlist_page = {{"playlist", {{"id", "big"}, {"tracks", page}}}};
			peer->script(page_after(FIRST_PAGE - 1, playlist_page, nullptr));
		}
	}

	// The tracks of a collection's first page, asked for before the rest.
	static constexpr int FIRST_PAGE = 40;

	// Runs one whole fetch with a new fetcher and returns its result. Nothing is carried over
	// between calls except what the collection itself holds. A ret_t is true when it carries an
	// error, so EXPECT_FALSE on it expects success.
	ret_t fetch(const std::shared_ptr<qarn_collection> &c)
	{
		auto fetcher = make_collection_fetcher_factory()(collection_peers_of(app.get()), c);
		return run_root([&](qarn_promise *root) { return fetcher->start_collection_header_fetch(root, qarn_now()); });
	}

	// Reads the whole list in its order, so a comparison with the published ids also catches
	// tracks that were swapped, lost or doubled.
	std::vector<std::string> held_ids(qarn_collection &c)
	{
		std::vector<std::string> ids;
		for (const qarn_track_id &id : c.get_track_ids(0, c.get_num_tracks()))
			ids.emplace_back(id.view());
		return ids;
	}

	// Counts records, not occurrences, and only those at INFO: the same words logged as a warning
	// or an error are not found.
	static size_t count_texts(captured_log &log, const std::string &part)
	{
		const std::vector<std::string> texts = log.texts(LOG_COLLECTION, log_severity::INFO);
		return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string &t) {
			return t.find(part) != std::string::npos;
		}));
	}

	std::shared_ptr<qarn_collection> collection;
};

TEST_F(fetch_collection_test, a_long_collection_comes_in_pages_by_cursor_and_early_parts)
{
	const std::vector<std::string> ids = numbered("b", 500);
	publish(ids, "snap-1");
	captured_log log;

	ASSERT_FALSE(fetch(collection));

	// The header request has no cursor and brings tracks 0 to 39. Each later page moves the cursor
	// on by 100, from 39 to 139 and up to 439, and the sixth request brings the last 60 tracks.
	const std::vector<std::pair<std::string, std::string>> expected = {
		{"Collection", ""}, {"Collection", "39"}, {"Collection", "139"},
		{"Collection", "239"}, {"Collection", "339"}, {"Collection", "439"},
	};
	EXPECT_EQ(operations(), expected);
	std::vector<int> firsts;
	for (const json &r : seen()) {
		firsts.push_back(r["variables"]["first"].get<int>());
		EXPECT_TRUE(r["problems"].empty()) << r;
	}
	// The last request still asks for 100 although only 60 tracks remain; the end is learnt from
	// the reply, not worked out beforehand.
	EXPECT_EQ(firsts, (std::vector<int>{40, 100, 100, 100, 100, 100}));
	// Handed over at 40 and 140 while pages remained, then whole.
	EXPECT_EQ(count_texts(log, "Successfully pre-loaded part of collection"), 2u);
	EXPECT_EQ(count_texts(log, "Successfully loaded collection"), 1u);

	EXPECT_EQ(held_ids(*collection), ids);
	EXPECT_TRUE(collection->has_current_snapshot());
	// The length is summed over all pages: 500 tracks of 200 seconds make 100,000 seconds. A page
	// counted twice or left out would show here.
	EXPECT_EQ(collection->get_total_duration(), 500 * 200 * NS_PER_SEC);
	EXPECT_EQ(collection->get_title(), "Big one");
	EXPECT_EQ(db->get_track_count(), 500);
	EXPECT_STREQ(full_of("b499").title, "Title b499");
	EXPECT_EQ(collection->get_num_tracks_playable(), 500);
	EXPECT_EQ(collection->get_total_duration_playable(), 500 * 200 * NS_PER_SEC);

	// An unchanged snapshot ends the next fetch after the header.
	const size_t sent = seen().size();
	ASSERT_FALSE(fetch(collection));
	EXPECT_EQ(seen().size(), sent + 1);
	EXPECT_EQ(held_ids(*collection), ids);
}

TEST_F(fetch_collection_test, a_refetch_that_fails_midway_keeps_the_whole_previous_list)
{
	const std::vector<std::string> old_ids = numbered("old", 500);
	publish(old_ids, "snap-1");
	ASSERT_FALSE(fetch(collection));

	// The new snapshot's fourth page fails: neither the first 40 nor 140
	// of the new list replace the 500 held, in memory or on disk.
	publish(numbered("new", 500), "snap-2", 240);
	EXPECT_TRUE(fetch(collection));
	EXPECT_EQ(held_ids(*collection), old_ids);
	// The list held is still that of snap-1, so it must not pass for current. If it did, the next
	// fetch would stop after the header and never bring the new list.
	EXPECT_FALSE(collection->has_current_snapshot());
	EXPECT_NE(collection->time_last_content_failed, 0);
	EXPECT_TRUE(collection->issue_last_content_failed);
	// Unloading drops the list from memory, so the ids compared next are those read back from
	// storage.
	ASSERT_FALSE(collection->unload_data(QARN_FFL));
	ASSERT_FALSE(collection->load_data(false, QARN_FFL));
	EXPECT_EQ(held_ids(*collection), old_ids);

	// The complete new list, shorter, replaces it.
	publish(numbered("new", 300), "snap-2");
	// This list of 300 also needs the page after "239". The fetch can succeed only because the
	// scripted failure was used up by the one request it answered.
	ASSERT_FALSE(fetch(collection));
	EXPECT_EQ(held_ids(*collection), numbered("new", 300));
	EXPECT_TRUE(collection->has_current_snapshot());
	EXPECT_EQ(collection->time_last_content_failed, 0);
}

TEST_F(fetch_collection_test, a_back_end_repeating_its_cursor_is_not_asked_forever)
{
	publish(numbered("old", 60), "snap-1");
	ASSERT_FALSE(fetch(collection));
	publish(numbered("new", 60), "snap-2", -1, json::object(), true);
	const size_t sent = seen().size();

	EXPECT_EQ(ret_code(fetch(collection)), FAIL_BAD_DATA);
	// One request for the header and one for the page that repeats "39"; the repeat is noticed
	// before a third is sent.
	EXPECT_EQ(seen().size(), sent + 2);
	EXPECT_EQ(held_ids(*collection), numbered("old", 60));
	EXPECT_FALSE(collection->has_current_snapshot());
}

TEST_F(fetch_collection_test, endless_paging_fails_the_fetch_at_its_bounds)
{
	publish(numbered("old", 60), "snap-1");
	ASSERT_FALSE(fetch(collection));

	// A back end with always another cursor, each a new one.
	const auto empty_page = [](int n) {
		return json{{"pageInfo", {{"hasNextPage", true}, {"endCursor", "c" + std::to_string(n)}}},
			    {"edges", json::array()}};
	};
	// Pages are handed to the fetcher directly, so the page limit is reached without hundreds of
	// requests.
	auto fetcher = qarn_fetch_collection_qarn::create(collection_peers_of(app.get()), collection);
	captured_log log;
	ret_t result;
	int pages = 0;
	// The count goes up before each read, so it includes the page that is refused. The extra 10
	// ends the loop if the limit ever stops working, and the next check then fails instead of the
	// test hanging.
	while (!result && pages < COLLECTION_MAX_PAGES + 10)
		result = fetcher->read_tracks(empty_page(++pages));
	// The page that reaches the limit is itself refused, because it still announces another one
	// after it. The cursors c1, c2 and so on all differ, so the check for a repeated cursor cannot
	// be what ends the loop.
	EXPECT_EQ(pages, COLLECTION_MAX_PAGES);
	ASSERT_EQ(ret_code(result), FAIL_BAD_DATA);
	EXPECT_NE(result->get_message().find("more than 400 pages"), std::string::npos) << ret_to_string(result);
	EXPECT_EQ(log.texts(LOG_COLLECTION, log_severity::ERROR).size(), 1u);

	// A back end whose header alone brings more tracks than any collection
	// holds: none of them is read, the fetch fails and the held list stays.
	json edges = json::array();
	// The loop runs up to and including the limit, which makes one edge more than is allowed.
	for (size_t i = 0; i <= COLLECTION_MAX_TRACKS; ++i)
		edges.push_back({{"node", {{"id", "x"}}}});
	const json page = {{"pageInfo", {{"hasNextPage", true}, {"endCursor", "next"}}}, {"edges", std::move(edges)}};
	const json playlist = {{"id", "big"}, {"name", "Big one"}, {"snapshot", "snap-3"}, {"tracks", page}};
	// Only the operation name is given, so this answers the header request of the next fetch,
	// whatever its variables.
	peer->script({{"service", "api"},
		      {"request_json", {{"operationName", "Collection"}}},
		      {"status", 200},
		      {"json", {{"data", {{"playlist", playlist}}}}}});
	const size_t sent = seen().size();
	const int32_t tracks_before = db->get_track_count();
	EXPECT_EQ(ret_code(fetch(collection)), FAIL_BAD_DATA);
	EXPECT_EQ(seen().size(), sent + 1);
	EXPECT_EQ(db->get_track_count(), tracks_before);
	EXPECT_EQ(held_ids(*collection), numbered("old", 60));
	EXPECT_TRUE(collection->issue_last_content_failed);
	// The same log has been capturing since the page limit was tried: one error from there and one
	// from this fetch.
	EXPECT_EQ(log.texts(LOG_COLLECTION, log_severity::ERROR).size(), 2u);
}

// A page's text in its record is cut like any log text, whatever the back
// end puts in it.
TEST_F(fetch_collection_test, an_empty_page_of_any_size_makes_a_short_record)
{
	auto fetcher = qarn_fetch_collection_qarn::create(collection_peers_of(app.get()), collection);
	const json page = {{"pageInfo", {{"hasNextPage", false}}},
			   {"edges", json::array()},
			   {"note", std::string(1 << 20, 'x')}};
	captured_log log;
	EXPECT_FALSE(fetcher->read_tracks(page));
	EXPECT_EQ(count_texts(log, "Collection seems empty"), 1u);
	// Twice the limit leaves room for the words around the cut text. The failure message is cut as
	// well, so that a failing check does not print the whole megabyte.
	for (const captured_log::record &record : log.records())
		EXPECT_LT(record.text.size(), 2 * LOG_TEXT_MAX_BYTES) << record.text.substr(0, 200);
}

// Every field of a page with a type the catalogue never sends, null, a
// number out of range or a huge text, and a huge id or cursor: the page is
// read or refused, and every record and result stays short.
TEST_F(fetch_collection_test, every_page_field_mistyped_or_huge_makes_short_records)
{
	const std::string big(1 << 20, 'c');
	// Includes the largest unsigned 64-bit number, which no signed 64-bit integer can hold, and
	// doubles far beyond any integer type. A few values do fit some fields, such as true for
	// hasNextPage, and those pages may well be read.
	const json odd_values[] = {nullptr, 1e308, -1e308, 18446744073709551615u, -1, true, json::array(),
				   json::object(), big};
	const json base = {{"pageInfo", {{"hasNextPage", true}, {"endCursor", "next"}}},
			   {"edges", {{{"node", {{"id", "t1"}, {"durationMs", 200000}}}}}}};
	const char *fields[] = {"/pageInfo", "/pageInfo/hasNextPage", "/pageInfo/endCursor", "/edges",
				"/edges/0",  "/edges/0/node",         "/edges/0/node/id"};
	const auto check_short = [](captured_log &log, const ret_t &result) {
		EXPECT_LT(ret_to_string(result).size(), 2 * LOG_TEXT_MAX_BYTES) << ret_to_string(result).substr(0, 200);
		for (const captured_log::record &record : log.records())
			EXPECT_LT(record.text.size(), 2 * LOG_TEXT_MAX_BYTES) << record.text.substr(0, 200);
	};
	for (const char *field : fields)
		for (const json &odd : odd_values) {
			SCOPED_TRACE(std::string(field) + " " + odd.dump().substr(0, 40));
			json page = base;
			// Each page starts as a copy of the good one, so exactly one field is odd at a time: 7
			// fields with 9 values make 63 pages.
			page[json::json_pointer(field)] = odd;
			// A new fetcher for each page: one that remembered the cursor "next" from the page
			// before would refuse this one for that reason and hide how the odd field is handled.
			auto fetcher = qarn_fetch_collection_qarn::create(collection_peers_of(app.get()), collection);
			captured_log log;
			check_short(log, fetcher->read_tracks(page));
			// The same page again: a cursor handed back is refused by name.
			check_short(log, fetcher->read_tracks(page));
		}
	captured_log log;
	check_short(log, collection->validate_id(big));
}

TEST_F(fetch_collection_test, tracks_that_cannot_be_stored_are_counted_and_left_out)
{
	// This track has the catalogue's default data, so its id is the only thing that can rule it
	// out. "short" has an ordinary id and fails by its 100 milliseconds.
	const std::string too_long(129, 'x');
	publish({"good1", "short", too_long, "good2"}, "snap-1", -1, {{"short", {{"durationMs", 100}}}});
	captured_log log;
	ASSERT_FALSE(fetch(collection));
	EXPECT_EQ(held_ids(*collection), (std::vector<std::string>{"good1", "good2"}));
	EXPECT_EQ(collection->get_num_not_playable_tracks(), 2);
	EXPECT_EQ(count_texts(log, "Bad track data: "), 2u);

	// A refetch counts the list it brings, not the sum of every fetch.
	publish({"good1", "short", too_long, "good2"}, "snap-2", -1, {{"short", {{"durationMs", 100}}}});
	// The snapshot had to change for this check: under "snap-1" the fetch would end after the
	// header and the count of 2 would merely be left over. Adding up across fetches would give 4.
	ASSERT_FALSE(fetch(collection));
	EXPECT_EQ(collection->get_num_not_playable_tracks(), 2);
}

TEST_F(fetch_collection_test, a_fetched_collection_and_its_tracks_survive_a_restart)
{
	const std::vector<std::string> ids = numbered("p", 150);
	publish(ids, "snap-1");
	ASSERT_FALSE(fetch(collection));

	// What was packed is all that the new object receives of the old one. The header comes from
	// unpack_data, the list from load_data, and the tracks from the reopened database.
	collection_data saved;
	ASSERT_FALSE(collection->pack_data(saved));
	db->reopen();
	auto restored = qarn_collection::create(collection_peers_of(app.get()), "big", make_collection_fetcher_factory());
	ASSERT_FALSE(restored->unpack_data(saved));
	ASSERT_FALSE(restored->load_data(false, QARN_FFL));
	EXPECT_EQ(held_ids(*restored), ids);
	EXPECT_TRUE(restored->has_current_snapshot());
	EXPECT_EQ(db->get_track_count(), 150);
	EXPECT_STREQ(full_of("p149").title, "Title p149");

	// Nothing new: the restored collection asks for the header alone.
	const size_t sent = seen().size();
	ASSERT_FALSE(fetch(restored));
	EXPECT_EQ(seen().size(), sent + 1);
}

TEST_F(fetch_collection_test, bad_replies_and_missing_preconditions_fail_without_harm)
{
	struct refusal {
		const char *name;
		std::string country;
		bool token;
	};
	for (const refusal &c : {refusal{"no market", "", true}, refusal{"no token", "SE", false}}) {
		SCOPED_TRACE(c.name);
		// Each case sets both the market and the token, so the second one fails for its missing
		// token and not for the empty market left by the first.
		zone->iso_country = c.country;
		if (c.token)
			app->find<fake_auth>()->token = "tok-player";
		else
			app->find<fake_auth>()->token.reset();
		EXPECT_EQ(ret_code(fetch(collection)), FAIL_NOT_READY);
	}
	// Nothing was fetched earlier in this test, so an empty list proves that both refusals came
	// before any request was sent.
	EXPECT_TRUE(seen().empty());
	// Both must be back before the bad replies are tried, or each fetch would be refused before it
	// asked for one.
	zone->iso_country = "SE";
	app->find<fake_auth>()->token = "tok-player";

	for (const char *scenario : {"null-data", "no-data", "empty-body", "not-json", "http-500", "errors-with-data",
				     "deep", "two-errors"}) {
		SCOPED_TRACE(scenario);
		fault(scenario);
		// A new collection for each scenario, so the failure time and issue checked below cannot
		// stem from the one before.
		auto c = qarn_collection::create(collection_peers_of(app.get()), "pl-1", make_collection_fetcher_factory());
		captured_log log;
		EXPECT_TRUE(fetch(c));
		EXPECT_NE(c->time_last_header_failed, 0);
		EXPECT_TRUE(c->issue_last_header_failed);
		EXPECT_EQ(c->get_num_tracks(), 0);
	}
	// The loop accepts any error; this pins the code for a reply whose data is null.
	fault("null-data");
	auto c = qarn_collection::create(collection_peers_of(app.get()), "pl-1", make_collection_fetcher_factory());
	EXPECT_EQ(ret_code(fetch(c)), FAIL_MISS_DATA);
}

TEST_F(fetch_collection_test, the_catalogue_statistics_reach_the_status_and_a_bad_reply_changes_nothing)
{
	auto known = qarn_collection::create(collection_peers_of(app.get()), "pl-1", make_collection_fetcher_factory());
	EXPECT_FALSE(run_root([&](qarn_promise *root) { return known->update_track_statistics(root); }));
	const nlohmann::json sent = last_seen();
	EXPECT_EQ(sent["operationName"], "CollectionStats");
	EXPECT_EQ(sent["variables"], (json{{"collectionId", "pl-1"}, {"market", "SE"}}));
	json_ptr status = known->get_json(false);
	// The default of -1 sets a missing field apart from a count of zero.
	EXPECT_EQ(json_get_int(status.get(), "num_tracks_licensed", -1), 5);
	EXPECT_EQ(json_get_int(status.get(), "num_tracks_explicit", -1), 1);
	EXPECT_NE(json_get_string(status.get(), "licensed_duration"), "PT0S");

	// A duration beyond what nanoseconds hold is no duration; the counts
	// of the same reply are taken.
	const json stats = {{"explicit", 2}, {"playable", 6}, {"playableDuration", 1e30}};
	peer->script({{"service", "api"},
		      {"request_json", {{"operationName", "CollectionStats"}}},
		      {"status", 200},
		      {"json", {{"data", {{"playlist", {{"trackStatistics", stats}}}}}}}});
	captured_log log;
	EXPECT_FALSE(run_root([&](qarn_promise *root) { return known->update_track_statistics(root); }));
	status = known->get_json(false);
	EXPECT_EQ(json_get_int(status.get(), "num_tracks_licensed", -1), 6);
	// 1e30 does not fit in a signed 64-bit count of nanoseconds, which ends near 9.2e18. The
	// duration therefore reads as zero, replacing the valid one of the first reply.
	EXPECT_EQ(json_get_string(status.get(), "licensed_duration"), "PT0S");
	EXPECT_EQ(log.texts(LOG_COLLECTION, log_severity::WARN).size(), 1u);

	fault("null-data");
	auto odd = qarn_collection::create(collection_peers_of(app.get()), "pl-2", make_collection_fetcher_factory());
	EXPECT_EQ(ret_code(run_root([&](qarn_promise *root) { return odd->update_track_statistics(root); })),
		  FAIL_MISS_DATA);
	status = odd->get_json(false);
	// Zero, not the default of -1: the field is present in the status, and the failed reply put
	// nothing in it.
	EXPECT_EQ(json_get_int(status.get(), "num_tracks_licensed", -1), 0);
}

} // namespace
} // namespace qarn::test
