/*
 * Checks the order in which cached parts are purged and the bounded list that keeps the front of
 * that order. Entries come from one builder, so a case spells out only the fields it is about. The
 * comparison is asked directly, pair by pair, and then serves as the reference when a full sort is
 * compared with what the list kept. The list collects arrivals first and merges them into its kept
 * part later, so its tests look at both sides.
 */
#include "qarn/diskcache_cleaner/purge_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qarn::test {
namespace {

// The size is 1000 for every entry, so no expected order here can rest on it.
purge_entry make(const std::string &track, time_point_ns played, bool old_bitrate = false, bool dangling = false,
		 bool old_channel = false, const std::string &item = "PART0000", int32_t part = 0)
{
	purge_entry e;
	e.track_id = qarn_track_id(track);
	e.time_played = played;
	e.old_bitrate = old_bitrate;
	e.dangling = dangling;
	e.old_channel = old_channel;
	e.item_id = item;
	e.part = part;
	e.size = 1000;
	return e;
}

TEST(PurgeOrder, EachRuleDecidesBeforeTheNext)
{
	// In the first five pairs the track ids argue for the opposite order: "z" must still come
	// before "a". A rule applied too late therefore fails its row.
	const struct {
		const char *what;
		purge_entry first, second;
	} cases[] = {
		{"old bitrate before dangling", make("z", 1, true), make("a", 9, false, true)},
		{"dangling before old channel", make("z", 1, false, true), make("a", 9, false, false, true)},
		{"old channel before plain", make("z", 1, false, false, true), make("a", 9)},
		{"most recently played first", make("z", 9), make("a", 5)},
		{"never started last", make("z", 1), make("a", 0)},
		{"then track id", make("a", 5), make("b", 5)},
		{"then item id", make("a", 5, false, false, false, "PART0000"), make("a", 5, false, false, false, "PART0001")},
		{"then part", make("a", 5, false, false, false, "X", 1), make("a", 5, false, false, false, "X", 2)},
	};
	for (const auto &c : cases) {
		EXPECT_TRUE(purge_before(c.first, c.second)) << c.what;
		// Asking the reverse too catches a comparison that answers true both ways, which std::sort
		// does not allow.
		EXPECT_FALSE(purge_before(c.second, c.first)) << c.what;
	}
}

TEST(PurgeOrder, ReasonTellsTheFlagsAndTheLastPlay)
{
	const std::string flagged = make("a", 0, true, true, true).reason();
	// rfind with position 0 matches only at the start, so the size after this prefix stays
	// unchecked. Time 0 gives the "No reason" text in place of "Last played".
	EXPECT_EQ(flagged.rfind("Dangling, Old channel, Old bitrate, No reason, choose due to track_id, item_id or "
				"part. (file size: ",
				0),
		  0u)
		<< flagged;
	EXPECT_EQ(flagged.back(), ')');
	EXPECT_EQ(make("a", NS_PER_SEC).reason().rfind("Last played: ", 0), 0u);
}

TEST(PurgeList, KeepsTheFirstTwoHundredInOrderWhateverTheArrivalOrder)
{
	std::vector<purge_entry> all;
	// Multiples of 7 were never played, and 22 entries carry a flag (11 old bitrate, 12 dangling,
	// t0 both), so the kept part spans several rules.
	for (int i = 0; i < 1000; ++i)
		all.push_back(make("t" + std::to_string(i), i % 7 == 0 ? 0 : 1000 + i, i % 97 == 0, i % 89 == 0));
	std::vector<purge_entry> shuffled = all;
	// The fixed seed makes a failure repeatable.
	std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
	purge_list list;
	for (purge_entry &e : shuffled) {
		list.add(e);
		EXPECT_LE(list.arrivals(), purge_list::MAX_ARRIVALS);
		EXPECT_LE(list.kept().size(), purge_list::MAX_KEPT);
	}
	// Late arrivals may still be waiting outside kept(), so they are merged before the comparison.
	list.merge();
	std::ranges::sort(all, purge_before);
	ASSERT_EQ(list.kept().size(), purge_list::MAX_KEPT);
	for (size_t i = 0; i < purge_list::MAX_KEPT; ++i)
		EXPECT_EQ(list.kept()[i].track_id, all[i].track_id) << i;
}

TEST(PurgeList, TheEleventhArrivalMerges)
{
	purge_list list;
	for (int i = 0; i < 10; ++i)
		list.add(make("t" + std::to_string(i), i + 1));
	EXPECT_EQ(list.arrivals(), 10u);
	EXPECT_TRUE(list.kept().empty());
	// The newest play time puts t10 in front, which shows that the eleventh entry itself takes
	// part in the merge.
	list.add(make("t10", 100));
	EXPECT_EQ(list.arrivals(), 0u);
	ASSERT_EQ(list.kept().size(), 11u);
	EXPECT_EQ(list.kept().front().track_id, qarn_track_id("t10"));
}

} // namespace
} // namespace qarn::test
