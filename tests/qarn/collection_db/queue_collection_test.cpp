/*
 * Steps the queue collection by hand through its life: ids are queued, run_task lets the metadata
 * task ask for the unresolved ones, and complete_batch settles that request after teaching the
 * track database what was delivered. The tests then read the queue, its play context, the log and
 * the failed-track events. An entry's fetch_retry_count ties them together: -1 means resolved, 0
 * means no attempt counted, and an entry still unresolved after its third attempt is dropped. Only
 * the tracks ahead of the first unresolved one are schedulable.
 */
#include "qarn/collection_db/queue_collection.h"

#include "protos/module-data/module_data.pb.h"
#include "tests/qarn/collection_db/queue_fixture.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

class QueueCollection : public queue_fixture {};

std::vector<std::string> numbered(const std::string &prefix, int n)
{
	std::vector<std::string> out;
	for (int i = 0; i < n; ++i)
		out.push_back(prefix + std::to_string(i));
	return out;
}

TEST_F(QueueCollection, HasItsFixedIdentity)
{
	EXPECT_EQ(queue->get_id(), "__QueueCollection__");
	EXPECT_EQ(queue->get_id_hash(), fnv1a_32_cstr("__QueueCollection__"));
	EXPECT_EQ(queue->get_name(), "#Queue Collection#");
	EXPECT_EQ(queue->get_collection_type(), "queue");
	EXPECT_EQ(queue->get_play_order(), play_order_t::linear);
	EXPECT_FALSE(queue->is_ready());
}

TEST_F(QueueCollection, KnownTracksAreSchedulableAtOnce)
{
	known({"a", "b", "c"});
	// Taken after the setup, so the comparison covers the append alone: three tracks queued
	// together cause one reschedule, not three.
	const int reschedules = scheduler->reschedules;
	ASSERT_FALSE(queue->append_tracks({"a", "b", "c"}));
	EXPECT_EQ(queue->get_num_tracks(), 3);
	EXPECT_TRUE(queue->is_ready());
	EXPECT_EQ(scheduler->reschedules, reschedules + 1);
	run_task();
	// Checked besides the batches because a fetcher that refused to start would leave no batch
	// either.
	EXPECT_EQ(fetchers_made, 0);
	EXPECT_TRUE(batches.empty());
}

TEST_F(QueueCollection, AnUnknownTrackHoldsBackWhatFollowsUntilItsMetadataArrives)
{
	// With x unknown, the schedulable part of a, b, x, c is a and b, so the count is 2. c is known
	// but has to wait, and the count jumps to 4 once x arrives.
	known({"a", "b", "c"});
	ASSERT_FALSE(queue->append_tracks({"a", "b", "x", "c"}));
	EXPECT_EQ(queue->get_num_tracks(), 2);
	run_task();
	ASSERT_EQ(batches.size(), 1u);
	EXPECT_EQ(batches[0].ids, std::vector<std::string>{"x"});
	complete_batch({}, {"x"});
	EXPECT_EQ(queue->get_num_tracks(), 4);
	EXPECT_EQ(queue->get_tracks()[2].fetch_retry_count, -1);

	// An unknown track at the head leaves nothing schedulable, even though a behind it is known.
	ASSERT_FALSE(queue->replace_tracks({"y", "a"}, false));
	EXPECT_EQ(queue->get_num_tracks(), 0);
	EXPECT_FALSE(queue->is_ready());
	ret_t ret = queue->prepare_schedule();
	ASSERT_NE(ret, nullptr);
	EXPECT_EQ(ret->get_code(), FAIL_NOT_READY);
	EXPECT_EQ(ret->get_message(), "queue collection is not ready to schedule");
}

TEST_F(QueueCollection, ATrackNeverDeliveredIsDroppedInTheThirdBatchAndSchedulingGoesOn)
{
	captured_log logs;
	known({"a"});
	ASSERT_FALSE(queue->append_tracks({"lost", "a"}));
	for (int batch = 1; batch <= 3; ++batch) {
		SCOPED_TRACE(batch);
		EXPECT_EQ(queue->prepare_schedule()->get_code(), FAIL_NOT_READY);
		run_task();
		ASSERT_EQ(batches.size(), 1u);
		// The count goes up when the batch is sent, so it is read while the batch is open; after
		// the third completion the entry is gone and index 0 is a. The batches end without an
		// error, so the loss shows only in the track database still lacking the track.
		EXPECT_EQ(queue->get_tracks()[0].fetch_retry_count, batch);
		complete_batch({});
	}
	EXPECT_EQ(queued_ids(), std::vector<std::string>{"a"});
	EXPECT_EQ(count_containing(logs, "QueueTracks: failed to fetch the track:lost HttpFailed and Ignore it"), 1u);
	ASSERT_EQ(failed.size(), 1u);
	EXPECT_EQ(failed[0].track_id, "lost");
	EXPECT_EQ(failed[0].failed_reason, "HttpFailed");
	EXPECT_EQ(failed[0].on_demand, ONDEMAND_QUEUE);
	EXPECT_EQ(queue->prepare_schedule(), nullptr);
	EXPECT_TRUE(queue->is_ready());
}

TEST_F(QueueCollection, BatchesThatNeverReachTheCatalogueAreNoAttempts)
{
	struct row {
		const char *name;
		ret_code_t start;
		ret_code_t completion;
	};
	const std::vector<row> rows{
		{"offline", T_OK, FAIL_NOT_CONNECTED},
		{"no name server", T_OK, DNS_ERROR},
		{"not sendable yet", FAIL_NOT_READY, T_OK},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		ASSERT_FALSE(queue->replace_tracks({"late"}, false));
		// Five rounds are more than the three attempts that would drop the entry, so its survival
		// with a count of 0 shows that these failures are not counted.
		for (int i = 0; i < 5; ++i) {
			start_result = r.start != T_OK ? QARN_RET(r.start, "cannot send") : ret_t{};
			run_task();
			// A refused start leaves no batch to complete, as in the last row.
			if (!batches.empty())
				complete_batch(QARN_RET(r.completion, "no network"));
		}
		ASSERT_EQ(queued_ids(), std::vector<std::string>{"late"});
		EXPECT_EQ(queue->get_tracks()[0].fetch_retry_count, 0);
		// Meanwhile the channel plays on: the queue steps aside.
		EXPECT_EQ(queue->prepare_schedule(), nullptr);
		EXPECT_EQ(queue->num_remaining(), 0);
		// Back online, the track arrives and is played first.
		start_result = {};
		run_task();
		complete_batch({}, {"late"});
		EXPECT_EQ(queue->get_num_tracks(), 1);
		EXPECT_EQ(queue->prepare_schedule(), nullptr);
		EXPECT_EQ(queue->num_remaining(), 1);
		EXPECT_TRUE(failed.empty());
		// Forgetting the track makes late unknown again for the next row; otherwise it would be
		// resolved as soon as it was queued.
		track_db->tracks.clear();
	}
}

TEST_F(QueueCollection, ABatchHoldsAtMostAHundredIdsPendingFirst)
{
	ASSERT_FALSE(queue->append_tracks(numbered("q", 120)));
	ASSERT_FALSE(queue->prepend_pending_tracks(numbered("p", 30), false));
	run_task();
	ASSERT_EQ(batches.size(), 1u);
	std::vector<std::string> expected = numbered("p", 30);
	const std::vector<std::string> front = numbered("q", 70);
	expected.insert(expected.end(), front.begin(), front.end());
	// The 30 pending ids go first and leave room for 70 of the queue, q0 to q69. Only entries that
	// were sent gain an attempt, so index 69 has 1 and index 70 still has 0.
	EXPECT_EQ(batches[0].ids, expected);
	EXPECT_EQ(queue->get_tracks()[69].fetch_retry_count, 1);
	EXPECT_EQ(queue->get_tracks()[70].fetch_retry_count, 0);
	EXPECT_EQ(queue->get_tracks()[119].fetch_retry_count, 0);
	// While the batch is open the next run asks again only later.
	complete_batch({}, numbered("p", 30));
	run_task();
	ASSERT_EQ(batches.size(), 1u);
	EXPECT_EQ(batches[0].ids.size(), 100u);
	EXPECT_EQ(batches[0].ids.front(), "q0");
}

TEST_F(QueueCollection, ImmediateTracksMoveInFrontAtTheNextPreparation)
{
	known({"old1", "old2", "a", "b"});
	ASSERT_FALSE(queue->append_tracks({"old1", "old2"}));
	const int32_t change_id = queue->play_context().change_id;
	ASSERT_FALSE(queue->prepend_pending_tracks({"a", "b"}, true));
	// Waiting pending tracks make the queue unready although old1 and old2 are known;
	// prepare_schedule merges them and so makes it ready.
	EXPECT_FALSE(queue->is_ready());
	ASSERT_EQ(queue->prepare_schedule(), nullptr);
	EXPECT_EQ(queued_ids(), (std::vector<std::string>{"a", "b", "old1", "old2"}));
	// The mark stays on the first track of the group alone.
	EXPECT_TRUE(queue->get_tracks()[0].immediate);
	EXPECT_FALSE(queue->get_tracks()[1].immediate);
	EXPECT_TRUE(queue->get_pending_tracks().empty());
	EXPECT_EQ(queue->play_context().position, 0);
	EXPECT_EQ(queue->play_context().change_id, change_id + 1);
	EXPECT_EQ(queue->play_context().ondemand, ONDEMAND_QUEUE);
}

TEST_F(QueueCollection, PreparationDropsWhatWasTaken)
{
	struct row {
		int tracks;
		int32_t position;
		std::vector<std::string> left;
	};
	// With 4 tracks and position 2, t0 and t1 are dropped and the position returns to 0. Position
	// 5 of 3 lies past the end: the remainder is 0 rather than -2, and the queue ends up empty.
	// The change id moves only if something was dropped.
	const std::vector<row> rows{
		{4, 2, {"t2", "t3"}},
		{3, 5, {}},
		{3, 0, {"t0", "t1", "t2"}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.position);
		known(numbered("t", r.tracks));
		ASSERT_FALSE(queue->replace_tracks(numbered("t", r.tracks), false));
		queue->play_context().position = r.position;
		const int32_t change_id = queue->play_context().change_id;
		EXPECT_EQ(queue->num_remaining(), std::max(r.tracks - r.position, 0));
		ASSERT_EQ(queue->prepare_schedule(), nullptr);
		EXPECT_EQ(queued_ids(), r.left);
		EXPECT_EQ(queue->play_context().position, 0);
		EXPECT_EQ(queue->play_context().change_id, change_id + (r.position > 0 ? 1 : 0));
	}
}

TEST_F(QueueCollection, PreparationDropsUnplayableTracksOfTheSchedulablePart)
{
	captured_log logs;
	known({"a", "bad", "c"});
	scheduler->blocked = {"bad"};
	// The entry unknown ends the schedulable part, so it is kept without being judged, while bad
	// ahead of it is removed.
	ASSERT_FALSE(queue->append_tracks({"a", "bad", "c", "unknown"}));
	ASSERT_FALSE(queue->prepare_schedule());
	EXPECT_EQ(queued_ids(), (std::vector<std::string>{"a", "c", "unknown"}));
	EXPECT_EQ(count_containing(logs, "QueueTracks: failed to queue track:bad NonPlayable and Ignore it"), 1u);
	// The failure event arrives through the event loop, so it has to be drained before the list is
	// read.
	drain();
	ASSERT_EQ(failed.size(), 1u);
	EXPECT_EQ(failed[0].failed_reason, "NonPlayable");
	EXPECT_EQ(failed[0].on_demand, ONDEMAND_QUEUE);
}

TEST_F(QueueCollection, EntriesOutsideTheQueueAreRefused)
{
	known({"a", "b"});
	ASSERT_FALSE(queue->append_tracks({"a", "b"}));
	// Valid indexes are 0 and 1, which makes 2 the first one past the end.
	for (const int32_t index : {-1, 2, 1000}) {
		const collection_entry *entry = nullptr;
		ret_t ret = queue->get_track_entry(index, &entry);
		ASSERT_NE(ret, nullptr);
		EXPECT_EQ(ret->get_code(), FAIL_BAD_INDEX);
		EXPECT_EQ(ret->get_message(), "Invalid track entry index: " + std::to_string(index));
		EXPECT_EQ(entry, nullptr);
	}
	// Ids that name no track are not queued.
	ASSERT_FALSE(queue->append_tracks({"", std::string(200, 'x')}));
	EXPECT_EQ(queue->get_tracks().size(), 2u);
}

TEST_F(QueueCollection, ReplacingWithNothingOrClearingEmptiesTheQueue)
{
	known({"a"});
	for (const bool use_clear : {false, true}) {
		ASSERT_FALSE(queue->append_tracks({"a", "x"}));
		ASSERT_FALSE(queue->prepend_pending_tracks({"a"}, true));
		// Moved off 0 so that the reset can be seen; both ways must also empty the pending list.
		queue->play_context().position = 1;
		ASSERT_FALSE(use_clear ? queue->clear() : queue->replace_tracks({}, false));
		EXPECT_TRUE(queue->get_tracks().empty());
		EXPECT_TRUE(queue->get_pending_tracks().empty());
		EXPECT_EQ(queue->play_context().position, 0);
		EXPECT_EQ(queue->num_remaining(), 0);
	}
}

TEST_F(QueueCollection, PackAndUnpackKeepOrderAndCountsButNotTheImmediateMark)
{
	known({"a"});
	ASSERT_FALSE(queue->append_tracks({"a", "x", "y"}));
	ASSERT_FALSE(queue->prepend_pending_tracks({"p1", "p2"}, true));
	// Sends a batch and leaves it open, so x and y are packed with one attempt counted while a
	// keeps -1.
	run_task();
	queue_collection_data data;
	queue->pack(data);

	auto restored = std::make_shared<qarn_queue_collection>();
	restored->unpack(data);
	const auto view = [](const std::deque<qarn_queued_track> &list) {
		std::vector<std::pair<std::string, int32_t>> out;
		for (const auto &t : list)
			out.emplace_back(std::string(t.track_id.view()), t.fetch_retry_count);
		return out;
	};
	EXPECT_EQ(view(restored->get_tracks()), view(queue->get_tracks()));
	EXPECT_EQ(view(restored->get_pending_tracks()), view(queue->get_pending_tracks()));
	EXPECT_EQ(view(restored->get_tracks()), (std::vector<std::pair<std::string, int32_t>>{
							 {"a", -1}, {"x", 1}, {"y", 1}}));
	EXPECT_FALSE(restored->get_pending_tracks()[0].immediate);

	// A stored count that could never reach the limit counts from 0.
	queue_collection_data damaged;
	auto *t = damaged.add_tracks();
	t->set_id("z");
	t->set_fetch_retry_count(-40);
	// The same object is unpacked again, so the single entry and the empty pending list show that
	// unpack replaces the earlier contents. Counting up from -40 would take 43 attempts to reach
	// 3.
	restored->unpack(damaged);
	ASSERT_EQ(restored->get_tracks().size(), 1u);
	EXPECT_EQ(restored->get_tracks()[0].fetch_retry_count, 0);
	EXPECT_TRUE(restored->get_pending_tracks().empty());
}

// Through the session file: the queue comes back and its unresolved entries
// are fetched at once.
TEST_F(QueueCollection, ARestartKeepsTheQueue)
{
	known({"a"});
	ASSERT_FALSE(queue->append_tracks({"a", "x"}));
	ASSERT_FALSE(queue->prepend_pending_tracks({"p"}, false));
	quit_and_shut_down(*app);
	app.reset();
	queue.reset();

	app = make_app(module_table());
	// Renews the fixture's pointers, which still refer to the old application, and gives the new
	// queue the test's fetcher factory. It comes before start so that the restored entries are
	// fetched through it.
	prepare(*app);
	ASSERT_FALSE(app->start());
	drain();
	EXPECT_EQ(queued_ids(), (std::vector<std::string>{"a", "x"}));
	ASSERT_EQ(queue->get_pending_tracks().size(), 1u);
	EXPECT_EQ(queue->get_pending_tracks()[0].track_id.view(), "p");
	auto task = tm->get_concrete_task(qarn_queue_collection::TASK_NAME);
	ASSERT_TRUE(task);
	EXPECT_LE(task->next_run, clock.steady + NS_PER_SEC);
	run_due(*task);
	drain();
	ASSERT_EQ(batches.size(), 1u);
	// The pending entry leads again after the restart, and a, already resolved, is not asked for.
	EXPECT_EQ(batches[0].ids, (std::vector<std::string>{"p", "x"}));
}

} // namespace
} // namespace qarn::test
