/*
 * Runs the queue commands and checks which side they reach, the fixture's local queue or the
 * playback plan. The module table adds a fake playback module, the queue module under test and a
 * plan that only keeps a journal, so a test can see that one side was used and the other left
 * alone. The setting "target_playback_plan_version" decides between the two, and
 * set_plan_version() writes it at the ARGUMENT level.
 */
#include "qarn/collection_db/queue_track.h"

#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/interfaces/playback_plan_interface.h"
#include "tests/qarn/collection_db/queue_fixture.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

// The playback plan as far as the queue reaches it: a journal of calls.
class recording_plan final : public qarn_module_instance, public qarn_playback_plan_interface {
public:
	recording_plan() : qarn_module_instance(MODULE_PLAYBACK_PLAN, "playback_plan") {}
	ret_t queue_tracks(const std::vector<std::string> &ids, bool immediate) override
	{
		// The journal keeps the number of ids, not the ids: two tracks to play at once give "queue
		// 2 immediate".
		calls.push_back("queue " + std::to_string(ids.size()) + (immediate ? " immediate" : ""));
		return {};
	}
	ret_t clear_queue() override
	{
		calls.push_back("clear");
		return {};
	}
	ret_t set_queue(const std::vector<std::string> &ids, bool immediate) override
	{
		calls.push_back("set " + std::to_string(ids.size()) + (immediate ? " immediate" : ""));
		return {};
	}
	std::vector<std::string> calls;
};

ret_t make_recording_plan(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<recording_plan>();
	return {};
}
const qarn_module_descriptor recording_plan_descriptor{"playback_plan", MODULE_PLAYBACK_PLAN, make_recording_plan};

class QueueTrack : public queue_fixture {
protected:
	// The base table is extended rather than replaced, so the modules the queue fixture relies on
	// stay registered.
	qarn_module_table module_table() override
	{
		qarn_module_table table = queue_fixture::module_table();
		qarn_register(table, fake_descriptor<MODULE_PLAYBACK>);
		qarn_register(table, recording_plan_descriptor);
		qarn_register(table, queue_track_module_descriptor);
		return table;
	}
	void prepare(qarn_application &a) override
	{
		queue_fixture::prepare(a);
		// Both pointers are borrowed: the application was handed the modules as unique_ptr by
		// their factories, so they are valid only while it lives.
		module = a.find<qarn_queue_track>();
		plan = a.find<recording_plan>();
	}

	// Runs a registered command to its answer.
	ret_t command(const char *name, qarn_cmd_args args)
	{
		qarn_cmd_def def;
		if (ret_t r = app->find<qarn_cmd_interface>()->get_def(name, def))
			return r;
		EXPECT_EQ(def.flags, CMD_ON_APP_THREAD | CMD_FROM_PUSHER);
		// Starting from a failure makes a handler that never answers show up as an error. The
		// callback writes to this local variable, so the handler has to answer before it returns.
		ret_t result = QARN_RET(FAIL, "no answer");
		def.handler(std::move(args), [&result](const ret_t &r) { result = r; });
		return result;
	}
	fake_behaviour &playback() { return world->behaviour[MODULE_PLAYBACK]; }
	void set_plan_version(int32_t version)
	{
		app->get_config().set_int(config_level::ARGUMENT, version, "target_playback_plan_version", nullptr);
	}

	qarn_queue_track *module = nullptr;
	recording_plan *plan = nullptr;
};

TEST_F(QueueTrack, QueueTracksAppendsAtTheBackAndLeavesPlaybackAlone)
{
	known({"old", "a", "b"});
	ASSERT_FALSE(queue->append_tracks({"old"}));
	// With playback paused, a resume that nobody asked for would show in the resumes counter. The
	// unset optional in the command below has to act like false.
	playback().playing = false;
	ASSERT_EQ(command("queue_tracks", {std::vector<std::string>{"a", "b"}, std::optional<bool>{}}), nullptr);
	EXPECT_EQ(queued_ids(), (std::vector<std::string>{"old", "a", "b"}));
	EXPECT_TRUE(queue->get_pending_tracks().empty());
	EXPECT_EQ(playback().resumes, 0);
	EXPECT_TRUE(plan->calls.empty());
}

TEST_F(QueueTrack, QueueingToPlayAtOnceGoesInFrontAndResumesPausedPlayback)
{
	for (const bool was_playing : {false, true}) {
		SCOPED_TRACE(was_playing);
		playback().playing = was_playing;
		// The counter and the queue carry over from one round to the next, so both are reset.
		// Without that, the second round would see the resume and the pending tracks of the first.
		playback().resumes = 0;
		ASSERT_FALSE(queue->clear());
		ASSERT_FALSE(queue->append_tracks({"old"}));
		ASSERT_EQ(command("queue_tracks", {std::vector<std::string>{"a", "b"}, std::optional<bool>{true}}),
			  nullptr);
		const auto &pending = queue->get_pending_tracks();
		ASSERT_EQ(pending.size(), 2u);
		EXPECT_EQ(pending[0].track_id.view(), "a");
		EXPECT_TRUE(pending[0].immediate);
		EXPECT_FALSE(pending[1].immediate);
		// Only paused playback is resumed: the round with false expects one resume, the round with
		// true none.
		EXPECT_EQ(playback().resumes, was_playing ? 0 : 1);
		EXPECT_TRUE(playback().playing);
	}
}

TEST_F(QueueTrack, WhileThePlanIsInChargeTheLocalQueueStaysAsItIs)
{
	// Version 1 puts the plan in charge. The calls below must then reach the journal and leave the
	// local queue, its pending tracks and playback untouched.
	set_plan_version(1);
	ASSERT_EQ(command("queue_tracks", {std::vector<std::string>{"a", "b"}, std::optional<bool>{true}}), nullptr);
	ASSERT_EQ(command("clear_queued_tracks", {}), nullptr);
	ASSERT_FALSE(module->set_queue({"c"}, false));
	EXPECT_EQ(plan->calls, (std::vector<std::string>{"queue 2 immediate", "clear", "set 1"}));
	EXPECT_TRUE(queue->get_tracks().empty());
	EXPECT_TRUE(queue->get_pending_tracks().empty());
	EXPECT_EQ(playback().resumes, 0);

	// The built-in version puts the local queue back in charge.
	set_plan_version(99);
	ASSERT_FALSE(module->set_queue({"c"}, false));
	// The journal still has its three entries, so this set_queue went to the local queue alone.
	EXPECT_EQ(plan->calls.size(), 3u);
	EXPECT_EQ(queued_ids(), std::vector<std::string>{"c"});
}

TEST_F(QueueTrack, ClearingAndSettingNothingEmptyTheLocalQueue)
{
	known({"a", "b"});
	ASSERT_FALSE(queue->append_tracks({"a", "b"}));
	// The position is moved off 0 so that its reset by the clearing can be seen.
	queue->play_context().position = 1;
	ASSERT_EQ(command("clear_queued_tracks", {}), nullptr);
	EXPECT_TRUE(queue->get_tracks().empty());
	EXPECT_EQ(queue->play_context().position, 0);

	ASSERT_FALSE(queue->append_tracks({"a"}));
	// An empty list is a valid replacement and leaves the queue empty, just as clearing does.
	ASSERT_FALSE(module->set_queue({}, false));
	EXPECT_TRUE(queue->get_tracks().empty());
}

TEST_F(QueueTrack, AMalformedCommandIsRefusedNamingItsArgument)
{
	// The first argument is a single text where a list of ids is expected. The refusal has to name
	// the argument and come before the queue is changed.
	ret_t ret = command("queue_tracks", {std::string("a"), std::optional<bool>{}});
	ASSERT_NE(ret, nullptr);
	EXPECT_EQ(ret->get_code(), FAIL_PARAM);
	EXPECT_EQ(ret->get_message(), "Missing or malformed argument 'track_ids'");
	EXPECT_TRUE(queue->get_tracks().empty());
}

} // namespace
} // namespace qarn::test
