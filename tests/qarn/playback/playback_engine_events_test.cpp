// The playback events and track events of the real engine's plays: each
// entry's own events with its stop reason and position, and the
// application's TRACK_STARTED and TRACK_STOPPED naming the tracks in order.

#include "tests/qarn/playback/real_engine_fixture.h"

using namespace qarn;
using namespace qarn::test;

namespace {

// What is done half a second into the first track.
enum class action { NONE, SKIP_ONE, SKIP_TWO, CHANNEL_SKIP, PAUSE_AND_RESUME };

struct expected_entry {
	std::vector<std::string> kinds;
	// Empty: no stop event.
	std::string stop_reason;
	// Where the stop event says the track stood, in milliseconds.
	int64_t stop_ms_min = 0;
	int64_t stop_ms_max = 0;
	// Gone from the timeline.
	bool discarded = false;
};

struct events_case {
	const char *name;
	std::vector<std::string> tracks;
	action act;
	std::vector<expected_entry> entries;
	std::vector<std::string> started;
	std::vector<std::string> stopped;
};

const expected_entry WHOLE{{"start", "stop"}, "OK", 1990, 2010};
// Stopped where the host stood, with what the chain held ahead of it.
const expected_entry SKIPPED{{"start", "stop"}, "SkippedByUser", 500, 750};
const expected_entry DISCARDED{{}, "", 0, 0, true};

class playback_engine_events_test : public real_engine_fixture, public ::testing::WithParamInterface<events_case> {
protected:
	void act(action a)
	{
		if (a == action::NONE)
			return;
		ASSERT_TRUE(hold_at(TRACK_RATE / 2, FIRST_POS));
		switch (a) {
		case action::SKIP_ONE:
			EXPECT_EQ(command("skip", {int32_t{1}}), nullptr);
			break;
		case action::SKIP_TWO:
			EXPECT_EQ(command("skip", {int32_t{2}}), nullptr);
			break;
		case action::CHANNEL_SKIP:
			EXPECT_EQ(playback->skip_with_reason(0), nullptr);
			break;
		case action::PAUSE_AND_RESUME:
			EXPECT_EQ(command("pause"), nullptr);
			rec->allow_all();
			step();
			step();
			EXPECT_EQ(command("resume"), nullptr);
			break;
		case action::NONE:
			break;
		}
	}
};

} // namespace

TEST_P(playback_engine_events_test, NameTheTracksAndWhyTheyStopped)
{
	const events_case &c = GetParam();
	start_playing(0, c.tracks);
	act(c.act);
	// A channel's skip discards what was to follow: the channel brings a
	// new future, which this timeline has none of.
	ASSERT_TRUE(play_to_the_end(c.act == action::CHANNEL_SKIP ? std::optional(FIRST_POS) : std::nullopt));
	ASSERT_EQ(c.entries.size(), c.tracks.size());
	for (size_t i = 0; i < c.tracks.size(); ++i) {
		SCOPED_TRACE(c.tracks[i]);
		const int32_t pos = FIRST_POS + static_cast<int32_t>(i);
		const expected_entry &want = c.entries[i];
		EXPECT_EQ(entry(pos).track_id.view(), want.discarded ? "" : c.tracks[i]);
		const entry_events got = events_of(pos);
		EXPECT_EQ(got.kinds, want.kinds);
		if (want.stop_reason.empty()) {
			EXPECT_TRUE(got.stop_reasons.empty());
			continue;
		}
		ASSERT_EQ(got.stop_reasons.size(), 1u);
		EXPECT_EQ(got.stop_reasons[0], want.stop_reason);
		EXPECT_GE(got.stop_positions_ms[0], want.stop_ms_min);
		EXPECT_LE(got.stop_positions_ms[0], want.stop_ms_max);
	}
	EXPECT_EQ(started, c.started);
	EXPECT_EQ(stopped, c.stopped);
}

INSTANTIATE_TEST_SUITE_P(
	, playback_engine_events_test,
	::testing::Values(
		events_case{"played_whole",
			    {"t440", "t660", "t990"},
			    action::NONE,
			    {WHOLE, WHOLE, WHOLE},
			    {"t440", "t660", "t990"},
			    {"t440", "t660", "t990"}},
		events_case{"skip_one",
			    {"t440", "t660", "t990"},
			    action::SKIP_ONE,
			    {SKIPPED, WHOLE, WHOLE},
			    {"t440", "t660", "t990"},
			    {"t440", "t660", "t990"}},
		// The second track is skipped before it is heard: it only stops.
		events_case{"skip_two",
			    {"t440", "t660", "t990"},
			    action::SKIP_TWO,
			    {SKIPPED, {{"stop"}, "SkippedByUser", 0, 0}, WHOLE},
			    {"t440", "t990"},
			    {"t440", "t660", "t990"}},
		events_case{"channel_skip",
			    {"t440", "t660", "t990"},
			    action::CHANNEL_SKIP,
			    {{{"start", "stop"}, "SkippedByApp", 500, 750}, DISCARDED, DISCARDED},
			    {"t440"},
			    {"t440"}},
		events_case{"pause_and_resume",
			    {"t440", "t660", "t990"},
			    action::PAUSE_AND_RESUME,
			    {{{"start", "pause", "resume", "stop"}, "OK", 1990, 2010}, WHOLE, WHOLE},
			    {"t440", "t660", "t990"},
			    {"t440", "t660", "t990"}},
		events_case{"missing_track",
			    {"t440", real_engine_fixture::MISSING, "t990"},
			    action::NONE,
			    {WHOLE, {{"stop"}, "ErrorDownload", 0, 0}, WHOLE},
			    {"t440", "t990"},
			    {"t440", real_engine_fixture::MISSING, "t990"}},
		events_case{"undecodable_track",
			    {"t440", real_engine_fixture::GARBAGE, "t990"},
			    action::NONE,
			    {WHOLE, {{"stop"}, "ErrorPlayback", 0, 0}, WHOLE},
			    {"t440", "t990"},
			    {"t440", real_engine_fixture::GARBAGE, "t990"}}),
	[](const ::testing::TestParamInfo<events_case> &info) { return std::string(info.param.name); });
