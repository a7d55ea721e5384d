// The pages of the channel store, one channel, one track and one collection
// over the real collection registry and channel store and the in-memory
// track database.

#include "qarn/channel_db/channel_db.h"
#include "qarn/channel_db/channel_schedule.h"
#include "qarn/collection_db/collection.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/collection_db/queue_track.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/webserver_handlers/handlers.h"
#include "qarn/webserver_pages/page_html.h"
#include "qarn/webserver_pages/track_collections.h"
#include "tests/qarn/collection_db/collection_peers_of.h"
#include "tests/qarn/track_db/memory_track_db.h"
#include "tests/qarn/webserver/web_fixture.h"
#include "tests/qarn/webserver_pages/page_checks.h"
#include "util/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace qarn::test {
namespace {

// Copies at most size - 1 bytes and fills what is left of that range with zeros. The last byte of
// the field is never written, so a text of size - 1 bytes or more is terminated only if that byte
// was zero beforehand.
void set_text(char *field, size_t size, const std::string &text)
{
	std::strncpy(field, text.c_str(), size - 1);
}

// Runs the web server over one set of stores that each test fills directly: track() writes a track
// and its full record, collection() builds and registers a list, and channels come from store. A
// test then fetches pages over HTTP and compares the markup with what it stored. Later changes to
// the stores are expected to show in the next fetch, which several tests rely on.
class ItemPages : public web_fixture {
protected:
	// Extends the base fixture's table rather than replacing it. SetUp looks up three of the
	// modules registered here by type, so dropping one of those makes its lookup assertion fail.
	qarn_module_table module_table() override
	{
		qarn_module_table table = web_fixture::module_table();
		qarn_register(table, timezone_module_descriptor);
		qarn_register(table, timeline_module_descriptor);
		qarn_register(table, memory_track_db_descriptor);
		qarn_register(table, collection_db_module_descriptor);
		qarn_register(table, channel_db_module_descriptor);
		qarn_register(table, queue_track_module_descriptor);
		qarn_register(table, webserver_handlers_module_descriptor);
		return table;
	}
	// The base class goes first because the lookups need its app. A failed ASSERT here keeps the
	// test body from running, so the tests use the three pointers without checking them again.
	void SetUp() override
	{
		web_fixture::SetUp();
		tracks = app->find<memory_track_db>();
		collections = app->find<qarn_collection_db>();
		store = app->find<qarn_channel_db>();
		ASSERT_NE(tracks, nullptr);
		ASSERT_NE(collections, nullptr);
		ASSERT_NE(store, nullptr);
	}

	// A known track with a full record: title, one artist, album.
	qarn_track &track(const std::string &id, const std::string &title, uint64_t flags = 0)
	{
		qarn_track &t = tracks->add(id, flags);
		qarn_track_full &full = tracks->fulls[id];
		set_text(full.title, sizeof full.title, title);
		set_text(full.artists[0], sizeof full.artists[0], "Artist " + title);
		set_text(full.artist_ids[0], sizeof full.artist_ids[0], "ar-" + id);
		set_text(full.album, sizeof full.album, "Album " + title);
		// Returned by reference so that a test can go on to change the stored entry, such as its
		// time_prefetched or its disk_offset.
		return t;
	}
	// A registered collection holding the tracks, as a complete fetch leaves it.
	std::shared_ptr<qarn_collection> collection(const std::string &id, const std::string &title,
						    const std::vector<std::string> &ids, duration_ns each = 180 * NS_PER_SEC)
	{
		// The collection is filled before it is registered, so the registry never holds it half
		// loaded. The loading calls return something false on success, hence EXPECT_FALSE around
		// each.
		auto c = qarn_collection::create(collection_peers_of(app.get()), id, {});
		EXPECT_FALSE(c->load_json({{"id", id}, {"name", title}, {"snapshot", "snap-1"}}));
		std::vector<fetched_track> list;
		// Each entry gets the same duration. It belongs to the list and is separate from the
		// duration the track database gives a track, so a test that needs the two to agree has to
		// set both. The ids need not be known to the track database yet.
		for (const std::string &t : ids)
			list.push_back({{qarn_track_id(t), false}, each});
		EXPECT_FALSE(c->set_tracks(list, false, qarn_now()));
		EXPECT_FALSE(collections->add_collection(c));
		return c;
	}
	// The id goes through url_part, so any text can be used as an id here. The test for ids with
	// slashes and dots builds its paths by hand instead, to send them raw.
	http_reply page(const std::string &prefix, const std::string &id)
	{
		return curl(prefix + url_part(id) + ".html");
	}

	// Borrowed from app, which owns the modules; they are valid only while it lives.
	memory_track_db *tracks = nullptr;
	qarn_collection_db *collections = nullptr;
	qarn_channel_db *store = nullptr;
};

// Uses the HOSTILE texts as ids, titles, channel names and an image address all at once, so that
// every place a page writes one of them is covered by the same search of the body.
TEST_F(ItemPages, EveryItemPageParsesAndShowsHostileIdsAndTextsEscaped)
{
	std::vector<std::string> ids(std::begin(HOSTILE), std::end(HOSTILE));
	for (const std::string &id : ids) {
		track(id, HOSTILE[1]);
		tracks->fulls[id].images[1] = image(std::string("http://img/") + HOSTILE[0], 80, 80);
	}
	// Gives one track a resource with a default key and value, so that a track page with a
	// resource is among those parsed.
	tracks->fulls[ids[0]].resources[{}] = {};
	collection(HOSTILE[2], HOSTILE[1], ids);
	ASSERT_NE(store->get_or_create(HOSTILE[2], qarn_channel_type::COLLECTION), nullptr);
	// This channel is put among the recent ones without being created in the store, so the channel
	// list has to write its id from the recent entry alone.
	store->set_recent_channel(HOSTILE[0], qarn_channel_type::SCHEDULE);
	ASSERT_FALSE(collections->get_queue_collection()->append_tracks(ids));
	zone->channel_id = HOSTILE[2];

	// Five fixed paths, then one for each of the six ids: eleven pages. The remote collection's id
	// is not registered here, yet its page must still answer 200.
	std::vector<std::string> paths = {"/channels.html", "/channel/" + url_part(HOSTILE[2]) + ".html",
					  "/collection/" + url_part(HOSTILE[2]) + ".html", "/collection/__QueueCollection__.html",
					  "/remote_collection/" + url_part(HOSTILE[3]) + ".html"};
	for (const std::string &id : ids)
		paths.push_back("/track/" + url_part(id) + ".html");
	for (const std::string &path : paths) {
		const http_reply r = curl(path);
		ASSERT_EQ(r.status, 200) << path;
		EXPECT_NE(r.headers.find("text/html"), std::string::npos) << path;
		EXPECT_EQ(html_errors(r.body), "") << path;
		// Searches for the whole text anywhere in the page, so quotes must be escaped in plain
		// text too, not just inside attributes. A lone &amp; that the page writes itself does not
		// match, since the fourth text also needs its raw <b>.
		for (const char *text : HOSTILE)
			EXPECT_EQ(r.body.find(text), std::string::npos) << path << " writes " << text << " unescaped";
		// Catches a script title that was cut short before its end tag, which the search for the
		// whole text would miss.
		EXPECT_EQ(r.body.find("<script>alert"), std::string::npos) << path;
		// The footer shows that the page was written to its end rather than broken off after a
		// valid start.
		EXPECT_NE(r.body.find("</footer>"), std::string::npos) << path;
	}
	// An id reaches a button's script as a URL part inside a script string.
	const std::string list = curl("/channels.html").body;
	// The ampersand is expected as an entity because it stands in markup; the id itself is in its
	// url_part form, so its quote cannot end the script string.
	EXPECT_NE(list.find("action=remove_channel&amp;id=" + url_part(HOSTILE[2]) + "\");"), std::string::npos);
	const std::string shown = page("/collection/", HOSTILE[2]).body;
	EXPECT_NE(shown.find("<b>" + html_text(HOSTILE[1]) + "</b>"), std::string::npos) << "the titles are shown, escaped";
	EXPECT_NE(shown.find("from_track_id=" + url_part(HOSTILE[1]) + "&amp;immediate=true"), std::string::npos);
}

// Looking at a page must not register what it asks for. The id "nope" is fetched twice, because a
// first request that created the collection would make the second one succeed. "(.*)" has the form
// of a match-all pattern and must be treated as just another unknown id.
TEST_F(ItemPages, ACollectionPageOfAnUnknownIdCreatesNothing)
{
	const int32_t before = collections->get_num_collections();
	for (const std::string path : {"/collection/nope.html", "/collection/(.*).html", "/collection/nope.html"}) {
		const http_reply r = curl(path);
		EXPECT_EQ(r.status, 500) << path;
		EXPECT_NE(r.body.find("unknown collection"), std::string::npos) << path << " " << r.body;
	}
	// The count also catches a collection registered under some other id, which the two lookups by
	// name would not see.
	EXPECT_EQ(collections->get_num_collections(), before);
	EXPECT_FALSE(collections->has_collection("nope"));
	EXPECT_FALSE(collections->has_collection("(.*)"));
}

// Ids as the back end hands them, slashes and dots included, each reach
// their own page.
TEST_F(ItemPages, IdsWithSlashesAndDotsHaveTheirPages)
{
	for (const std::string id : {"a//b", "x/../y", "/lead"}) {
		track(id, "Title of " + id);
		collection("c-" + id, "List of " + id, {id});
		// Without --path-as-is curl resolves dot segments before sending: /track/x/../y.html would
		// go out as /track/y.html and ask for a different track.
		const http_reply t = curl("/track/" + id + ".html", "--path-as-is");
		EXPECT_EQ(t.status, 200) << id;
		EXPECT_NE(t.body.find(html_text("Title of " + id)), std::string::npos) << id;
		// Taken after the collection is registered, so any growth comes from the page request, for
		// instance if the id were cut at a slash and the remainder created.
		const int32_t count = collections->get_num_collections();
		const http_reply c = curl("/collection/c-" + id + ".html", "--path-as-is");
		EXPECT_EQ(c.status, 200) << id;
		EXPECT_NE(c.body.find(html_text("List of " + id)), std::string::npos) << id;
		EXPECT_EQ(collections->get_num_collections(), count) << "no second collection for " << id;
	}
}

// Sets up the three cases a row can show: the stored channel the zone is on, another stored
// channel, and a recent channel the store does not hold.
TEST_F(ItemPages, ChannelListMarksTheZoneChannelAndKeepsRecentOnesNoLongerStored)
{
	ASSERT_NE(store->get_or_create("pl-zone", qarn_channel_type::COLLECTION), nullptr);
	ASSERT_NE(store->get_or_create("pl-other", qarn_channel_type::COLLECTION), nullptr);
	store->set_recent_channel("sch-gone", qarn_channel_type::SCHEDULE);
	zone->channel_id = "pl-zone";
	const http_reply r = curl("/channels.html");
	ASSERT_EQ(r.status, 200);
	const std::string indicator = "<td class='table__indicator-cell'><div class='table__indicator ";
	// The indicator, the image cell and the link are matched as one string, so the mark is proven
	// to be in the row of that very channel. The zone's channel carries play_pos and the other one
	// playback_start_now.
	EXPECT_NE(r.body.find(indicator + "play_pos'></div></td><td>(no image)</td><td><a href=\"/channel/pl-zone.html\">"),
		  std::string::npos);
	EXPECT_NE(r.body.find(indicator + "playback_start_now'></div></td><td>(no image)</td><td><a href=\"/channel/pl-other.html\">"),
		  std::string::npos);
	// The row has the bare id without a link and a question mark for what is not known; the type
	// comes from the set_recent_channel call.
	EXPECT_NE(r.body.find("<tr><td>sch-gone</td><td>?</td><td>schedule</td>"), std::string::npos);

	const http_reply detail = curl("/channel/pl-zone.html");
	ASSERT_EQ(detail.status, 200);
	EXPECT_NE(detail.body.find("<p><img src='' width='200px'></p>"), std::string::npos) << "no image: an empty source";
	EXPECT_EQ(detail.body.find("<h3>Slots</h3>"), std::string::npos) << "a collection channel has no slots";
	EXPECT_EQ(detail.body.find("<dt>Num slots</dt>"), std::string::npos);
	EXPECT_NE(detail.body.find("<p><a href=\"/collection/pl-zone.html\">"), std::string::npos) << detail.body;
	EXPECT_EQ(html_errors(detail.body), "");

	// The first path has an empty id. The test fixes only that the answer is not 200 and holds no
	// channel heading, not which error status is used.
	for (const char *missing : {"/channel/.html", "/channel/unknown.html"}) {
		const http_reply m = curl(missing);
		EXPECT_NE(m.status, 200) << missing;
		EXPECT_EQ(m.body.find("<h3>"), std::string::npos) << missing;
	}
}

TEST_F(ItemPages, ScheduleChannelPageListsItsSlotsWithTheirCollections)
{
	// The collection is registered so that the slot has something to link to; it needs no tracks
	// for that.
	collection(HOSTILE[2], HOSTILE[1], {});
	// The cast gives null if the store made a channel of another type, which the assertion below
	// stops before load_json is called.
	auto channel = std::dynamic_pointer_cast<qarn_channel_schedule>(
		store->get_or_create("sch-1", qarn_channel_type::SCHEDULE));
	ASSERT_NE(channel, nullptr);
	// The slot names its collection by id, and the start "083000" has to appear on the page as
	// 08:30:00.
	const nlohmann::json slot = {{"id", "slot-1"},	  {"rrule", "FREQ=WEEKLY;BYDAY=MO"}, {"start", "083000"},
				     {"duration", 3600000}, {"updatedAt", "2024-01-01T00:00:00Z"},
				     {"collections", {HOSTILE[2]}}};
	const nlohmann::json data = {
		{"schedule", {{"name", HOSTILE[0]}, {"updatedAt", "2024-01-01T00:00:00Z"}, {"slots", {slot}}}}};
	ASSERT_FALSE(channel->load_json(nlohmann_to_json_c(data).get(), qarn_now()));
	const http_reply r = curl("/channel/sch-1.html");
	ASSERT_EQ(r.status, 200);
	EXPECT_EQ(html_errors(r.body), "");
	for (const char *text : HOSTILE)
		EXPECT_EQ(r.body.find(text), std::string::npos) << text;
	EXPECT_NE(r.body.find("<h3>" + html_text(HOSTILE[0]) + "</h3>"), std::string::npos);
	EXPECT_NE(r.body.find("<h3>Slots</h3>"), std::string::npos);
	EXPECT_NE(r.body.find("08:30:00 "), std::string::npos) << r.body.substr(r.body.find("<h3>Slots"), 600);
	EXPECT_NE(r.body.find("<p><a href=\"/collection/" + url_part(HOSTILE[2]) + ".html\">"), std::string::npos);
	EXPECT_NE(r.body.find("<dt>Num slots</dt><dd>1</dd>"), std::string::npos);
}

TEST_F(ItemPages, CollectionFactsDivideSafelyAndRowsTellTheTrackState)
{
	// A registered collection with nothing loaded yet.
	ASSERT_TRUE(collections->get_or_create("pl-new"));
	const http_reply empty = curl("/collection/pl-new.html");
	ASSERT_EQ(empty.status, 200);
	// With no tracks the share would be 0 divided by 0; the page is expected to write 100.00%
	// instead of a not-a-number text.
	EXPECT_NE(empty.body.find("<dt>Total number of playable tracks</dt><dd>0 (100.00% of total)</dd>"), std::string::npos)
		<< empty.body;
	// Each percentage is matched together with the label that follows it, so the check cannot be
	// met by the same figure standing under another fact.
	EXPECT_NE(empty.body.find(" (100.00% of total)</dd>\n<dt>Playable duration offline</dt>"), std::string::npos);
	EXPECT_NE(empty.body.find(" (100.00% of total playable)</dd>\n<dt>Number of licensed"), std::string::npos);
	EXPECT_NE(empty.body.find("<p>Not in any loaded channel (!)</p>"), std::string::npos);
	EXPECT_NE(empty.body.find("<p><b>Tracks not in RAM</b></p>"), std::string::npos);
	EXPECT_EQ(html_errors(empty.body), "");

	// Five tracks of 19 min 6 s: 95 min 30 s in all.
	tracks->added_duration_ms = 1146000;
	track("t-cached", "Cached", track_flag::OFFLINE);
	// Offline like the first track, but with a blocking verdict as well: the row must show
	// nonplayable, so the verdict has to win over the cached state.
	track("t-blocked", "Blocked", track_flag::OFFLINE);
	tracks->verdicts["t-blocked"] = playability::NOT_PLAYABLE_BLOCKED;
	// Not offline although a prefetch time is set, which makes its row an error. The next track
	// has no such time set and gets a warning.
	track("t-tried", "Tried").time_prefetched = qarn_now();
	track("t-waiting", "Waiting");
	// track() has written a full record for this one too; the zero disk_offset alone is what makes
	// the page treat it as having none.
	track("t-bare", "Bare").disk_offset = 0;
	collection("pl-full", "Full", {"t-cached", "t-blocked", "t-tried", "t-waiting", "t-bare"}, 1146 * NS_PER_SEC);
	const http_reply full = curl("/collection/pl-full.html");
	ASSERT_EQ(full.status, 200);
	EXPECT_EQ(html_errors(full.body), "");
	// Five times 1146 s is 5730 s, or 95.5 minutes. The expected 95.0 shows that the minutes are
	// cut to a whole number before they are printed with a decimal.
	EXPECT_NE(full.body.find("<dt>Total duration (min)</dt><dd>95.0</dd>"), std::string::npos) << "95 min 30 s";
	EXPECT_NE(full.body.find("<dt>Total number of tracks</dt><dd>5</dd>"), std::string::npos);
	const struct {
		const char *id;
		const char *row;
	} rows[] = {
		{"t-cached", "<tr class=''>"},
		{"t-blocked", "<tr class='nonplayable'>"},
		{"t-tried", "<tr class='error'>"},
		{"t-waiting", "<tr class='warning'>"},
	};
	for (const auto &row : rows) {
		const size_t link = full.body.find(std::string("<a href=\"/track/") + row.id + ".html\">");
		ASSERT_NE(link, std::string::npos) << row.id;
		// Going back from the track's link, the nearest row start of any kind must be at the same
		// position as the nearest one with the expected class. Were the class only on an earlier
		// row, the two positions would differ.
		EXPECT_EQ(full.body.rfind("<tr", link), full.body.rfind(row.row, link)) << row.id;
	}
	// The position is counted from zero, so the fifth track has number 4. This row also shows the
	// id in place of a title and has no link.
	EXPECT_NE(full.body.find("<tr><td></td><td>4</td><td></td><td></td><td></td><td>t-bare</td>"), std::string::npos)
		<< "a track without its full record gets the short row";
}

// The queue collection exists without the test registering it. Its page is fetched first empty and
// then with one track, so the second fetch also shows that the page follows the queue.
TEST_F(ItemPages, QueueCollectionIsAnsweredAtOnceAndWithoutATableWhenEmpty)
{
	const http_reply empty = curl("/collection/__QueueCollection__.html");
	ASSERT_EQ(empty.status, 200);
	EXPECT_NE(empty.body.find("<p><b>No Queued Tracks</b></p>"), std::string::npos);
	EXPECT_EQ(empty.body.find("<table class='table'>"), std::string::npos);
	EXPECT_NE(empty.body.find("<dt>Is schedulable</dt><dd>No</dd>"), std::string::npos);
	track("q1", "Queued");
	ASSERT_FALSE(collections->get_queue_collection()->append_tracks({"q1"}));
	const http_reply one = curl("/collection/__QueueCollection__.html");
	EXPECT_NE(one.body.find("<dt>Number of tracks</dt><dd>1</dd>"), std::string::npos);
	EXPECT_NE(one.body.find("<a href=\"/track/q1.html\"><b>Queued</b>"), std::string::npos);
	EXPECT_EQ(one.body.find("PlayNowFrom"), std::string::npos) << "the queue plays in its own order";
	EXPECT_EQ(html_errors(one.body), "");
	EXPECT_NE(curl("/collection/.html").status, 200) << "an empty id";
}

TEST_F(ItemPages, TrackPageShowsArtistsCoverAndTheActiveResource)
{
	track("t1", "One");
	// Empties only the artist's name; the id set by track() stays. An entry must therefore depend
	// on the name, and the Artists label is followed directly by Duration.
	tracks->fulls["t1"].artists[0][0] = '\0';
	tracks->fulls["t1"].images[0] = image("http://img/t1.jpg", 800, 800);
	// The two keys differ only in their last part, so the page must compare the complete key to
	// tell the active resource from the other.
	const qarn_track_full_resource_key current(resource_type::AUDIO_DATA, content_provider_id{}, bitrate_t{}, "now");
	const qarn_track_full_resource_key old(resource_type::AUDIO_DATA, content_provider_id{}, bitrate_t{}, "old");
	tracks->flagged = current;
	qarn_track_full_resource_value value;
	// Two parts are announced but only the first gets a size, which leaves the second as the
	// missing part the page has to report.
	value.total_parts = 2;
	value.part_size[0] = 1000;
	value.update_hash();
	tracks->fulls["t1"].resources[current] = value;
	tracks->fulls["t1"].resources[old] = value;

	const http_reply r = curl("/track/t1.html");
	ASSERT_EQ(r.status, 200);
	EXPECT_EQ(html_errors(r.body), "");
	EXPECT_NE(r.body.find("<h3>One <small>Track</small></h3>"), std::string::npos);
	EXPECT_NE(r.body.find("<dt>Artists</dt>\n<dt>Duration</dt>"), std::string::npos) << "no artist entries";
	EXPECT_EQ(r.body.find("/albumart/track/t1.jpg"), std::string::npos) << "no cover without the Img flag";
	size_t active = 0;
	// Both resources hold the same value, so the number of YES cells depends on the key alone. A
	// count is needed because a plain search would also pass if both were marked active.
	for (size_t at = r.body.find("</td>\n<td>YES</td>\n"); at != std::string::npos;
	     at = r.body.find("</td>\n<td>YES</td>\n", at + 1))
		++active;
	EXPECT_EQ(active, 1u) << "only the current key is active";
	EXPECT_NE(r.body.find("<tr><td>1</td><td>2</td><td>NO</td>"), std::string::npos) << "the missing part";
	EXPECT_NE(r.body.find("<dt>Total size</dt><dd>"), std::string::npos);

	// The image address was there from the start; setting the flag is the only change, so the
	// cover must depend on it.
	tracks->tracks["t1"].flags |= track_flag::IMAGE_DOWNLOADED;
	EXPECT_NE(curl("/track/t1.html").body.find("<img src='/albumart/track/t1.jpg'"), std::string::npos);
	// An unknown id, an empty one and one of 200 characters must all be refused rather than
	// answered with a page.
	for (const std::string &missing : std::vector<std::string>{"/track/unknown.html", "/track/.html", "/track/" + std::string(200, 'x') + ".html"})
		EXPECT_NE(curl(missing).status, 200) << missing;
	// The record is still in fulls, so the refusal comes from the zero offset.
	tracks->tracks["t1"].disk_offset = 0;
	EXPECT_NE(curl("/track/t1.html").status, 200) << "no full record";
}

// Calls the lookup directly rather than through a page. Collection pl-3 holds track "a" but gets
// no channel, and pl-1 holds it twice, so the expected answer for "a" is pl-1 once.
TEST_F(ItemPages, CollectionsOfATrackListEachHoldingCollectionOnce)
{
	track("a", "A");
	track("b", "B");
	collection("pl-1", "One", {"a", "b", "a"});
	collection("pl-2", "Two", {"b"});
	collection("pl-3", "Three", {"a"});
	for (const char *id : {"pl-1", "pl-2"})
		ASSERT_NE(store->get_or_create(id, qarn_channel_type::COLLECTION), nullptr);
	page_peers peers;
	peers.channel_db = store;
	EXPECT_EQ(get_collection_id_from_track_id(peers, "a", 7), (std::vector<std::string>{"pl-1"}))
		<< "twice in one collection, once listed; a collection of no channel is not looked at";
	EXPECT_EQ(get_collection_id_from_track_id(peers, "b", 7), (std::vector<std::string>{"pl-1", "pl-2"}));
	EXPECT_TRUE(get_collection_id_from_track_id(peers, "", 7).empty());
	// Default peers have no channel store set; the lookup must then return an empty list.
	EXPECT_TRUE(get_collection_id_from_track_id(page_peers{}, "a", 7).empty());
}

// The pages run their scripts in a real browser without an error.
TEST_F(ItemPages, PagesLoadInChromiumWithoutScriptErrors)
{
	if (find_program("chromium").empty())
		GTEST_SKIP() << "chromium is not installed";
	track("t1", HOSTILE[1]);
	collection("pl-1", HOSTILE[0], {"t1"});
	ASSERT_NE(store->get_or_create("pl-1", qarn_channel_type::COLLECTION), nullptr);
	const std::string script_string = HOSTILE[4];
	// Lists a track that is added only on the next line. That order is fine because the page is
	// fetched later, when its record exists.
	collection(script_string, script_string, {"t1", script_string});
	track(script_string, script_string);
	ASSERT_NE(store->get_or_create(script_string, qarn_channel_type::COLLECTION), nullptr);
	const std::string script = std::string(VANTREL_TEST_SOURCE_DIR) + "/qarn/webserver_pages/browser_check.py";
	const std::string paths[] = {"/channels.html", "/channel/pl-1.html", "/collection/pl-1.html",
				     "/collection/__QueueCollection__.html", "/track/t1.html", "/remote_collection/x.html",
				     "/collection/" + url_part(script_string) + ".html", "/track/" + url_part(script_string) + ".html"};
	int number = 0;
	for (const std::string &path : paths) {
		const std::string shot =
			(std::filesystem::current_path() / ("item_pages_" + std::to_string(number++) + ".png")).string();
		// The address stands in single quotes within a shell command, so a path added here must
		// contain none itself. Standard error is merged in so that a failing script's message
		// appears in the assertion text.
		const std::string out = run_with_loop("/usr/bin/python3 " + script + " 'http://127.0.0.1:" +
						      std::to_string(port) + path + "' '" + shot + "' 3 ALL_BUTTONS 2>&1");
		// The line break is part of the match, so the count must be exactly zero.
		EXPECT_NE(out.find("errors: 0\n"), std::string::npos) << path << ":\n" << out;
	}
}

// A right-to-left override in a title or an artist reverses only the name
// itself, as the browser lays the page out: the texts after it in its box
// still read left to right.
TEST_F(ItemPages, ARightToLeftOverrideInANameStaysInsideTheName)
{
	if (find_program("chromium").empty())
		GTEST_SKIP() << "chromium is not installed";
	const std::string rlo = HOSTILE[5];
	track(rlo, rlo);
	collection(rlo, rlo, {rlo});
	const std::string script = std::string(VANTREL_TEST_SOURCE_DIR) + "/qarn/webserver_pages/browser_check.py";
	for (const std::string &path : {"/track/" + url_part(rlo) + ".html", "/collection/" + url_part(rlo) + ".html"}) {
		// Both pages use the same file name, so the picture of the second replaces that of the
		// first.
		const std::string shot = (std::filesystem::current_path() / "item_pages_bidi.png").string();
		const std::string out = run_with_loop("/usr/bin/python3 " + script + " 'http://127.0.0.1:" + std::to_string(port) +
						      path + "' '" + shot + "' 2 BIDI 2>&1");
		const std::optional<bidi_counts> bidi = bidi_of(out);
		// Fatal because the counts are read through bidi just below, and without the script's line
		// there are none.
		ASSERT_TRUE(bidi) << path << ":\n" << out;
		// The equalities below would also hold for 0 and 0. Requiring at least one name and one
		// measured text makes sure that something was really compared.
		EXPECT_GT(bidi->names, 0) << path;
		EXPECT_EQ(bidi->isolated, bidi->names) << path << ": every name in its own <bdi>";
		EXPECT_GT(bidi->checked, 0) << path << ": a text follows a name in its box";
		EXPECT_EQ(bidi->ordered, bidi->checked) << path << ": the texts after a name keep their order";
		EXPECT_NE(out.find("errors: 0\n"), std::string::npos) << path << ":\n" << out;
	}
}

} // namespace
} // namespace qarn::test
