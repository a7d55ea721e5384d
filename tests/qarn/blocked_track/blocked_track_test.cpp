/*
 * Exercises the set of blocked tracks through direct calls, zone commands, pushed JSON, saved
 * session data and the online event. A local block or unblock leaves an entry waiting to be
 * reported, while a pushed change leaves it confirmed. The tests read this through set_view(),
 * where "!" follows the id of a track that is not blocked and "*" that of a change still to be
 * reported. Events are gathered in a list that is read after drain(). A returned ret_t that tests
 * false means success, so ASSERT_FALSE guards the calls that must work.
 */
#include "qarn/blocked_track/blocked_track.h"

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "tests/qarn/blocked_track/blocked_track_fixture.h"
#include "tests/support/captured_log.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarn::test {
namespace {

using strings = std::vector<std::string>;

// The set on its own: no zone, so no report leaves the device.
class BlockedTrack : public blocked_track_fixture {
protected:
	void SetUp() override
	{
		blocked_track_fixture::SetUp();
		// OnlineAgainFetchesAtOnce replaces this empty zone with one of its own, because it needs
		// a peer to answer.
		use_zone("");
	}
};

TEST_F(BlockedTrack, BlockingTwiceKeepsOneEntryWithTheLaterReasons)
{
	ASSERT_FALSE(blocked->block_track(qarn_track_id("t1"), {"loud"}, "ch-1"));
	// The second call succeeds although t1 is already blocked. It replaces the reasons as a whole,
	// so "loud" is gone afterwards, and it moves play_from to "ch-2".
	ASSERT_FALSE(blocked->block_track(qarn_track_id("t1"), {"sad", "old"}, "ch-2"));
	drain();
	EXPECT_EQ(set_view(), strings{"t1*"});
	const blocked_entry &entry = blocked->get_entries().front();
	EXPECT_EQ(entry.reasons, (strings{"sad", "old"}));
	EXPECT_EQ(entry.play_from, "ch-2");
	// A repeated block is announced again: two calls give two pairs of events, though the set
	// still holds one entry.
	EXPECT_EQ(events, (strings{"TRACK_BLOCKED t1", "BLOCKED_TRACKS_UPDATED", "TRACK_BLOCKED t1",
				   "BLOCKED_TRACKS_UPDATED"}));
	EXPECT_TRUE(blocked->is_blocked(qarn_track_id("t1")));
}

TEST_F(BlockedTrack, UnblockingKeepsTheEntryWithoutReasons)
{
	ASSERT_FALSE(blocked->block_track(qarn_track_id("t1"), {"loud"}, "ch-1"));
	// Unblocking does not erase the entry, since the change itself has still to be reported. It
	// clears the reasons and records the channel given here in place of "ch-1".
	ASSERT_FALSE(blocked->unblock_track(qarn_track_id("t1"), "ch-3"));
	// A track never blocked gets an entry that will be reported too.
	ASSERT_FALSE(blocked->unblock_track(qarn_track_id("t2"), "ch-3"));
	drain();
	EXPECT_EQ(set_view(), (strings{"t1!*", "t2!*"}));
	EXPECT_TRUE(blocked->get_entries().front().reasons.empty());
	EXPECT_FALSE(blocked->is_blocked(qarn_track_id("t1")));
	EXPECT_FALSE(blocked->is_blocked(qarn_track_id("t2")));
	// An id without an entry counts as not blocked, the same answer as for an entry that was
	// unblocked.
	EXPECT_FALSE(blocked->is_blocked(qarn_track_id("never")));
	EXPECT_EQ(events, (strings{"TRACK_BLOCKED t1", "BLOCKED_TRACKS_UPDATED", "TRACK_UNBLOCKED t1",
				   "BLOCKED_TRACKS_UPDATED", "TRACK_UNBLOCKED t2", "BLOCKED_TRACKS_UPDATED"}));
	const json_ptr view = blocked->get_json();
	// The text is compared exactly, so the order of the keys and the spacing count too. An entry
	// without reasons still shows an empty list, and play_from is an object with an id, the same
	// shape apply_json takes.
	EXPECT_EQ(json_to_string(json_get_object(view.get(), "entries")),
		  R"([ { "track_id": "t1", "blocked": false, "reasons": [ ], "play_from": { "id": "ch-3" } }, )"
		  R"({ "track_id": "t2", "blocked": false, "reasons": [ ], "play_from": { "id": "ch-3" } } ])");
}

TEST_F(BlockedTrack, AnEmptyIdIsRefusedAndChangesNothing)
{
	// An id of ID_SIZE characters is already too long. It is refused with the same code and
	// message as an empty one, so it is not cut down to a shorter id that could name another
	// track.
	const std::string too_long(qarn_track_id::ID_SIZE, 'x');
	for (const qarn_track_id &id : {qarn_track_id(""), qarn_track_id(too_long)}) {
		const ret_t block = blocked->block_track(id, {"r"}, "ch");
		ASSERT_EQ(ret_code(block), FAIL_PARAM);
		EXPECT_EQ(block->get_message(), "Can't block a track without a track_id");
		const ret_t unblock = blocked->unblock_track(id, "ch");
		ASSERT_EQ(ret_code(unblock), FAIL_PARAM);
		EXPECT_EQ(unblock->get_message(), "Can't unblock a track without a track_id");
	}
	drain();
	// Neither an entry nor an event may come from the four refused calls.
	EXPECT_TRUE(blocked->get_entries().empty());
	EXPECT_TRUE(events.empty());
}

// Two ids whose hashes are equal stay two tracks: blocking one never blocks
// the other.
TEST_F(BlockedTrack, IdsWithEqualHashesAreDifferentTracks)
{
	const qarn_track_id a("t439599");
	const qarn_track_id b("t622382");
	// Checked first, because the rest proves nothing unless the two hashes really collide.
	ASSERT_EQ(a.get_hash(), b.get_hash());
	ASSERT_FALSE(blocked->block_track(a, {"r"}, "ch"));
	EXPECT_TRUE(blocked->is_blocked(a));
	EXPECT_FALSE(blocked->is_blocked(b));
	// Unblocking b must add an entry of its own and leave a's alone. A lookup by hash alone would
	// find a's entry and unblock the wrong track.
	ASSERT_FALSE(blocked->unblock_track(b, "ch"));
	EXPECT_TRUE(blocked->is_blocked(a));
	EXPECT_EQ(set_view(), (strings{"t439599*", "t622382!*"}));
}

TEST_F(BlockedTrack, CommandsBlockForTheZonesChannel)
{
	// The commands carry no channel, so play_from has to come from the zone. All three entries are
	// checked for "ch-now" below.
	zone->channel_id = "ch-now";
	// The reasons arrive as one text split at commas: "loud,sad" becomes two reasons, and the
	// empty text of the next command becomes none rather than one empty reason.
	EXPECT_FALSE(command("block_track", {std::string("t1"), std::string("loud,sad")}));
	EXPECT_FALSE(command("block_track", {std::string("t2"), std::string("")}));
	EXPECT_FALSE(command("unblock_track", {std::string("t3")}));
	drain();
	ASSERT_EQ(set_view(), (strings{"t1*", "t2*", "t3!*"}));
	// Despite its name the list also holds the unblocked t3, told apart by its blocked field.
	const std::vector<blocked_entry_info> infos = blocked->get_blocked_entries();
	ASSERT_EQ(infos.size(), 3u);
	EXPECT_EQ(infos[0].reasons, (strings{"loud", "sad"}));
	EXPECT_TRUE(infos[1].reasons.empty());
	EXPECT_FALSE(infos[2].blocked);
	for (const blocked_entry_info &info : infos)
		EXPECT_EQ(info.play_from, "ch-now");
	// Emptied here so that the check at the end sees just what the refused commands did.
	events.clear();

	const ret_t block = command("block_track", {std::string(""), std::string("r")});
	ASSERT_EQ(ret_code(block), FAIL_PARAM);
	EXPECT_EQ(block->get_message(), "Need a track_id in order to block track");
	const ret_t unblock = command("unblock_track", {std::string("")});
	ASSERT_EQ(ret_code(unblock), FAIL_PARAM);
	EXPECT_EQ(unblock->get_message(), "Need a track_id in order to unblock track");
	// A missing reasons argument is an error, unlike the empty one given for t2 above.
	EXPECT_EQ(ret_code(command("block_track", {std::string("t4")})), FAIL_PARAM);
	drain();
	EXPECT_TRUE(events.empty());
	EXPECT_EQ(blocked->get_entries().size(), 3u);
}

TEST_F(BlockedTrack, APushedChangeIsConfirmedAndReplacesAPendingOne)
{
	// Leaves a local unblock of t1 waiting to be reported, for the pushed block to override.
	ASSERT_FALSE(blocked->unblock_track(qarn_track_id("t1"), "ch"));
	ASSERT_FALSE(blocked->apply_json(
		json_parse_string(R"({"track_id": "t1", "blocked": true, "reasons": ["bk"], "play_from": {"id": "p"}})")
			.get()));
	// A pushed change may leave out reasons and play_from; track_id is what it cannot do without.
	ASSERT_FALSE(blocked->apply_json(json_parse_string(R"({"track_id": "t2", "blocked": false})").get()));
	drain();
	// No "*" on either: the pushed state replaced the pending unblock of t1, so nothing is left to
	// report for it.
	EXPECT_EQ(set_view(), (strings{"t1", "t2!"}));
	EXPECT_EQ(blocked->get_entries().front().reasons, strings{"bk"});
	EXPECT_EQ(events, (strings{"TRACK_UNBLOCKED t1", "BLOCKED_TRACKS_UPDATED", "TRACK_BLOCKED t1",
				   "BLOCKED_TRACKS_UPDATED", "TRACK_UNBLOCKED t2", "BLOCKED_TRACKS_UPDATED"}));
	events.clear();

	const ret_t refused = blocked->apply_json(json_parse_string(R"({"blocked": true})").get());
	ASSERT_EQ(ret_code(refused), FAIL_BAD_DATA);
	EXPECT_EQ(refused->get_message(), "No track_id found");
	drain();
	EXPECT_TRUE(events.empty());
	EXPECT_EQ(set_view(), (strings{"t1", "t2!"}));
}

TEST_F(BlockedTrack, OnlineAgainFetchesAtOnce)
{
	// The zone is named after the port of the test's peer, which is where the fetch is then seen
	// to arrive.
	use_zone("online-" + std::to_string(peer->port("radio")));
	qarn_event online{APP_ONLINE_STATE_CHANGED, qarn_now(), QARN_FFL, true};
	ASSERT_FALSE(app->fire_event(online));
	auto fetch = tm->get_concrete_task(qarn_blocked_track::FETCH_TASK);
	// A last_run other than 0 shows the task has run, and is_running() that it has finished.
	// Waiting for the first alone could read seen() in the middle of a fetch.
	EXPECT_TRUE(run_until([&] { return fetch->last_run != 0 && !fetch->is_running(); }));
	ASSERT_EQ(seen().size(), 1u);
	EXPECT_EQ(seen()[0]["method"], "GET");
	// Offline changes nothing; an event without its flag is refused.
	EXPECT_FALSE(blocked->qarn_event_handler(app.get(), {APP_ONLINE_STATE_CHANGED, qarn_now(), QARN_FFL, false}));
	EXPECT_EQ(ret_code(blocked->qarn_event_handler(app.get(), {APP_ONLINE_STATE_CHANGED, qarn_now(), QARN_FFL, {}})),
		  FAIL_BAD_DATA);
}

TEST_F(BlockedTrack, TheSetSurvivesARestartWithItsMarks)
{
	// The empty second reason is there on purpose: it has to come back from the restart as an
	// entry in the list, not be dropped.
	ASSERT_FALSE(blocked->apply_json(
		json_parse_string(R"({"track_id": "a", "blocked": true, "reasons": ["x", ""], "play_from": {"id": "p"}})")
			.get()));
	ASSERT_FALSE(blocked->block_track(qarn_track_id("b"), {"loud", "sad"}, "ch-1"));
	ASSERT_FALSE(blocked->unblock_track(qarn_track_id("c"), "ch-2"));
	// A copy rather than a reference, so the values from before the restart are still there to
	// compare with.
	const std::vector<blocked_entry> before = blocked->get_entries();
	restart();
	use_zone("");
	const std::vector<blocked_entry> &after = blocked->get_entries();
	ASSERT_EQ(after.size(), before.size());
	for (size_t i = 0; i < before.size(); ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(after[i].track_id, before[i].track_id);
		EXPECT_EQ(after[i].flags, before[i].flags);
		EXPECT_EQ(after[i].reasons, before[i].reasons);
		EXPECT_EQ(after[i].play_from, before[i].play_from);
	}
	// The pushed entry comes back confirmed and the two local ones still pending, so a restart
	// loses no report.
	EXPECT_EQ(set_view(), (strings{"a", "b*", "c!*"}));
}

TEST_F(BlockedTrack, SessionDataDropsEntriesWithoutAnIdAndRefusesOtherData)
{
	blocked_track_module_data data;
	const auto add = [&](const std::string &id, uint64_t flags) {
		auto *e = data.add_entries();
		e->set_track_id(id);
		e->set_flags(flags);
		e->set_play_from("p");
		e->add_reasons("r");
	};
	// All three flags are set because set_view() does not show a report in flight; has() looks for
	// that one below.
	add("a", ENTRY_BLOCKED | ENTRY_PENDING_REPORT | ENTRY_REPORT_IN_FLIGHT);
	add("", ENTRY_BLOCKED);
	add(std::string(qarn_track_id::ID_SIZE, 'x'), ENTRY_BLOCKED);
	add("b", 0);
	google::protobuf::Any any;
	ASSERT_FALSE(qarn_pack_from(any, data));
	captured_log log;
	ASSERT_FALSE(blocked->unpack_data(any));
	EXPECT_EQ(set_view(), (strings{"a*", "b!"}));
	EXPECT_TRUE(blocked->get_entries().front().has(ENTRY_REPORT_IN_FLIGHT));
	// One warning for each dropped entry: the empty id and the one that is too long. The valid
	// entries around them are still loaded.
	EXPECT_EQ(log.texts(LOG_BLOCKED_TRACK, log_severity::WARN).size(), 2u);

	google::protobuf::Any foreign;
	// A well-formed message of another type. It has to be refused before the set is touched, so
	// the entries loaded above are still there at the end.
	ASSERT_FALSE(qarn_pack_from(foreign, collection_db_module_data()));
	const ret_t refused = blocked->unpack_data(foreign);
	ASSERT_EQ(ret_code(refused), FAIL_BAD_DATA);
	EXPECT_EQ(refused->get_message(), "failed to unpack data");
	EXPECT_EQ(set_view(), (strings{"a*", "b!"}));
}

} // namespace
} // namespace qarn::test
