#include "qarn/registry/track_db_neighbours.h"

#include "qarn/blocked_track/blocked_track.h"
#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/track/track_flags.h"
#include "tests/qarn/track_db_module/track_db_module_fixture.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <string>
#include <vector>

namespace qarn::test {
namespace {

// The track database as the built-in table makes it, with the real channel
// store, collection registry and blocked tracks beside it.
class TrackDbNeighbours : public track_db_module_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = framework_table();
		qarn_register(table, fake_soundzone_descriptor);
		qarn_register(table, collection_db_module_descriptor);
		qarn_register(table, wired_track_db_module_descriptor);
		qarn_register(table, channel_db_module_descriptor);
		qarn_register(table, blocked_track_module_descriptor);
		return table;
	}

	qarn_channel_db &store() { return *app->find<qarn_channel_db>(); }

	// A collection channel whose collection holds these tracks, loaded as a
	// complete fetch leaves it.
	void collection_channel(const std::string &id, const std::vector<std::string> &tracks)
	{
		ASSERT_TRUE(store().get_or_create(id, qarn_channel_type::COLLECTION));
		auto collection = app->find<qarn_collection_db>()->get_or_create(id);
		ASSERT_TRUE(collection);
		ASSERT_FALSE(collection->load_json(nlohmann::json{{"id", id}, {"name", id}, {"snapshot", "snap-1"}}));
		std::vector<fetched_track> list;
		for (const std::string &t : tracks) {
			add(t);
			list.push_back({{qarn_track_id(t), false}, 180 * NS_PER_SEC});
		}
		ASSERT_FALSE(collection->set_tracks(list, false, qarn_now()));
	}
};

TEST_F(TrackDbNeighbours, ABlockedTrackIsNotPlayable)
{
	add("t-blocked");
	add("t-free");
	auto *blocked = app->find<qarn_blocked_track_interface>();
	ASSERT_NE(blocked, nullptr);
	ASSERT_FALSE(blocked->block_track(qarn_track_id("t-blocked"), {"explicit"}, ""));
	EXPECT_EQ(db->get_playability(*find("t-blocked")), playability::NOT_PLAYABLE_BLOCKED);
	EXPECT_EQ(db->get_playability(*find("t-free")), playability::PLAYABLE);
	ASSERT_FALSE(blocked->unblock_track(qarn_track_id("t-blocked"), ""));
	EXPECT_EQ(db->get_playability(*find("t-blocked")), playability::PLAYABLE);
}

// The mark-delete pass keeps what any stored channel uses and counts as
// current only what the zone's own channel uses.
TEST_F(TrackDbNeighbours, MarkDeleteSeesTheStoredChannels)
{
	collection_channel("current", {"in-current"});
	collection_channel("older", {"in-older"});
	add("in-none");
	auto *zone = app->find<fake_soundzone>();
	zone->channel_id = "current";
	zone->channel_type = static_cast<int32_t>(qarn_channel_type::COLLECTION);

	ASSERT_FALSE(db->mark_delete_tracks({}));
	const struct {
		const char *id;
		uint64_t flags;
	} rows[] = {
		{"in-current", 0},
		{"in-older", track_flag::OLD_CHANNEL},
		{"in-none", track_flag::DEL | track_flag::DANGLING | track_flag::OLD_CHANNEL},
	};
	constexpr uint64_t MARKS = track_flag::DEL | track_flag::DANGLING | track_flag::OLD_CHANNEL;
	for (const auto &row : rows)
		EXPECT_EQ(flags_of(row.id) & MARKS, row.flags) << row.id;
}

TEST_F(TrackDbNeighbours, RecreatingTheDatabaseDropsEveryChannel)
{
	collection_channel("current", {"t1"});
	ASSERT_TRUE(store().has_channel("current"));
	ASSERT_FALSE(db->recreate_database());
	EXPECT_FALSE(store().has_channel("current"));
	EXPECT_EQ(db->get_track_count(), 0);
}

// Once the neighbours have shut down the database sees neither of them.
TEST_F(TrackDbNeighbours, StoppedNeighboursAnswerAsAbsent)
{
	collection_channel("current", {"t1"});
	ASSERT_FALSE(app->find<qarn_blocked_track_interface>()->block_track(qarn_track_id("t1"), {}, ""));
	const track_db_neighbours neighbours = make_track_db_neighbours(app.get());
	EXPECT_TRUE(neighbours.is_blocked(qarn_track_id("t1")));
	EXPECT_EQ(neighbours.channel_collections(qarn_now()).size(), 1u);

	quit_and_shut_down(*app);
	EXPECT_FALSE(neighbours.is_blocked(qarn_track_id("t1")));
	EXPECT_TRUE(neighbours.channel_collections(qarn_now()).empty());
	EXPECT_FALSE(neighbours.current_channel_uses("current"));
	neighbours.clear_channels();
	app.reset();
	db = nullptr;
}

} // namespace
} // namespace qarn::test
