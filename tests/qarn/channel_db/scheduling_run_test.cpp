// Scheduling runs over the real channels: a track queued by hand takes the
// next place in the future before the zone's channel goes on with its own,
// and a day of slots fills the future with each window's collection.

#include "qarn/collection/queue_source_interface.h"
#include "qarn/collection_db/queue_collection.h"
#include "qarn/timeline/schedule_builder.h"
#include "tests/qarn/channel_db/schedule_fixture.h"

namespace qarn::test {
namespace {

// Steps qarn_schedule_builder by hand instead of running the scheduler module, so a test sees each
// placement and reads the results from timelines it owns.
class SchedulingRun : public schedule_fixture {
protected:
	// The start of a run on an empty timeline at the given time.
	qarn_scheduling_session start_run(qarn_schedule_builder &builder, time_point_ns at, int32_t future_length)
	{
		qarn_scheduling_session session = pass();
		// play_pos moves on with each placement while start_pos keeps the first position, so a
		// test can walk the future from its beginning once the run is over.
		session.play_pos = timeline.get_first_unconsumed_play_pos();
		EXPECT_FALSE(builder.prime_future(future_length));
		session.start_pos = session.play_pos;
		session.schedule_time = at;
		return session;
	}

	qarn_timeline_entries timeline{20, "timeline"};
	qarn_timeline_entries future{20, "future"};
};

TEST_F(SchedulingRun, AQueuedTrackPlaysBeforeTheChannels)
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
	// The queued count is checked after this call; placing the two tracks then brings it back to
	// zero.
	ASSERT_FALSE(queue_source->prepare_schedule());
	EXPECT_EQ(queue_source->get_num_queued_tracks(), 2);

	qarn_schedule_builder builder({&timeline, &future, tracks, store});
	qarn_scheduling_session session = start_run(builder, clock.wall, 10);
	struct row {
		const char *track;
		bool queued;
	};
	// The linear channel still begins at pl-t0 after two queued tracks: they take places in the
	// future but use up none of the channel's own order.
	const row rows[] = {{"queued-1", true}, {"queued-2", true}, {"pl-t0", false}, {"pl-t1", false}};
	for (const row &r : rows) {
		// Saved first because the call advances play_pos. One step must fill exactly one place; a
		// step that places nothing fails the next check and prints the builder's result.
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

TEST_F(SchedulingRun, ADayOfSlotsFillsTheFutureWithEachWindowsCollection)
{
	for (const char *id : {"early", "late", "noon"}) {
		playable(id, 4);
		// These pointers hold only until the database stores another track, so the durations are
		// set before the next collection is registered. Each collection has four tracks of 20
		// minutes, one more than an hour's window can take.
		for (qarn_track *t : tracks_of(id))
			t->duration_ms = 20 * 60 * 1000;
	}
	// This channel lives outside the store under the default id "sch", which the origin check
	// below expects.
	auto ch = channel();
	ASSERT_FALSE(load(*ch, schedule_data("2024-01-01T00:00:00Z",
					     {slot_json("early", "FREQ=DAILY", "080000", 3600000, {"early"}),
					      slot_json("late", "FREQ=DAILY", "090000", 3600000, {"late"}),
					      slot_json("noon", "FREQ=DAILY", "110000", 3600000, {"noon"})})));
	qarn_schedule_builder builder({&timeline, &future, tracks, store});
	qarn_scheduling_session session = start_run(builder, MONDAY + 8 * HOUR, 9);
	int steps = 0;
	// The bound ends the loop even if the session never reports done; nine places need far fewer
	// than 20 steps.
	while (!session.done && steps++ < 20)
		builder.schedule_next_track(session, *ch, 9);
	ASSERT_FALSE(builder.get_last_result()) << ret_to_string(builder.get_last_result());

	// Three 20-minute tracks an hour; nothing is open from 10:00, so the
	// next entry waits for 11:00.
	struct row {
		int minutes;
		const char *collection;
	};
	// Minutes count from Monday midnight, so 480 is 08:00. The last "late" track starts at 580 and
	// ends at 600, which leaves an hour empty before 660. The rows name collections rather than
	// tracks because the picks are shuffled.
	const row rows[] = {{480, "early"}, {500, "early"}, {520, "early"}, {540, "late"}, {560, "late"},
			    {580, "late"},  {660, "noon"},  {680, "noon"},  {700, "noon"}};
	// Places with an empty track id hold nothing and are skipped, so the size check catches both
	// missing and surplus entries.
	std::vector<std::string> placed;
	for (const qarn_timeline_entry &e : future)
		if (!e.track_id.view().empty())
			placed.emplace_back(e.collection_id);
	ASSERT_EQ(placed.size(), std::size(rows));
	int32_t pos = session.start_pos;
	for (const row &r : rows) {
		const qarn_timeline_entry *e = future.get(pos++);
		ASSERT_NE(e, nullptr) << r.minutes;
		EXPECT_STREQ(e->collection_id, r.collection) << r.minutes;
		EXPECT_EQ(e->playback_start, MONDAY + r.minutes * 60 * NS_PER_SEC) << r.minutes;
		// Only the entry that follows the gap carries the flag; 680 and 700 follow their
		// predecessors directly.
		EXPECT_EQ(e->has_flags(timeline_flag::AfterPause), r.minutes == 660) << r.minutes;
		ASSERT_TRUE(e->origin.has_value());
		EXPECT_EQ(*e->origin, playback_item_origin(origin_schedule{"sch", r.collection})) << r.minutes;
	}
}

} // namespace
} // namespace qarn::test
