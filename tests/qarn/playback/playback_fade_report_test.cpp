// A track that fades out is reported once, with what the host took of it:
// while the chain still holds its end the entry waits, and then it closes
// at its whole length once the output has played that end, or at a quit
// with what was heard; a kill leaves in the saved state what had been heard
// by the player's last save, which follows within seconds. The real
// engine and DSP chain, two tones and a crossfade of a second.

#include "protos/module-data/module_data.pb.h"
#include "tests/qarn/playback/real_engine_fixture.h"

using namespace qarn;
using namespace qarn::test;

namespace {

enum class ending { quit, heard_to_the_end, kill };

struct fade_case {
	const char *name;
	// Seconds from the first track's end in the output.
	double at_seconds;
	ending how;
};

void PrintTo(const fade_case &c, std::ostream *os)
{
	*os << c.name;
}

class playback_fade_report_test : public real_engine_fixture, public ::testing::WithParamInterface<fade_case> {
protected:
	static constexpr double FIRST_TONE = 440.0;
	static constexpr double SECOND_TONE = 660.0;
	static constexpr int32_t CROSSFADE_SECS = 1;
};

} // namespace

TEST_P(playback_fade_report_test, TheOutgoingTrackIsReportedOnceWithWhatWasHeard)
{
	const fade_case &c = GetParam();
	real_engine_fixture::start_playing(CROSSFADE_SECS, {long_track_of(FIRST_TONE), long_track_of(SECOND_TONE)},
					   LONG_SECONDS);
	// As a device takes audio, 10 ms in each 10 ms tick, up to the chosen
	// point of the output.
	std::optional<size_t> first_end;
	size_t at = std::numeric_limits<size_t>::max();
	host_takes(0);
	ASSERT_TRUE(step_until([&] {
		if (!first_end && frames_out() > 0 && end_audible(rec->taken_samples()) > 1) {
			first_end = first_audible(rec->taken_samples()) + LONG_FRAMES;
			at = static_cast<size_t>(static_cast<double>(*first_end) + c.at_seconds * TRACK_RATE);
		}
		rec->allow(2 * std::min<size_t>(TRACK_RATE / 100, at - std::min(at, frames_out())));
		// Past the fade, the ticks that follow the output's meeting the end.
		return frames_out() >= at && (c.how != ending::heard_to_the_end || !entry(FIRST_POS).end_in_chain);
	}));
	ASSERT_TRUE(first_end);
	ASSERT_TRUE(entry(FIRST_POS).has_flags(timeline_flag::Stopped)) << "the engine has moved on";
	const double heard = static_cast<double>(std::min(at, *first_end) - (*first_end - LONG_FRAMES)) / TRACK_RATE;
	const qarn_timeline_entry faded = entry(FIRST_POS);

	switch (c.how) {
	case ending::heard_to_the_end:
		// Closed at its whole length before the quit, which leaves it so.
		EXPECT_NEAR(to_seconds(faded.played_time), LONG_SECONDS, FRAMES);
		break;
	case ending::kill: {
		// Nothing of it has gone out; the session file the player saved
		// reports it once, with what had been heard.
		EXPECT_TRUE(faded.end_in_chain) << "reportable before its end was heard";
		const std::optional<qarn_timeline_entry> back = step_until_saved(
			FIRST_POS, static_cast<duration_ns>(heard * 1e9), static_cast<duration_ns>(FRAMES * 1e9));
		ASSERT_TRUE(back);
		EXPECT_FALSE(back->end_in_chain);
		EXPECT_TRUE(back->has_flags(timeline_flag::ScrobblePending | timeline_flag::Stopped));
		EXPECT_NEAR(to_seconds(back->played_time), heard, FRAMES);
		const std::vector<const qarn_playback_event_stop *> stops = stop_events(*back);
		ASSERT_EQ(stops.size(), 1u);
		EXPECT_EQ(stops[0]->position, back->played_time);
		return;
	}
	case ending::quit:
		EXPECT_TRUE(faded.end_in_chain) << "reportable before its end was heard";
		break;
	}
	quit_now();
	const qarn_timeline_entry closed = entry(FIRST_POS);
	EXPECT_FALSE(closed.end_in_chain);
	EXPECT_TRUE(closed.has_flags(timeline_flag::ScrobblePending));
	expect_heard(closed, heard, FRAMES);
}

INSTANTIATE_TEST_SUITE_P(, playback_fade_report_test,
			 ::testing::Values(fade_case{"quit_inside_the_fade", -0.5, ending::quit},
					   fade_case{"quit_as_the_fade_begins", -0.9, ending::quit},
					   fade_case{"heard_to_the_end_then_quit", 0.3, ending::heard_to_the_end},
					   fade_case{"kill_inside_the_fade", -0.5, ending::kill}),
			 [](const ::testing::TestParamInfo<fade_case> &info) { return std::string(info.param.name); });
