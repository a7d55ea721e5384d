#include "qarn/track_db_module/track_id_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qarn {
namespace {

qarn_track record(const std::string &id)
{
	qarn_track track;
	track.id = qarn_track_id(id);
	return track;
}

// The position the sorted search and the tail scan give: the truth the
// index must match.
int32_t scan(const std::vector<qarn_track> &entries, const qarn_track_id &id)
{
	for (size_t i = 0; i < entries.size(); ++i)
		if (entries[i].id == id)
			return static_cast<int32_t>(i);
	return -1;
}

TEST(TrackIdIndex, EveryAnswerIsTheRecordOfTheIdOrLeftToTheSearch)
{
	// t439599 and t622382 share their FNV-1a hash.
	ASSERT_EQ(qarn_track_id("t439599").get_hash(), qarn_track_id("t622382").get_hash());
	std::vector<qarn_track> entries{record("t:c"), record("t:a"), record("t439599"), record("t:b")};
	entries.reserve(16);
	track_id_index index;
	const auto answers = [&](const char *id) {
		const int32_t found = index.find(entries, qarn_track_id(id));
		if (found >= 0) {
			EXPECT_EQ(found, scan(entries, qarn_track_id(id))) << id;
		}
		return found;
	};

	EXPECT_EQ(answers("t:a"), 1);
	EXPECT_EQ(answers("t:none"), track_id_index::UNKNOWN);
	// Same hash, another text: never the other track.
	EXPECT_EQ(answers("t622382"), track_id_index::UNKNOWN);

	// Appended in place (no new buffer): added without a rebuild.
	entries.push_back(record("t622382"));
	EXPECT_EQ(answers("t:a"), 1);
	EXPECT_EQ(answers("t622382"), track_id_index::AMBIGUOUS);
	EXPECT_EQ(answers("t439599"), track_id_index::AMBIGUOUS);

	// Sorted: the records moved under the index; what it still answers is
	// right, and once the search tells it, it is built anew.
	std::sort(entries.begin(), entries.end(), [](const qarn_track &a, const qarn_track &b) { return a.id < b.id; });
	for (const char *id : {"t:a", "t:b", "t:c"}) {
		if (answers(id) == track_id_index::UNKNOWN)
			index.mark_stale();
	}
	for (const char *id : {"t:a", "t:b", "t:c"})
		EXPECT_EQ(answers(id), scan(entries, qarn_track_id(id))) << id;

	// A record whose id was rewritten in place: the old id is not found
	// there, the new one is, once the index is built anew.
	const int32_t place = scan(entries, qarn_track_id("t:a"));
	entries[static_cast<size_t>(place)].id = qarn_track_id("t:z");
	EXPECT_EQ(answers("t:a"), track_id_index::UNKNOWN);
	EXPECT_EQ(answers("t:z"), place);

	// Fewer records: built anew, the dropped ones unknown.
	entries.resize(2);
	EXPECT_EQ(answers("t:z"), track_id_index::UNKNOWN);
	EXPECT_EQ(answers("t:b"), track_id_index::UNKNOWN);
	EXPECT_EQ(answers(entries[1].id.c_str()), track_id_index::AMBIGUOUS);
}

} // namespace
} // namespace qarn
