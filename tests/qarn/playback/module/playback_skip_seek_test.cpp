// Skips and seeks on the real engine, measured where the host heard them:
// the output is held at a known point of a track, the control is given, and
// the recorded PCM shows where playback went on from there.

#include "tests/qarn/playback/module/real_engine_fixture.h"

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

	// The skipped track's played time is what the host took and what the
	// chain held when the skip came.
	const qarn_timeline_entry skipped = entry(FIRST_POS);
	EXPECT_TRUE(skipped.has_flags(timeline_flag::SkippedByUser | timeline_flag::Stopped));
	EXPECT_NEAR(to_seconds(skipped.played_time), static_cast<double>(at - first) / RATE, 0.1);
	for (int32_t i = c.skipped; i < 3; ++i)
		EXPECT_NEAR(to_seconds(entry(FIRST_POS + i).played_time), TRACK_SECONDS, 0.05) << i;
}

INSTANTIATE_TEST_SUITE_P(, skip_test,
			 ::testing::Values(skip_case{{"next", {}}, 1}, skip_case{{"skip", 1}, 1}, skip_case{{"skip", 2}, 2},
					   skip_case{{nullptr, {}}, 1}),
			 [](const ::testing::TestParamInfo<skip_case> &info) { return name_of(info.param.skip); });
