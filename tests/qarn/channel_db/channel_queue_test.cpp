// The store's play-queue source as a scheduling run meets it: a track queued
// by hand takes the next place in the future, then the zone's channel goes
// on with its own.

#include "qarn/collection/queue_source_interface.h"
#include "qarn/collection_db/queue_collection.h"
#include "qarn/timeline/schedule_builder.h"
#include "tests/qarn/channel_db/schedule_fixture.h"

namespace qarn::test {
namespace {

class ChannelQueue : public schedule_fixture {};

TEST_F(ChannelQueue, AQueuedTrackPlaysBeforeTheChannels)
{
	playable("pl", 5, play_order_t::linear);
	assign("pl", qarn_channel_type::COLLECTION);
	auto channel = store->get_or_create("pl", qarn_channel_type::COLLECTION);
	ASSERT_TRUE(channel);
	qarn_queue_source_interface *queue_source = store->get_queue_source();
	ASSERT_NE(queue_source, nullptr);
	EXPECT_EQ(queue_source->get_id(), qarn_queue_collection::ID);
	EXPECT_EQ(queue_source->get_num_queued_tracks(), 0);

	tracks->add("queued-1", "etag", 0);
	tracks->add("queued-2", "etag", 0);
	ASSERT_FALSE(collections->get_queue_collection()->append_tracks({"queued-1", "queued-2"}));
	ASSERT_FALSE(queue_source->prepare_schedule());
	EXPECT_EQ(queue_source->get_num_queued_tracks(), 2);

	qarn_timeline_entries timeline(10, "timeline");
	qarn_timeline_entries future(10, "future");
	qarn_schedule_builder builder({&timeline, &future, tracks, store});
	// The start of a run on an empty timeline.
	qarn_scheduling_session session = pass();
	session.play_pos = timeline.get_first_unconsumed_play_pos();
	ASSERT_FALSE(builder.prime_future(10));
	session.start_pos = session.play_pos;
	session.schedule_time = clock.wall;
	struct row {
		const char *track;
		bool queued;
	};
	const row rows[] = {{"queued-1", true}, {"queued-2", true}, {"pl-t0", false}, {"pl-t1", false}};
	for (const row &r : rows) {
		const int32_t pos = session.play_pos;
		builder.schedule_next_track(session, *channel, 10);
		ASSERT_EQ(session.play_pos, pos + 1) << r.track << " " << ret_to_string(builder.get_last_result());
		const qarn_timeline_entry *placed = future.get(pos);
		ASSERT_NE(placed, nullptr) << r.track;
		EXPECT_EQ(placed->track_id.view(), r.track);
		// A queued track is written into the channel it played in.
		EXPECT_STREQ(placed->channel_id, "pl") << r.track;
		ASSERT_TRUE(placed->origin.has_value());
		EXPECT_EQ(std::holds_alternative<origin_manually_queued>(*placed->origin), r.queued) << r.track;
	}
	EXPECT_EQ(queue_source->get_num_queued_tracks(), 0);
}

} // namespace
} // namespace qarn::test
