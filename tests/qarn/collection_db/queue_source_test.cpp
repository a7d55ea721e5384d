/*
 * Checks the queue-backed track source against a queue that the fixture fills. Each test gets a
 * new source, initialised with the same app, track database and scheduler as the session that
 * take() hands to it. take() performs one scheduling step, and the tests compare its picks with
 * the queue's order, the play context and the remaining count. A source made without an
 * application is tested apart, for its empty answers.
 */
#include "qarn/collection_db/schedulable_source_queue_collection.h"

#include "qarn/timeline/scheduling_session.h"
#include "qarn/timeline/timeline_entry.h"
#include "qarn/track_db/prefetch_entry.h"
#include "tests/qarn/collection_db/queue_fixture.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

constexpr time_point_ns QUEUE_T = 1'790'000'000 * NS_PER_SEC;

class QueueSource : public queue_fixture {
protected:
	// The base set-up has to run first, since the source and the session are both built from its
	// app, track_db and scheduler. A ret_t is true when it holds an error, so ASSERT_FALSE around
	// init demands success.
	void SetUp() override
	{
		queue_fixture::SetUp();
		source = std::make_unique<qarn_schedulable_source_queue_collection>(app.get());
		ASSERT_FALSE(source->init({app.get(), track_db, scheduler}, app->find<qarn_collection_db_interface>()));
		session.linear = {app.get(), track_db, scheduler};
	}
	void TearDown() override
	{
		// The source was given a raw pointer to the app, so it goes before the base class tears
		// down its own part.
		source.reset();
		queue_fixture::TearDown();
	}

	// One scheduling step taking a track from the queue, as the scheduler
	// does: the pick, then the on-demand reset.
	std::optional<qarn_timeline_entry> take()
	{
		qarn_timeline_entry entry(radio_entry);
		const qarn_track_choice choice =
			source->calculate_track_to_play_at(session, QUEUE_T, 10, PLAY_MODE_SHUFFLE, 0, entry);
		// The reset comes before the look at choice.found, so it also happens after a step that
		// found nothing.
		source->clear_ondemand();
		if (choice.found == qarn_track_choice::NOT_FOUND)
			return std::nullopt;
		return entry;
	}

	std::unique_ptr<qarn_schedulable_source_queue_collection> source;
	qarn_scheduling_session session;
};

TEST_F(QueueSource, NamesTheQueue)
{
	EXPECT_EQ(source->get_id(), "__QueueCollection__");
	EXPECT_EQ(source->get_name(), "#Queue Collection#");
	EXPECT_EQ(source->source_type, qarn_source_type::queue);
}

TEST_F(QueueSource, CountsTheTracksTheSchedulerCanStillTake)
{
	EXPECT_EQ(source->get_num_queued(), 0);
	// Neither id has been passed to known() yet, so a queue of two tracks still counts as 0.
	ASSERT_FALSE(queue->append_tracks({"unknown", "a"}));
	EXPECT_EQ(source->get_num_queued(), 0);

	known({"a", "b", "c", "d"});
	ASSERT_FALSE(queue->replace_tracks({"a", "b", "c", "d"}, false));
	// Tracks before the play position no longer count: four tracks with position 1 leave 4 - 1 =
	// 3.
	queue->play_context().position = 1;
	EXPECT_EQ(source->get_num_queued(), 3);
	EXPECT_EQ(source->get_num_queued_tracks(), 3);
}

TEST_F(QueueSource, PlaysTheQueueInOrderAndDropsWhatWasTakenAtTheNextPreparation)
{
	known({"a", "b", "c", "n"});
	ASSERT_FALSE(queue->append_tracks({"a", "b"}));
	ASSERT_FALSE(queue->prepend_pending_tracks({"n", "c"}, true));
	EXPECT_FALSE(source->has_ondemand());
	ASSERT_EQ(source->prepare_schedule(), nullptr);

	std::vector<std::string> order;
	std::vector<bool> immediate;
	// The loop ends only because each take lowers the count. Should a pick find nothing while the
	// count is still above 0, the ASSERT leaves the test instead of looping on.
	while (source->get_num_queued() > 0) {
		auto entry = take();
		ASSERT_TRUE(entry);
		order.emplace_back(entry->track_id.view());
		immediate.push_back(entry->has_flags(timeline_flag::Immediate));
		ASSERT_TRUE(entry->origin.has_value());
		EXPECT_TRUE(std::holds_alternative<origin_manually_queued>(*entry->origin));
		EXPECT_EQ(entry->ondemand, ONDEMAND_QUEUE);
		EXPECT_EQ(entry->play_order, static_cast<int32_t>(play_order_t::linear));
		EXPECT_STREQ(entry->channel_id, "__QueueCollection__");
		EXPECT_EQ(queue->play_context().ondemand, ONDEMAND_QUEUE);
	}
	EXPECT_EQ(order, (std::vector<std::string>{"n", "c", "a", "b"}));
	// The immediate flag given for the pending pair reaches only its first track, "n"; "c" and the
	// appended tracks come without it.
	EXPECT_EQ(immediate, (std::vector<bool>{true, false, false, false}));
	ASSERT_EQ(source->prepare_schedule(), nullptr);
	EXPECT_TRUE(queue->get_tracks().empty());
}

TEST_F(QueueSource, RewindsOnlyPicksOfTheCurrentPlayContext)
{
	known({"a", "b", "c"});
	ASSERT_FALSE(queue->append_tracks({"a", "b", "c"}));
	ASSERT_EQ(source->prepare_schedule(), nullptr);
	auto first = take();
	auto second = take();
	ASSERT_TRUE(first && second);
	EXPECT_EQ(second->rewind_ctx.collection_hash, queue->get_id_hash());
	EXPECT_EQ(second->rewind_ctx.slot_hash, 0u);
	// Positions count from 0, so the second pick, "b", was made at position 1. Writing that 1 back
	// into the context below makes the next pick "b" again.
	EXPECT_EQ(second->rewind_ctx.position, 1);

	qarn_play_context *context = source->get_play_context_for_rewind(second->rewind_ctx);
	ASSERT_EQ(context, &queue->play_context());
	context->position = second->rewind_ctx.position;
	auto again = take();
	ASSERT_TRUE(again);
	EXPECT_EQ(again->track_id, second->track_id);

	qarn_rewind_context other = second->rewind_ctx;
	other.collection_hash += 1;
	EXPECT_EQ(source->get_play_context_for_rewind(other), nullptr);
	// A preparation that dropped entries re-initialised the context.
	ASSERT_EQ(source->prepare_schedule(), nullptr);
	EXPECT_EQ(source->get_play_context_for_rewind(second->rewind_ctx), nullptr);
}

TEST_F(QueueSource, PrefetchesQueuedTracksInQueueOrder)
{
	known({"a", "b"});
	ASSERT_FALSE(queue->append_tracks({"a", "b"}));
	qarn_prefetch_entry entry;
	int32_t status = 0;
	// "a" is the track to look beyond, so the answer is its successor "b". No prepare_schedule
	// call is needed first.
	ASSERT_EQ(source->get_track_to_prefetch("a", &entry, &status, PLAY_MODE_SHUFFLE, QUEUE_T), nullptr);
	EXPECT_EQ(entry.track_id.view(), "b");
	EXPECT_EQ(status, PREFETCH_STATUS_PREPARED);
}

TEST_F(QueueSource, WithoutARegistryHasNothingToOffer)
{
	qarn_schedulable_source_queue_collection lone(nullptr);
	EXPECT_EQ(lone.get_num_queued(), 0);
	EXPECT_EQ(lone.prepare_schedule(), nullptr);
	lone.clear_ondemand();
	EXPECT_EQ(lone.get_play_context_for_rewind({}), nullptr);
	qarn_prefetch_entry entry;
	int32_t status = 0;
	// Prefetching is the one call here that reports the absent queue as an error; the others
	// answer with 0 or null.
	ret_t ret = lone.get_track_to_prefetch("", &entry, &status, PLAY_MODE_AUTO, QUEUE_T);
	ASSERT_NE(ret, nullptr);
	EXPECT_EQ(ret->get_code(), FAIL_NOT_FOUND);
	EXPECT_EQ(ret->get_message(), "queue collection not found.");
}

} // namespace
} // namespace qarn::test
