/*
 * Checks how a GraphQL reply's JSON becomes a qarn_music_library, and where a reply is tolerated
 * or refused. The helpers build a good playlist node and wrap edges into a page, and the tests
 * alter one part of that and read it back. Successful reads mostly go through read_ok, while the
 * failure tests call the readers directly to inspect the error. The tables pin the line between
 * values that fall back to a default and those that fail the read with FAIL_PARSE_ERROR.
 */
#include "qarn/graphql/music_library.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <string>

namespace qarn {
namespace {

using json = nlohmann::json;

// The good node that the tables below vary. Their expectations rely on its values: a row that
// leaves presets and trackStatistics alone expects SHUFFLE and 12.
json playlist_node()
{
	return json::parse(R"({"id": "p1", "name": "Morning", "presentAs": "playlist", "snapshot": "s1",
		"presets": {"playbackMode": "shuffle"},
		"display": {"image": {"sizes": {"teaser": "https://img/p1.jpg"}}},
		"trackStatistics": {"total": 12}})");
}

// Derives hasNextPage from the cursor so that the two agree: "c2" gives true, the default null
// gives false. Tests that need a mismatched or mistyped pageInfo write it out by hand.
json page(json edges, json end_cursor = nullptr)
{
	return {{"pageInfo", {{"hasNextPage", !end_cursor.is_null()}, {"endCursor", end_cursor}}}, {"edges", edges}};
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so can't stand in a
// function that returns one. A failed read is reported and the library is still returned, so
// callers assert a half before dereferencing it.
qarn_music_library read_ok(const json &music_library)
{
	qarn_music_library library;
	const ret_t r = read_music_library(music_library, library);
	EXPECT_FALSE(r) << ret_to_string(r);
	return library;
}

TEST(MusicLibrary, ReadsBothHalvesInReplyOrder)
{
	json schedule = {{"id", "s1"}, {"name", "Week"}, {"display", nullptr}};
	const qarn_music_library library = read_ok(
		{{"playlists", page({{{"node", playlist_node()}}, {{"node", nullptr}}}, "c2")},
		 {"schedules", page({{{"node", schedule}}})}});

	ASSERT_TRUE(library.playlists);
	EXPECT_TRUE(library.playlists->page_info.has_next_page);
	EXPECT_EQ(library.playlists->page_info.end_cursor, "c2");
	ASSERT_EQ(library.playlists->edges.size(), 2u);
	// The size check above must stay an ASSERT: this line indexes the edges and dereferences the
	// node.
	const qarn_library_playlist &p = *library.playlists->edges[0].node;
	EXPECT_EQ(p.id, "p1");
	EXPECT_EQ(p.name, "Morning");
	EXPECT_EQ(p.present_as, "playlist");
	EXPECT_EQ(p.snapshot, "s1");
	EXPECT_EQ(p.presets.playback_mode, playback_mode_t::SHUFFLE);
	EXPECT_EQ(p.display->image->sizes->teaser, "https://img/p1.jpg");
	EXPECT_EQ(p.track_statistics->total, 12);
	// A null node keeps its place.
	EXPECT_FALSE(library.playlists->edges[1].node);

	ASSERT_TRUE(library.schedules);
	EXPECT_FALSE(library.schedules->page_info.has_next_page);
	EXPECT_FALSE(library.schedules->page_info.end_cursor);
	ASSERT_EQ(library.schedules->edges.size(), 1u);
	EXPECT_EQ(library.schedules->edges[0].node->name, "Week");
	EXPECT_FALSE(library.schedules->edges[0].node->display);
}

TEST(MusicLibrary, AbsentHalvesAndNullLibraryStayEmpty)
{
	const qarn_music_library only_playlists = read_ok({{"playlists", page(json::array())}});
	ASSERT_TRUE(only_playlists.playlists);
	EXPECT_TRUE(only_playlists.playlists->edges.empty());
	EXPECT_FALSE(only_playlists.playlists->page_info.end_cursor);
	EXPECT_FALSE(only_playlists.schedules);

	// A library that is not an object at all reads as success with both halves empty, not as a
	// parse error.
	for (const json &value : {json(nullptr), json(7), json::array()}) {
		const qarn_music_library library = read_ok(value);
		EXPECT_FALSE(library.playlists);
		EXPECT_FALSE(library.schedules);
	}
}

TEST(MusicLibrary, PlaylistMembersTakeTheirDefaults)
{
	// The four display flags go from the outermost level inwards, so once one is false those after
	// it are false too.
	struct row {
		const char *key; // of a good playlist node, set to value
		const char *value;
		bool display, image, sizes, teaser;
		playback_mode_t mode;
		bool statistics;
		std::optional<int32_t> total;
	};
	using M = playback_mode_t;
	// Modes match by exact case, so "SHUFFLE" and non-strings become LINEAR. Totals are cut toward
	// zero (12.9 gives 12, -3.7 gives -3) and true counts as 1. One beyond 32 bits keeps its low
	// bits: 4294967298 is 2^32 + 2 and gives 2, while 1e300 gives 0.
	const row rows[] = {
		{"display", R"({"image": {"sizes": {"teaser": null}}})", true, true, true, false, M::SHUFFLE, true, 12},
		{"display", R"(null)", false, false, false, false, M::SHUFFLE, true, 12},
		{"display", R"({"image": null})", true, false, false, false, M::SHUFFLE, true, 12},
		{"presets", R"({"playbackMode": "SHUFFLE"})", true, true, true, true, M::LINEAR, true, 12},
		{"presets", R"({"playbackMode": 1})", true, true, true, true, M::LINEAR, true, 12},
		{"presets", R"({"playbackMode": null})", true, true, true, true, M::LINEAR, true, 12},
		{"trackStatistics", R"({"total": 12.9})", true, true, true, true, M::SHUFFLE, true, 12},
		{"trackStatistics", R"({"total": -3.7})", true, true, true, true, M::SHUFFLE, true, -3},
		{"trackStatistics", R"({"total": true})", true, true, true, true, M::SHUFFLE, true, 1},
		{"trackStatistics", R"({"total": null})", true, true, true, true, M::SHUFFLE, true, std::nullopt},
		{"trackStatistics", R"({"total": 4294967298})", true, true, true, true, M::SHUFFLE, true, 2},
		{"trackStatistics", R"({"total": 1e300})", true, true, true, true, M::SHUFFLE, true, 0},
		{"trackStatistics", R"(null)", true, true, true, true, M::SHUFFLE, false, std::nullopt},
	};
	for (const row &r : rows) {
		json node = playlist_node();
		// Replaces the whole member, so nothing of the good value under that key remains.
		node[r.key] = json::parse(r.value);
		const qarn_music_library library = read_ok({{"playlists", page({{{"node", node}}})}});
		ASSERT_TRUE(library.playlists) << r.value;
		const qarn_library_playlist &p = *library.playlists->edges.at(0).node;
		EXPECT_EQ(p.display.has_value(), r.display) << r.value;
		// Each chain stops at the first absent level, so an empty optional is never dereferenced.
		EXPECT_EQ(p.display && p.display->image, r.image) << r.value;
		EXPECT_EQ(p.display && p.display->image && p.display->image->sizes, r.sizes) << r.value;
		EXPECT_EQ(p.display && p.display->image && p.display->image->sizes && p.display->image->sizes->teaser,
			  r.teaser)
			<< r.value;
		EXPECT_EQ(p.presets.playback_mode, r.mode) << r.value;
		EXPECT_EQ(p.track_statistics.has_value(), r.statistics) << r.value;
		if (p.track_statistics) {
			EXPECT_EQ(p.track_statistics->total, r.total) << r.value;
		}
	}
}

TEST(MusicLibrary, UntrustedRepliesFailWithTheLibrarysComplaint)
{
	// The display key itself is required, although its value may be null as in the schedule read
	// earlier.
	json schedule_without_display = {{"id", "s1"}, {"name", "Week"}};
	json no_name = playlist_node();
	no_name.erase("name");
	json number_name = playlist_node();
	number_name["name"] = 5;
	json null_presets = playlist_node();
	null_presets["presets"] = nullptr;
	// Numeric text is refused, unlike the boolean total that the defaults table accepts.
	json text_total = playlist_node();
	text_total["trackStatistics"]["total"] = "12";
	// Each row breaks one thing. Null is judged by its place: a null edge or a null playlists half
	// fails here, while a null node inside an edge or a half left out is accepted in the tests
	// above.
	const std::pair<json, const char *> rows[] = {
		{{{"schedules", page({{{"node", schedule_without_display}}})}}, "key 'display' not found"},
		{{{"playlists", page({{{"node", no_name}}})}}, "key 'name' not found"},
		{{{"playlists", page({{{"node", number_name}}})}}, "type must be string, but is number"},
		{{{"playlists", page({{{"node", null_presets}}})}}, "cannot use at() with null"},
		{{{"playlists", page({{{"node", text_total}}})}}, "type must be number, but is string"},
		{{{"playlists", page({nullptr})}}, "cannot use at() with null"},
		{{{"playlists", page(json::parse(R"([["node"]])"))}}, "cannot use at() with array"},
		{{{"playlists", page(json::object())}}, "type must be array, but is object"},
		{{{"playlists", {{"pageInfo", {{"hasNextPage", "yes"}, {"endCursor", nullptr}}}, {"edges", json::array()}}}},
		 "type must be boolean, but is string"},
		{{{"playlists", {{"pageInfo", {{"hasNextPage", false}, {"endCursor", 3}}}, {"edges", json::array()}}}},
		 "type must be string, but is number"},
		{{{"playlists", nullptr}}, "cannot use at() with null"},
	};
	for (const auto &[music_library, complaint] : rows) {
		qarn_music_library library;
		const ret_t r = read_music_library(music_library, library);
		ASSERT_TRUE(r) << complaint;
		EXPECT_EQ(r->get_code(), FAIL_PARSE_ERROR);
		EXPECT_NE(r->get_message().find(complaint), std::string::npos) << r->get_message();
		// A failed read must not leave a partly filled half behind.
		EXPECT_FALSE(library.playlists);
		EXPECT_FALSE(library.schedules);
	}
}

TEST(MusicLibrary, DataNeedsAccountAndLibraryUnderObjects)
{
	qarn_music_library library;
	// A null musicLibrary is a valid empty answer, whereas a null account in the rows below is an
	// error.
	EXPECT_FALSE(read_music_library_data({{"account", {{"musicLibrary", nullptr}}}}, library));
	const std::pair<json, const char *> rows[] = {
		{json::object(), "key 'account' not found"},
		{{{"account", nullptr}}, "cannot use at() with null"},
		{{{"account", json::object()}}, "key 'musicLibrary' not found"},
		{nullptr, "cannot use at() with null"},
	};
	for (const auto &[data, complaint] : rows) {
		const ret_t r = read_music_library_data(data, library);
		ASSERT_TRUE(r) << complaint;
		EXPECT_EQ(r->get_code(), FAIL_PARSE_ERROR);
		EXPECT_NE(r->get_message().find(complaint), std::string::npos) << r->get_message();
	}
}

TEST(MusicLibrary, AHugePageIsReadWhole)
{
	json edges = json::array();
	// Far more edges than the other pages hold; the size and the last id show that none is
	// dropped.
	for (int i = 0; i < 5000; ++i)
		edges.push_back({{"node", playlist_node()}});
	const qarn_music_library library = read_ok({{"playlists", page(std::move(edges), "c")}});
	ASSERT_TRUE(library.playlists);
	EXPECT_EQ(library.playlists->edges.size(), 5000u);
	EXPECT_EQ(library.playlists->edges.back().node->id, "p1");
}

TEST(MusicLibrary, PlaybackModeTable)
{
	EXPECT_EQ(playback_mode_name(playback_mode_t::LINEAR), "linear");
	EXPECT_EQ(playback_mode_name(playback_mode_t::SHUFFLE), "shuffle");
	// 9 is neither of the modes checked above; its name falls back to "linear", the same default
	// that unknown JSON values get.
	EXPECT_EQ(playback_mode_name(static_cast<playback_mode_t>(9)), "linear");
	EXPECT_EQ(playback_mode_from_json("linear"), playback_mode_t::LINEAR);
	EXPECT_EQ(playback_mode_from_json("shuffle"), playback_mode_t::SHUFFLE);
}

} // namespace
} // namespace qarn
