// Pause, resume and seek asked again and again, as a peer or a host that
// repeats itself would: a repeat of the state the player holds adds no
// pause event and posts no job, requests that come faster than the playback
// thread takes them leave one job behind that does the last one asked for,
// and the host's calls keep their answer.

#include "tests/qarn/playback/playback_fixture.h"

using namespace qarn;
using namespace qarn::test;

namespace {

constexpr int REPEATS = 500;

class playback_control_flood_test : public playback_fixture {
protected:
	void SetUp() override
	{
		playback_fixture::SetUp();
		start();
		tick();
		ASSERT_NE(playback->get_engine(), nullptr);
	}

	// The pause events the timeline was given so far.
	int32_t pause_events() { return timeline->get_orphan_playback_events().get_next_id(); }

	void step()
	{
		(void)playback->run_jobs();
		drain();
	}
};

} // namespace

TEST_F(playback_control_flood_test, ARepeatedPauseOrResumeAddsNoEventAndPostsNothing)
{
	for (const bool paused : {true, false}) {
		SCOPED_TRACE(paused ? "pause" : "resume");
		ASSERT_EQ(playback->set_paused(paused, QARN_FFL), nullptr);
		step();
		ASSERT_EQ(playback->is_paused(), paused);
		const int32_t events = pause_events();
		size_t posted = 0;
		for (int i = 0; i < REPEATS; ++i) {
			ASSERT_EQ(playback->set_paused(paused, QARN_FFL), nullptr) << "the host's call succeeds";
			posted += playback->pending_jobs();
			step();
		}
		EXPECT_EQ(posted, 0U);
		EXPECT_EQ(pause_events(), events);
		EXPECT_EQ(playback->is_paused(), paused);
	}
}

TEST_F(playback_control_flood_test, RequestsFasterThanThePlaybackThreadLeaveOneJobAndTheLastWins)
{
	for (const bool last : {true, false}) {
		SCOPED_TRACE(last ? "ends paused" : "ends playing");
		for (int i = 0; i < REPEATS; ++i)
			ASSERT_EQ(playback->set_paused(((i % 2) == 0) != last, QARN_FFL), nullptr);
		ASSERT_EQ(playback->set_paused(last, QARN_FFL), nullptr);
		EXPECT_EQ(playback->pending_jobs(), 1U);
		step();
		EXPECT_EQ(playback->is_paused(), last);
		EXPECT_EQ(playback->pending_jobs(), 0U);
	}
}

TEST_F(playback_control_flood_test, ACommandThatRepeatsThePauseAddsNoEvent)
{
	ASSERT_EQ(playback->set_paused_internal(true, QARN_FFL), nullptr);
	const int32_t events = pause_events();
	for (int i = 0; i < REPEATS; ++i)
		ASSERT_EQ(playback->set_paused_internal(true, QARN_FFL), nullptr);
	EXPECT_EQ(pause_events(), events);
	EXPECT_TRUE(playback->is_paused());
}

TEST_F(playback_control_flood_test, SeeksFasterThanThePlaybackThreadLeaveOneJobThatSeeksToTheLast)
{
	for (int i = 1; i <= REPEATS; ++i)
		ASSERT_EQ(playback->seek_to(i * NS_PER_MS), nullptr);
	EXPECT_EQ(playback->pending_jobs(), 1U);
	script().calls.clear();
	step();
	EXPECT_EQ(script().calls, std::vector<std::string>{"seek " + std::to_string(REPEATS)});

	// A negative position is still refused by its own job.
	ASSERT_EQ(playback->seek_to(-1), nullptr);
	EXPECT_EQ(playback->pending_jobs(), 1U);
	EXPECT_NE(playback->run_jobs(), nullptr);
	ASSERT_EQ(playback->seek_to(7 * NS_PER_MS), nullptr);
	script().calls.clear();
	step();
	EXPECT_EQ(script().calls, std::vector<std::string>{"seek 7"});
}
