// A fading track's end is followed in the DSP chain itself: a track after it
// that fails before any audio, or a new engine, does not make the chain's
// end heard, and a reinit that drops the chain closes the fading play with
// what was heard of it. While it fades, what the output has played of it
// reaches the session file within seconds, so a kill leaves that. The real
// engine and DSP chain, tones and a crossfade of a second.

#include "tests/qarn/playback/real_engine_fixture.h"

using namespace qarn;
using namespace qarn::test;

namespace {

enum class bad_next_ending { quit, kill };

struct bad_next_case {
	const char *name;
	bad_next_ending how;
};

void PrintTo(const bad_next_case &c, std::ostream *os)
{
	*os << c.name;
}

class fade_end_fixture : public real_engine_fixture {
protected:
	static constexpr double FIRST_TONE = 440.0;
	static constexpr double LAST_TONE = 990.0;
	static constexpr int32_t CROSSFADE_SECS = 1;
	static constexpr auto FRAMES_NS = static_cast<duration_ns>(FRAMES * 1e9);
	// The output stands this long before the first track's end.
	static constexpr double BEFORE_END = 0.5;

	// As a device takes audio, 10 ms in each 10 ms tick, up to BEFORE_END
	// before the first track's end, and on while ready says no; the seconds
	// of the first track heard there, none at the bound.
	std::optional<double> hold_inside_the_fade(const std::function<bool()> &ready)
	{
		std::optional<size_t> first_start;
		size_t at = std::numeric_limits<size_t>::max();
		host_takes(0);
		const bool held = step_until([&] {
			if (!first_start && frames_out() > 0 && end_audible(rec->taken_samples()) > 1) {
				first_start = first_audible(rec->taken_samples());
				at = static_cast<size_t>(static_cast<double>(*first_start + LONG_FRAMES) -
							 BEFORE_END * TRACK_RATE);
			}
			rec->allow(2 * std::min<size_t>(TRACK_RATE / 100, at - std::min(at, frames_out())));
			return frames_out() >= at && ready();
		});
		if (!held || !first_start)
			return std::nullopt;
		return static_cast<double>(frames_out() - *first_start) / TRACK_RATE;
	}

};

class playback_fade_into_a_bad_track_test : public fade_end_fixture,
					    public ::testing::WithParamInterface<bad_next_case> {};

} // namespace

// The track after the fading one does not decode: the engine's track before
// is then that one, and the next good track fades in under the first one's
// end. The first play waits for its end all the same, and a quit or a kill
// there leaves what was heard.
TEST_P(playback_fade_into_a_bad_track_test, TheFadingPlayWaitsForItsEndInTheChain)
{
	const bad_next_case &c = GetParam();
	real_engine_fixture::start_playing(CROSSFADE_SECS, {long_track_of(FIRST_TONE), GARBAGE, long_track_of(LAST_TONE)},
					   LONG_SECONDS);
	const std::optional<double> heard = hold_inside_the_fade(
		[&] { return entry(FIRST_POS + 1).has_any_flags(failed_flags | timeline_flag::Stopped); });
	ASSERT_TRUE(heard);
	ASSERT_TRUE(entry(FIRST_POS + 1).has_any_flags(failed_flags)) << "the bad track failed";
	ASSERT_TRUE(entry(FIRST_POS).has_flags(timeline_flag::Stopped)) << "the engine has moved on";
	EXPECT_TRUE(entry(FIRST_POS).end_in_chain) << "reportable before its end was heard";

	if (c.how == bad_next_ending::kill) {
		// Nothing of it has gone out; the saved state reports it once, with
		// what had been heard.
		const std::optional<qarn_timeline_entry> saved =
			step_until_saved(FIRST_POS, static_cast<duration_ns>(*heard * 1e9), FRAMES_NS);
		ASSERT_TRUE(saved);
		EXPECT_TRUE(saved->has_flags(timeline_flag::ScrobblePending | timeline_flag::Stopped));
		expect_heard(*saved, *heard, FRAMES);
		return;
	}
	quit_now();
	const qarn_timeline_entry closed = entry(FIRST_POS);
	EXPECT_FALSE(closed.end_in_chain);
	EXPECT_TRUE(closed.has_flags(timeline_flag::ScrobblePending));
	expect_heard(closed, *heard, FRAMES);
}

INSTANTIATE_TEST_SUITE_P(, playback_fade_into_a_bad_track_test,
			 ::testing::Values(bad_next_case{"quit", bad_next_ending::quit},
					   bad_next_case{"kill", bad_next_ending::kill}),
			 [](const ::testing::TestParamInfo<bad_next_case> &info) { return std::string(info.param.name); });

using playback_fade_reinit_test = fade_end_fixture;

// The engine is made again inside the fade (the silence watchdog, a command):
// the new chain holds nothing of the old, so the fading play closes with
// what was heard of it, and the one fading in with what was heard of it.
TEST_F(playback_fade_reinit_test, AReinitInsideTheFadeClosesBothPlaysWithWhatWasHeard)
{
	real_engine_fixture::start_playing(CROSSFADE_SECS, {long_track_of(FIRST_TONE), long_track_of(LAST_TONE)},
					   LONG_SECONDS);
	const std::optional<double> heard =
		hold_inside_the_fade([&] { return entry(FIRST_POS + 1).has_flags(timeline_flag::Playing); });
	ASSERT_TRUE(heard);
	ASSERT_TRUE(entry(FIRST_POS).end_in_chain);

	playback->request_reinit("test", QARN_FFL);
	ASSERT_TRUE(playback->is_reinit_requested());
	// The reinit, and the ticks after it.
	ASSERT_TRUE(step_until([&] { return !playback->is_reinit_requested(); }));
	for (int i = 0; i < 20; ++i)
		step();
	const qarn_timeline_entry faded = entry(FIRST_POS);
	EXPECT_FALSE(faded.end_in_chain);
	EXPECT_TRUE(faded.has_flags(timeline_flag::Stopped | timeline_flag::ScrobblePending));
	expect_heard(faded, *heard, FRAMES);
	// The second track was heard from the fade's start on.
	const qarn_timeline_entry cut = entry(FIRST_POS + 1);
	EXPECT_TRUE(cut.has_flags(timeline_flag::Stopped | timeline_flag::Quit));
	expect_heard(cut, *heard - (LONG_SECONDS - CROSSFADE_SECS), FRAMES);
}
