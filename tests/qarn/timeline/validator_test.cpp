/*
 * Feeds small hand-written play histories to validate_timeline and compares the violations it
 * reports, their order and the earlier entries they point to. Each row of a table becomes a window
 * of timeline entries whose last one is checked against those before it. Two table tests cover
 * repeated tracks and the album and artist limits; the last test covers the printed, logged and
 * named forms of a violation.
 */
#include "qarn/timeline/validator.h"

#include "qarn/timeline/timeline_entries.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace qarn;

namespace {

// The expected texts below spell this instant out as 'Wed Nov 15 12:00:00 2023', so changing it
// breaks them.
constexpr time_point_ns noon = 1'700'049'600 * NS_PER_SEC; // 12:00:00 UTC
constexpr duration_ns four_minutes = 4 * NS_PER_MINUTE;

// One line of a play history. Rows list these oldest first, and the last has start 0, which makes
// it the checked entry.
struct played {
	const char *track;
	// Start relative to the checked entry's start (noon).
	duration_ns start;
	uint32_t album = 0;
	std::vector<uint32_t> artists = {};
	// Starts spaced four minutes apart therefore make entries that follow each other without a
	// gap. The DMCA rows also depend on it where an entry's end, not its start, decides whether it
	// is in range.
	duration_ns duration = four_minutes;
};

// A window whose last entry is the checked one: positions 1000 on, the
// checked entry at 1000 + entries.size() - 1.
class window {
public:
	explicit window(const std::vector<played> &entries) : entries_(100, "test")
	{
		for (const played &p : entries) {
			qarn_timeline_entry entry(radio_entry);
			entry.track_id = qarn_track_id(p.track);
			entry.playback_start = noon + p.start;
			entry.duration = p.duration;
			entry.album_hash = p.album;
			entry.artist_hashes.assign(p.artists.begin(), p.artists.end());
			EXPECT_EQ(entries_.append_entry(entry), nullptr);
		}
	}

	std::vector<qarn_violation> check(bool dmca = true) const
	{
		// get_last_play_pos() is one past the newest entry, hence the - 1. With three entries at
		// 1000 to 1002 it returns 1003 and 1002 is checked. The history must not be empty, or the
		// position would fall before the first entry.
		return validate_timeline(entries_, entries_.get_last_play_pos() - 1, dmca);
	}

	const qarn_timeline_entries &entries() const { return entries_; }

private:
	qarn_timeline_entries entries_;
};

std::vector<qarn_violation_id> ids_of(const std::vector<qarn_violation> &violations)
{
	std::vector<qarn_violation_id> ids;
	for (const qarn_violation &v : violations)
		ids.push_back(v.id);
	return ids;
}

// The earlier positions that completed each violation.
std::vector<int32_t> earlier_positions(const window &w, const std::vector<qarn_violation> &violations)
{
	std::vector<int32_t> out;
	for (const qarn_violation &v : violations) {
		// Duplication data carries the earlier position itself, while DMCA data is matched by its
		// start time.
		if (const auto *dup = std::get_if<duplication_violation_data>(&v.data)) {
			out.push_back(dup->duplicated_track_pos);
			continue;
		}
		const auto &dmca = std::get<dmca_violation_data>(v.data);
		// Turns violator B's start time back into a position. Starts must be distinct within a
		// row: two entries with the same start would both be added and the comparison would fail.
		for (int32_t pos = w.entries().get_first_play_pos(); pos < w.entries().get_last_play_pos(); ++pos)
			if (w.entries().get(pos)->playback_start == dmca.b.playback_start)
				out.push_back(pos);
	}
	return out;
}

using enum qarn_violation_id;
// Durations count nanoseconds, so the "- 1" in the tables is the smallest possible step past a
// limit.
constexpr duration_ns H = NS_PER_HOUR;
constexpr duration_ns M = NS_PER_MINUTE;

} // namespace

// Each limit is exclusive: a repeat exactly 1h back is reported as within 2h, and one exactly 3h
// back is not reported. Age is judged before adjacency, so the same track directly before, but 4h
// earlier, passes. Only the nearest repeat counts: with "t" at -90 and -30 minutes, just position
// 1002 is reported.
TEST(Validator, RepeatedTracksWithinThreeHours)
{
	struct row {
		const char *what;
		std::vector<played> entries;
		std::vector<qarn_violation_id> ids;
		std::vector<int32_t> earlier;
	};
	const std::vector<row> rows = {
		{"nothing earlier", {{"t", 0}}, {}, {}},
		{"side by side", {{"x", -8 * M}, {"t", -4 * M}, {"t", 0}}, {duplication_side_by_side}, {1001}},
		{"side by side after a long pause is out of range", {{"t", -4 * H}, {"t", 0}}, {}, {}},
		{"within 1h, the nearest only",
		 {{"t", -90 * M}, {"x", -60 * M}, {"t", -30 * M}, {"y", -20 * M}, {"z", -10 * M}, {"t", 0}},
		 {duplication_within_1h},
		 {1002}},
		{"exactly 1h", {{"t", -H}, {"x", -M}, {"t", 0}}, {duplication_within_2h}, {1000}},
		{"exactly 2h", {{"t", -2 * H}, {"x", -M}, {"t", 0}}, {duplication_within_3h}, {1000}},
		{"exactly 3h goes on, and the next is too old",
		 {{"t", -3 * H - 1}, {"t", -3 * H}, {"x", -M}, {"t", 0}},
		 {},
		 {}},
		{"within 2h", {{"t", -90 * M}, {"x", -M}, {"t", 0}}, {duplication_within_2h}, {1000}},
	};
	for (const row &r : rows) {
		const window w(r.entries);
		// DMCA checks are off so that these rows exercise the duplication rules alone.
		const auto violations = w.check(false);
		EXPECT_EQ(ids_of(violations), r.ids) << r.what;
		EXPECT_EQ(earlier_positions(w, violations), r.earlier) << r.what;
	}
}

// The third entry in a row from one album, or the fourth by one artist, completes a run; the
// fourth from one album, or the fifth by one artist, completes a count. The walk goes back from
// the checked entry: with album 7 at 1000 to 1003, the run completes at 1001 and the count at
// 1000, so the run comes first.
TEST(Validator, DmcaLimitsOfAlbumsAndArtists)
{
	struct row {
		const char *what;
		std::vector<played> entries;
		std::vector<qarn_violation_id> ids;
		// Parallel to ids: element i is the position that completed violation i, so both lists
		// follow the order of the report.
		std::vector<int32_t> earlier;
	};
	// An earlier entry is in range if it ended no more than 3h before the checked start. One
	// starting at -3h 4min and lasting 4min ends exactly at -3h and still counts; 1 ns earlier it
	// does not. Gaps differ by kind: an entry with album 0 ends an album run, while an entry
	// without artists leaves an artist run going. An entry that lists a second artist ends the run
	// yet still adds to the count.
	const std::vector<row> rows = {
		{"album back to back, then count",
		 {{"a", -12 * M, 7}, {"b", -8 * M, 7}, {"c", -4 * M, 7}, {"d", 0, 7}},
		 {dmca_album_back_to_back, dmca_album_count},
		 {1001, 1000}},
		{"album 0 counts for nothing",
		 {{"a", -8 * M, 0}, {"b", -4 * M, 0}, {"c", 0, 0}},
		 {},
		 {}},
		{"five by one artist apart: one count on the earliest",
		 {{"a", -60 * M, 0, {5}},
		  {"x", -50 * M, 0, {6}},
		  {"b", -40 * M, 0, {5}},
		  {"x2", -35 * M, 0, {6}},
		  {"c", -30 * M, 0, {5}},
		  {"y", -20 * M, 0, {6}},
		  {"d", -10 * M, 0, {5}},
		  {"y2", -5 * M, 0, {6}},
		  {"e", 0, 0, {5}}},
		 {dmca_artist_count},
		 {1000}},
		{"six by one artist: still one count",
		 {{"z", -70 * M, 0, {5}},
		  {"a", -60 * M, 0, {5}},
		  {"x", -50 * M, 0, {6}},
		  {"b", -40 * M, 0, {5}},
		  {"c", -30 * M, 0, {5}},
		  {"y", -20 * M, 0, {6}},
		  {"d", -10 * M, 0, {5}},
		  {"e", 0, 0, {5}}},
		 {dmca_artist_count},
		 {1001}},
		{"four in a row by one artist",
		 {{"a", -12 * M, 0, {5}}, {"b", -8 * M, 0, {5}}, {"c", -4 * M, 0, {5}}, {"d", 0, 0, {5}}},
		 {dmca_artist_back_to_back},
		 {1000}},
		{"another artist in between ends the run",
		 {{"a", -16 * M, 0, {5}}, {"b", -12 * M, 0, {5}}, {"x", -8 * M, 0, {6}}, {"c", -4 * M, 0, {5}},
		  {"d", 0, 0, {5}}},
		 {},
		 {}},
		{"an entry listing x then z ends the run of x but counts",
		 {{"a", -12 * M, 0, {5}}, {"b", -8 * M, 0, {5, 9}}, {"c", -4 * M, 0, {5}}, {"d", 0, 0, {5}}},
		 {},
		 {}},
		{"an entry listing z then x ends it as well",
		 {{"a", -12 * M, 0, {5}}, {"b", -8 * M, 0, {9, 5}}, {"c", -4 * M, 0, {5}}, {"d", 0, 0, {5}}},
		 {},
		 {}},
		{"ended exactly 3h before: inside; 1 ns more: outside",
		 {{"a", -3 * H - 4 * M - 1, 7},
		  {"b", -3 * H - 4 * M, 7},
		  {"c", -8 * M, 0},
		  {"d", -4 * M, 7},
		  {"e", 0, 7}},
		 {},
		 {}},
		{"ended exactly 3h before completes a count",
		 {{"a", -3 * H - 4 * M, 7}, {"c", -8 * M, 0}, {"b", -6 * M, 7}, {"d", -4 * M, 7}, {"e", 0, 7}},
		 {dmca_album_back_to_back, dmca_album_count},
		 {1002, 1000}},
		{"an entry without artists does not end a run",
		 {{"a", -16 * M, 0, {5}}, {"b", -12 * M, 0, {5}}, {"x", -8 * M}, {"c", -4 * M, 0, {5}},
		  {"d", 0, 0, {5}}},
		 {dmca_artist_back_to_back},
		 {1000}},
	};
	for (const row &r : rows) {
		const window w(r.entries);
		const auto violations = w.check(true);
		EXPECT_EQ(ids_of(violations), r.ids) << r.what;
		EXPECT_EQ(earlier_positions(w, violations), r.earlier) << r.what;
	}

	// Switched off, the same album run is no violation.
	const window w({{"a", -8 * M, 7}, {"b", -4 * M, 7}, {"c", 0, 7}});
	EXPECT_EQ(ids_of(w.check(true)), std::vector{dmca_album_back_to_back});
	EXPECT_TRUE(w.check(false).empty());
}

TEST(Validator, RecordsAndShortForms)
{
	const window dup({{"spotify:t", -4 * M}, {"spotify:t", 0}});
	const auto dups = dup.check();
	ASSERT_EQ(dups.size(), 1u);
	std::ostringstream text;
	text << dups[0];
	EXPECT_EQ(text.str(), "Dup - duplication_side_by_side: track 1001 duplicating with 1000");

	const window album({{"a", -8 * M, 7}, {"b", -4 * M, 7}, {"c", 0, 7}});
	const auto dmca = album.check();
	ASSERT_EQ(dmca.size(), 1u);
	// Empties the stream's buffer, otherwise the second text would be appended to the first.
	text.str("");
	text << dmca[0];
	EXPECT_EQ(text.str(), "DMCA - dmca_album_back_to_back: violator A track_id 'c' violator A time "
			      "'UTC:Wed Nov 15 12:00:00 2023' violator B track_id 'a' violator B time "
			      "'UTC:Wed Nov 15 11:52:00 2023'");

	test::captured_log logs;
	log_violation(dups[0]);
	log_violation(dmca[0]);
	// Duplications are logged at NOTICE and DMCA violations at WARN. Comparing whole lists also
	// shows that neither message turns up at the other's level.
	EXPECT_EQ(logs.texts(LOG_TIMELINE, log_severity::NOTICE),
		  std::vector<std::string>{"Timeline duplication violation duplication_side_by_side Track with track id "
					   "'spotify:t' timeline pos 1001 duplicated with 1000 with track id spotify:t"});
	EXPECT_EQ(logs.texts(LOG_TIMELINE, log_severity::WARN),
		  std::vector<std::string>{"Timeline dmca violation dmca_album_back_to_back violator A track_id 'c' "
					   "violator A time 'UTC:Wed Nov 15 12:00:00 2023' violator B track_id 'a' "
					   "violator B time 'UTC:Wed Nov 15 11:52:00 2023'"});

	std::vector<std::string> names;
	for_each_violation([&names](qarn_violation_id, const char *name) { names.emplace_back(name); });
	EXPECT_EQ(names.size(), 8u);
	EXPECT_EQ(names.front(), "duplication_side_by_side");
	EXPECT_EQ(names.back(), "dmca_album_back_to_back");
	// An id outside the eight named ones yields a fixed text, not a null pointer.
	EXPECT_STREQ(violation_id_to_string(static_cast<qarn_violation_id>(9)), "violation_unknown");
}
