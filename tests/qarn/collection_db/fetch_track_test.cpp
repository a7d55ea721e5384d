/*
 * Follows track metadata from a catalogue reply into the track database. The batch tests fill the
 * fixture's catalogue, send ids through fetch(), and compare the returned error, the index and
 * full records and the request the peer saw. The last two tests hand single JSON nodes straight to
 * parse_graphql_track, so field rules are tried without a request. Catalogue, token and market are
 * shared state that has to be set before a fetch, and a counter must be read before the step it
 * measures.
 */
#include "qarn/collection_db/fetch_track.h"
#include "qarn/collection_db/queue_collection.h"
#include "tests/qarn/collection_db/catalogue_fixture.h"
#include "tests/qarn/collection_db/collection_peers_of.h"
#include "qarn/log/json_log.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

using nlohmann::json;

class fetch_track_test : public catalogue_fixture {
protected:
	// Runs one batch to its end and gives a single result, whether start_fetch refuses it, as it
	// does without a token, or the reply makes it fail later. The list may hold at most 100 ids,
	// since create gives no fetcher for more.
	ret_t fetch(std::vector<std::string> ids)
	{
		auto fetcher = qarn_fetch_track::create(collection_peers_of(app.get()), std::move(ids));
		EXPECT_TRUE(fetcher);
		return run_root([&](qarn_promise *root) { return fetcher->start_fetch(root, 0); });
	}
};

TEST_F(fetch_track_test, a_batch_stores_every_delivered_track_and_flags_the_missing_ones)
{
	// An empty object stands for the fixture's default track, whose texts are built from its id;
	// the others override the fields under test. 499 and 500 ms sit on either side of the shortest
	// duration that is stored.
	write_catalogue({{"tracks",
			  {{"plain", json::object()},
			   {"short", {{"durationMs", 499}}},
			   {"shortest", {{"durationMs", 500}}},
			   {"blocked", {{"isAvailable", false}, {"explicit", true}, {"recognizability", 100}}},
			   {"six", {{"artists", {{{"id", "a1"}, {"name", "One"}}, {{"id", "a2"}, {"name", "Two"}},
						 {{"id", "a3"}, {"name", "Three"}}, {{"id", "a4"}, {"name", "Four"}},
						 {{"id", "a5"}, {"name", "Five"}}, {{"id", "a6"}, {"name", "Six"}}}}}}}}});
	// A record made beforehand is what separates withdrawn from never-seen: neither is in the
	// catalogue, but there is something to flag only for the first. It is added before the count
	// is taken, so the growth of 5 comes from plain, short, shortest, blocked and six.
	qarn_track *known = nullptr;
	ASSERT_FALSE(db->get_or_add(qarn_track_id("withdrawn"), &known));
	const int32_t before = db->get_track_count();

	const ret_t result = fetch({"plain", "short", "shortest", "blocked", "six", "withdrawn", "never-seen"});

	// The one track too short to store fails the batch; the others are in.
	ASSERT_TRUE(result);
	EXPECT_EQ(ret_code(result), FAIL_BAD_DATA) << ret_to_string(result);
	EXPECT_EQ(ret_chain_length(result), 1u);
	EXPECT_EQ(db->get_track_count(), before + 5);
	EXPECT_EQ(record("never-seen"), nullptr);

	const qarn_track *plain = record("plain");
	ASSERT_NE(plain, nullptr);
	EXPECT_EQ(plain->duration_ms, 200000);
	EXPECT_EQ(plain->recognizability, 127);
	EXPECT_EQ(plain->num_artists, 1);
	EXPECT_EQ(plain->artist_hashes[0], fnv1a_32_cstr("Artist plain"));
	EXPECT_EQ(plain->album_hash, fnv1a_32_cstr("Album plain"));
	EXPECT_EQ(plain->flags & (track_flag::UNLICENSED | track_flag::UNAVAILABLE | track_flag::SYNC_DIRTY), 0u);
	EXPECT_GT(plain->time_synced, 0);
	const qarn_track_full full = full_of("plain");
	EXPECT_STREQ(full.title, "Title plain");
	EXPECT_STREQ(full.album_id, "al-plain");
	EXPECT_EQ(full.images[0].get_url(), peer->url("images") + "/plain.jpg");
	EXPECT_EQ(full.images[0].width, 800);

	// Too short: read, counted as delivered, never written; the answer is
	// taken as it stands, so the next update does not ask again at once.
	const qarn_track *short_one = record("short");
	ASSERT_NE(short_one, nullptr);
	EXPECT_EQ(short_one->disk_offset, 0);
	EXPECT_GT(short_one->time_synced, 0);
	EXPECT_EQ(short_one->flags & track_flag::UNAVAILABLE, 0u);
	EXPECT_NE(record("shortest")->disk_offset, 0);

	EXPECT_EQ(record("blocked")->flags & (track_flag::UNLICENSED | track_flag::EXPLICIT),
		  track_flag::UNLICENSED | track_flag::EXPLICIT);
	// The scale of 0 to 100 is stretched to 0 to 255: 100 gives 255, and 50 gives 127 because
	// 127.5 is cut.
	EXPECT_EQ(record("blocked")->recognizability, 255);
	EXPECT_EQ(record("six")->num_artists, 5);
	EXPECT_STREQ(full_of("six").artists[4], "Five");

	// Absence from the reply counts as an answer too: the known record stays, gains both flags and
	// gets a sync time.
	const qarn_track *withdrawn = record("withdrawn");
	EXPECT_EQ(withdrawn->flags & (track_flag::UNAVAILABLE | track_flag::UNLICENSED),
		  track_flag::UNAVAILABLE | track_flag::UNLICENSED);
	EXPECT_GT(withdrawn->time_synced, 0);

	const json sent = last_seen();
	EXPECT_EQ(sent["operationName"], "Tracks");
	EXPECT_EQ(sent["auth"], "Bearer tok-player");
	EXPECT_EQ(sent["variables"]["market"], "SE");
	EXPECT_TRUE(sent["problems"].empty()) << sent;
}

TEST_F(fetch_track_test, unchanged_metadata_is_not_written_again_yet_synced_and_survives_a_restart)
{
	write_catalogue({{"tracks", {{"same", json::object()}}}});
	ASSERT_FALSE(fetch({"same"}));
	const int32_t writes = db->full_writes;
	// The flag is raised by hand so that its clearing by the second fetch can be seen. That fetch
	// brings the same metadata, so the write counter must stand still while the index record is
	// updated.
	ASSERT_FALSE(db->change_flags(qarn_track_id("same"), track_flag::SYNC_DIRTY, 0, QARN_FFL));

	ASSERT_FALSE(fetch({"same"}));
	EXPECT_EQ(db->full_writes, writes);
	EXPECT_EQ(record("same")->flags & track_flag::SYNC_DIRTY, 0u);

	db->reopen();
	ASSERT_NE(record("same"), nullptr);
	EXPECT_EQ(record("same")->duration_ms, 200000);
	EXPECT_STREQ(full_of("same").title, "Title same");
}

TEST_F(fetch_track_test, nothing_is_sent_without_ids_market_or_token)
{
	struct refusal {
		const char *name;
		std::vector<std::string> ids;
		std::string country;
		bool token;
		ret_code_t code;
	};
	// An empty list is a success with nothing to do, while a missing market or token is reported
	// as not ready. None of the rows may reach the peer.
	const refusal cases[] = {
		{"no ids", {}, "SE", true, T_OK},
		{"no market", {"t1"}, "", true, FAIL_NOT_READY},
		{"no token", {"t1"}, "SE", false, FAIL_NOT_READY},
	};
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.name);
		zone->iso_country = c.country;
		if (c.token)
			app->find<fake_auth>()->token = "tok-player";
		else
			app->find<fake_auth>()->token.reset();
		EXPECT_EQ(ret_code(fetch(c.ids)), c.code);
	}
	EXPECT_TRUE(seen().empty());

	ret_t refused;
	// The size limit is enforced by create, before anything is started: 101 ids are refused and
	// 100 pass. The token is still unset from the last row above, so create itself does not depend
	// on one.
	EXPECT_FALSE(qarn_fetch_track::create(collection_peers_of(app.get()), numbered("x", 101), &refused));
	EXPECT_EQ(ret_to_string(refused).find("qarn_fetch_track's size limit is 100") != std::string::npos, true)
		<< ret_to_string(refused);
	EXPECT_TRUE(qarn_fetch_track::create(collection_peers_of(app.get()), numbered("x", 100)));
}

TEST_F(fetch_track_test, bad_replies_fail_the_batch_and_store_nothing)
{
	const int32_t before = db->get_track_count();
	for (const char *scenario : {"null-data", "no-data", "empty-body", "not-json", "http-500", "errors-with-data",
				     "deep", "two-errors"}) {
		SCOPED_TRACE(scenario);
		captured_log log;
		fault(scenario);
		const ret_t result = fetch({"t1"});
		EXPECT_TRUE(result);
	}
	// The loop accepts any error; this run pins the code for one scenario. The count is compared
	// last, so a record left by an earlier scenario would show.
	fault("null-data");
	EXPECT_EQ(ret_code(fetch({"t1"})), FAIL_MISS_DATA);
	EXPECT_EQ(db->get_track_count(), before);
}

TEST_F(fetch_track_test, queued_tracks_resolve_through_the_catalogue)
{
	write_catalogue({{"tracks", {{"q1", json::object()}, {"q2", json::object()}}}});
	auto queue = std::make_shared<qarn_queue_collection>(make_track_fetcher_factory());
	ASSERT_FALSE(queue->init(collection_peers_of(app.get())));
	ASSERT_FALSE(queue->append_tracks({"q1", "nowhere", "q2"}));

	EXPECT_FALSE(run_root([&](qarn_promise *root) { return queue->prepare_tracks(qarn_now(), root); }));
	EXPECT_EQ(last_seen()["variables"]["trackIds"], (json{"q1", "nowhere", "q2"}));
	// The unknown track holds the ones behind it until its attempts are
	// spent; the known ones are stored.
	EXPECT_EQ(queue->get_num_tracks(), 1);
	// q2 is stored although it is not schedulable yet: nowhere sits between them, so just q1 is
	// ahead of the gap.
	EXPECT_TRUE(db->has_full_track(qarn_track_id("q2")));
	ASSERT_FALSE(queue->shutdown());
}

TEST_F(fetch_track_test, one_track_object_is_read_by_the_rules_of_its_fields)
{
	struct track_case {
		const char *name;
		json node;
		ret_code_t code;
		std::function<void(const qarn_track &, const qarn_track_full &)> check;
	};
	const std::string id128(128, 'i');
	// The base has no id and a duration above the 500 ms minimum, so a refusal comes from what the
	// row adds or leaves out.
	const json base = {{"title", "T"}, {"durationMs", 1000}};
	auto with = [&](json fields) {
		json node = base;
		node.update(fields);
		return node;
	};
	// A bad id refuses the track, with 128 characters as the longest accepted. Recognizability out
	// of range, such as 101 or -1, is stored as 0 and refuses nothing.
	const track_case cases[] = {
		{"id of 128 characters", with({{"id", id128}}), T_OK, nullptr},
		{"id of 129 characters", with({{"id", id128 + "i"}}), FAIL_BAD_DATA, nullptr},
		{"no id", base, FAIL_BAD_DATA, nullptr},
		{"empty id", with({{"id", ""}}), FAIL_BAD_DATA, nullptr},
		{"not an object", json::array({1, 2}), FAIL_BAD_DATA, nullptr},
		{"recognizability 50", with({{"id", "r50"}, {"recognizability", 50}}), T_OK,
		 [](const qarn_track &t, const qarn_track_full &) { EXPECT_EQ(t.recognizability, 127); }},
		{"recognizability 0", with({{"id", "r0"}, {"recognizability", 0}}), T_OK,
		 [](const qarn_track &t, const qarn_track_full &) { EXPECT_EQ(t.recognizability, 0); }},
		{"recognizability 101", with({{"id", "r101"}, {"recognizability", 101}}), T_OK,
		 [](const qarn_track &t, const qarn_track_full &) { EXPECT_EQ(t.recognizability, 0); }},
		{"recognizability -1", with({{"id", "rm1"}, {"recognizability", -1}}), T_OK,
		 [](const qarn_track &t, const qarn_track_full &) { EXPECT_EQ(t.recognizability, 0); }},
		{"available as text", with({{"id", "avail"}, {"isAvailable", "true"}, {"explicit", "true"}}), T_OK,
		 [](const qarn_track &t, const qarn_track_full &) {
			 EXPECT_EQ(t.flags & (track_flag::UNLICENSED | track_flag::EXPLICIT), track_flag::EXPLICIT);
		 }},
		{"no availability", with({{"id", "noavail"}}), T_OK,
		 [](const qarn_track &t, const qarn_track_full &) { EXPECT_NE(t.flags & track_flag::UNLICENSED, 0u); }},
		{"null artist", with({{"id", "nullartist"}, {"artists", {nullptr, {{"id", "a"}, {"name", "B"}}}}}), T_OK,
		 [](const qarn_track &t, const qarn_track_full &f) {
			 // A null artist keeps its place with hash 0, so hashes and names stay aligned by
			 // index and B remains at 1.
			 EXPECT_EQ(t.num_artists, 2);
			 EXPECT_EQ(t.artist_hashes[0], 0u);
			 EXPECT_EQ(t.artist_hashes[1], fnv1a_32_cstr("B"));
			 EXPECT_STREQ(f.artists[1], "B");
		 }},
		{"long texts are cut, a long album id is dropped",
		 with({{"id", "long"},
		       {"title", std::string(300, 't')},
		       {"isrc", "SEAAA0000000099"},
		       {"album", {{"id", std::string(200, 'a')}, {"title", ""}}},
		       {"display", {{"colors", {{"primary", {{"hex", "#1122334455"}}}}}}}}),
		 T_OK,
		 [](const qarn_track &t, const qarn_track_full &f) {
			 // Texts are cut to 255, 12 and 7 characters here: the 15-character isrc loses its
			 // last three, and the colour keeps the hash sign and six digits. The album id is
			 // emptied instead, as a shortened one would name a different album.
			 EXPECT_EQ(std::string(f.title), std::string(255, 't'));
			 EXPECT_STREQ(f.isrc, "SEAAA0000000");
			 EXPECT_STREQ(f.album_id, "");
			 EXPECT_STREQ(f.album_color_primary, "#112233");
			 EXPECT_EQ(t.album_hash, 0u);
		 }},
	};
	for (const track_case &c : cases) {
		SCOPED_TRACE(c.name);
		captured_log log;
		qarn_track_full full;
		const ret_t ret = parse_graphql_track(full, c.node, *db, 1000);
		EXPECT_EQ(ret_code(ret), c.code) << ret_to_string(ret);
		// The full record is fetched by id, so the check sees what the parser stored and not just
		// the struct it filled.
		if (c.check && !ret)
			c.check(*full.index_record, full_of(full.id.c_str()));
	}
}

// Every field a track node is read for, with a type the catalogue never
// sends, null, a number out of range, a huge text or nothing: the node is
// stored or refused, and every record and result stays short.
TEST_F(fetch_track_test, every_field_mistyped_or_huge_makes_short_records)
{
	const std::string big(1 << 20, 'b');
	// These nine values and a node without the field make ten nodes per field.
	// 18446744073709551615 is the largest unsigned 64-bit number and does not fit a signed one.
	const json odd_values[] = {nullptr, 1e308,          -1e308, 18446744073709551615u, -1,
				   true,    json::array(), json::object(), big};
	// The place of each field, as a JSON pointer into the node.
	const char *fields[] = {"/id",
				"/title",
				"/album",
				"/album/id",
				"/album/title",
				"/artists",
				"/artists/0",
				"/artists/0/id",
				"/artists/0/name",
				"/display",
				"/display/image",
				"/display/image/size",
				"/display/colors/primary",
				"/display/colors/primary/hex",
				"/display/colors/secondary/hex",
				"/isrc",
				"/isAvailable",
				"/explicit",
				"/durationMs",
				"/recognizability"};
	const json base = {{"id", "t"},
			   {"title", "T"},
			   {"album", {{"id", "al"}, {"title", "A"}}},
			   {"artists", {{{"id", "ar"}, {"name", "N"}}}},
			   {"display", {{"image", {{"size", "https://img/t.jpg"}}},
					{"colors", {{"primary", {{"hex", "#112233"}}}, {"secondary", {{"hex", "#445566"}}}}}}},
			   {"isrc", "SEAAA0000001"},
			   {"isAvailable", true},
			   {"explicit", false},
			   {"durationMs", 200000},
			   {"recognizability", 50}};
	int n = 0;
	for (const char *field : fields) {
		const json::json_pointer at(field);
		std::vector<json> nodes;
		for (const json &odd : odd_values) {
			json node = base;
			node[at] = odd;
			nodes.push_back(std::move(node));
		}
		// Flattening turns the node into pairs of pointer and leaf, so erasing by prefix takes out
		// a whole subtree: /album removes /album/id and /album/title. erase returns the next
		// position, which keeps the loop valid.
		json missing = base.flatten();
		for (auto it = missing.begin(); it != missing.end();)
			it = it.key().starts_with(field) ? missing.erase(it) : std::next(it);
		nodes.push_back(missing.unflatten());
		for (json &node : nodes) {
			// A fresh record each time unless the id is the field under test.
			if (std::string_view(field) != "/id")
				node["id"] = "t" + std::to_string(++n);
			SCOPED_TRACE(std::string(field) + " " + node.dump().substr(0, 120));
			captured_log log;
			qarn_track_full full;
			const ret_t ret = parse_graphql_track(full, node, *db, 1000);
			EXPECT_TRUE(ret_code(ret) == T_OK || ret_code(ret) == FAIL_BAD_DATA) << ret_to_string(ret).substr(0, 200);
			// Error and log texts share a fixed bound, so a message may not grow with the field it
			// quotes.
			EXPECT_LT(ret_to_string(ret).size(), 2 * LOG_TEXT_MAX_BYTES);
			for (const captured_log::record &record : log.records())
				EXPECT_LT(record.text.size(), 2 * LOG_TEXT_MAX_BYTES) << record.text.substr(0, 200);
		}
	}
}

} // namespace
} // namespace qarn::test
