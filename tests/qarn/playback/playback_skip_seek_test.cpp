// Skips and seeks on the real engine, measured where the host heard them:
// the output is held at a known point of a track, the control is given, and
// the recorded PCM shows where playback went on from there.

#include "tests/qarn/playback/real_engine_fixture.h"

using namespace qarn;
using namespace qarn::test;

namespace {

constexpr int32_t RATE = real_engine_fixture::TRACK_RATE;
constexpr size_t WINDOW = RATE / 100;
constexpr auto TRACK_FRAMES = static_cast<size_t>(real_engine_fixture::TRACK_SECONDS * RATE);
constexpr double TONES[] = {440.0, 660.0, 990.0};

// A control as its giver sends it: a command by name with its argument, or
// (no name) the host's skip of one track.
struct control {
	const char *command = nullptr;
	std::optional<int32_t> arg;
};

std::string name_of(const control &c)
{
	std::string name = c.command != nullptr ? c.command : "host";
	if (c.arg)
		name += "_" + std::to_string(*c.arg < 0 ? -*c.arg : *c.arg) + (*c.arg < 0 ? "_back" : "");
	return name;
}

class playback_skip_seek_test : public real_engine_fixture {
protected:
	void start_tones() { start_playing(0, {track_of(TONES[0]), track_of(TONES[1]), track_of(TONES[2])}); }

	ret_t give(const control &c)
	{
		if (c.command == nullptr)
			return playback->skip_tracks(int64_t{1}, false);
		return c.arg ? command(c.command, {*c.arg}) : command(c.command);
	}
};

struct skip_case {
	control skip;
	// Entries skipped from the first on; the next one is heard.
	int32_t skipped;
};

class skip_test : public playback_skip_seek_test, public ::testing::WithParamInterface<skip_case> {};

} // namespace

TEST_P(skip_test, SwitchesToTheTrackAskedForWhereTheOutputStands)
{
	const skip_case &c = GetParam();
	start_tones();
	ASSERT_TRUE(hold_at(RATE / 2, FIRST_POS));
	const size_t at = frames_out();
	const double engine_at = playback->get_engine()->position_s();
	ASSERT_EQ(give(c.skip), nullptr);
	ASSERT_TRUE(play_to_the_end());

	const std::vector<int32_t> pcm = rec->taken_samples();
	const size_t first = first_audible(pcm);
	EXPECT_GT(tone_snr_db(pcm, 2, 0, at - 2 * WINDOW, WINDOW, TONES[0], RATE), 25.0);
	const std::optional<size_t> next = tone_from(pcm, at - WINDOW, TONES[c.skipped]);
	ASSERT_TRUE(next.has_value());
	EXPECT_NEAR(static_cast<double>(*next), static_cast<double>(at), WINDOW);
	// The tracks after the skip whole, and nothing of a skipped one.
	EXPECT_NEAR(static_cast<double>(end_audible(pcm) - at), static_cast<double>((3 - c.skipped) * TRACK_FRAMES),
		    WINDOW);

	// The skipped track's played time is where its decoding stood: what the
	// host took and the little the chain held when the skip came.
	const qarn_timeline_entry skipped = entry(FIRST_POS);
	EXPECT_TRUE(skipped.has_flags(timeline_flag::SkippedByUser | timeline_flag::Stopped));
	EXPECT_NEAR(to_seconds(skipped.played_time), engine_at, 0.01);
	EXPECT_GE(engine_at, static_cast<double>(at - first) / RATE - 0.01);
	EXPECT_LT(engine_at, static_cast<double>(at - first) / RATE + 0.25);
	for (int32_t i = c.skipped; i < 3; ++i)
		EXPECT_NEAR(to_seconds(entry(FIRST_POS + i).played_time), TRACK_SECONDS, 0.05) << i;
}

INSTANTIATE_TEST_SUITE_P(, skip_test,
			 ::testing::Values(skip_case{{"next", {}}, 1}, skip_case{{"skip", 1}, 1}, skip_case{{"skip", 2}, 2},
					   skip_case{{nullptr, {}}, 1}),
			 [](const ::testing::TestParamInfo<skip_case> &info) { return name_of(info.param.skip); });

namespace {

struct seek_case {
	control seek;
	// What the giver gets back.
	int32_t code;
	// Where in the track the output goes on, in seconds: from the track's
	// start, or (relative) from the engine's position when asked; nullopt:
	// no jump at all.
	std::optional<double> landing;
	bool relative = false;
};

class seek_test : public playback_skip_seek_test, public ::testing::WithParamInterface<seek_case> {
protected:
	ret_t give_seek(const seek_case &c)
	{
		if (c.seek.command != nullptr)
			return give(c.seek);
		return playback->seek_to(static_cast<int64_t>(*c.seek.arg) * NS_PER_MS);
	}
};

} // namespace

// The second track tells its position by its tone: LOW_HALF for its first
// second, HIGH_HALF for its second. The output stands 0.3 s into it when the
// seek comes.
TEST_P(seek_test, TheOutputGoesOnFromThePositionAsked)
{
	const seek_case &c = GetParam();
	start_playing(0, {track_of(TONES[0]), HALVES, track_of(TONES[2])});
	const double heard = 0.3;
	ASSERT_TRUE(hold_at(TRACK_FRAMES + static_cast<size_t>(heard * RATE), FIRST_POS + 1));
	const size_t at = frames_out();
	const double engine_at = playback->get_engine()->position_s();
	EXPECT_EQ(ret_code(give_seek(c)), c.code);
	(void)playback->run_jobs();
	ASSERT_TRUE(play_to_the_end());

	const double landing = c.landing ? *c.landing + (c.relative ? engine_at : 0.0) : heard;
	const std::vector<int32_t> pcm = rec->taken_samples();
	const double half = TRACK_SECONDS / 2;
	const auto seconds_after = [at](size_t frame) {
		return (static_cast<double>(frame) - static_cast<double>(at)) / RATE;
	};
	if (landing < TRACK_SECONDS) {
		const std::optional<size_t> high = tone_from(pcm, at - WINDOW, HIGH_HALF);
		ASSERT_TRUE(high.has_value());
		EXPECT_NEAR(seconds_after(*high), std::max(half - landing, 0.0), 0.01);
	}
	const std::optional<size_t> next = tone_from(pcm, at - WINDOW, TONES[2]);
	ASSERT_TRUE(next.has_value());
	EXPECT_NEAR(seconds_after(*next), TRACK_SECONDS - landing, 0.01);
	if (landing < half) {
		EXPECT_GT(tone_snr_db(pcm, 2, 0, at + WINDOW, WINDOW, LOW_HALF, RATE), 25.0);
	}
	// After the second track, the third one whole.
	EXPECT_NEAR(static_cast<double>(end_audible(pcm) - *next), static_cast<double>(TRACK_FRAMES), WINDOW);
}

INSTANTIATE_TEST_SUITE_P(
	, seek_test,
	::testing::Values(seek_case{{"seek", 1500}, T_OK, 1.5}, seek_case{{"seek", 500}, T_OK, 0.5},
			  seek_case{{"seek", 0}, T_OK, 0.0}, seek_case{{"seek", 2000}, T_OK, 2.0},
			  seek_case{{"seek_from_end", 500}, T_OK, 1.5}, seek_case{{"seek_from_end", -500}, T_OK, 1.5},
			  seek_case{{"seek_delta", 1000}, T_OK, 1.0, true},
			  seek_case{{"seek_delta", -5000}, T_OK, 0.0},
			  seek_case{{nullptr, 1200}, T_OK, 1.2},
			  // Outside the track: refused, and the output goes on unbroken.
			  seek_case{{"seek", 2500}, FAIL_PARAM, std::nullopt},
			  seek_case{{"seek", -1}, FAIL_PARAM, std::nullopt},
			  // From the end past the start lands on the start.
			  seek_case{{"seek_from_end", 2500}, T_OK, 0.0},
			  // The host's seek is posted: its giver sees the post.
			  seek_case{{nullptr, 2500}, T_OK, std::nullopt}),
	[](const ::testing::TestParamInfo<seek_case> &info) {
		return name_of(info.param.seek) + "_" + std::to_string(info.index);
	});
