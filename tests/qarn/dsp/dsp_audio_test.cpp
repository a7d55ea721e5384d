// Real PCM through the real chain into the recording host output, checked by
// measuring what comes out: levels and frequencies per window, lengths, and
// the samples themselves where the chain must leave them as they were.

#include "support/captured_log.h"
#include "support/log_search.h"
#include "tests/qarn/dsp/dsp_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace qarn;
using namespace qarn::test;

namespace {

constexpr int32_t RATE = 44100;
constexpr size_t WINDOW = 441; // 10 ms: whole periods of 1000 and 3000 Hz
constexpr double HALF_SCALE = 0.5 * 32767;

double db(double ratio)
{
	return 20.0 * std::log10(ratio);
}

class dsp_audio_test : public dsp_fixture {
protected:
	void setup(const std::string &settings = "{}")
	{
		set_runtime_json(settings);
		ASSERT_FALSE(dsp->setup_nodes({}));
	}

	// The level of freq in the left channel over frames [first, first + count).
	double level(const std::vector<int32_t> &out, size_t first, size_t count, double freq, int32_t rate = RATE)
	{
		return tone_level(out, 2, 0, first, count, freq, rate);
	}
};

} // namespace

TEST_F(dsp_audio_test, CrossfadeOverlapsTwoTonesWithALinearEnvelope)
{
	setup(R"({"crossfade_length": 1})");
	const duration_ns fade = NS_PER_SEC;
	// A host that plays 10 ms at a time: the fade starts within 10 ms of
	// one second before the end of the first track.
	play({tone_track("a", 1000, 3.0, RATE, 0.5, 1.0f, fade), tone_track("b", 3000, 3.0, RATE, 0.5, 1.0f, fade)},
	     2 * WINDOW);
	play_out(2 * WINDOW);
	const auto out = rec->taken_samples();
	const size_t frames = out.size() / 2;
	EXPECT_NEAR(static_cast<double>(frames), 5.0 * RATE, WINDOW) << "6 s of tracks overlapping by 1 s";

	std::vector<size_t> fade_windows;
	for (size_t w = 0; w + 1 < frames / WINDOW; ++w) {
		const double a = level(out, w * WINDOW, WINDOW, 1000);
		const double b = level(out, w * WINDOW, WINDOW, 3000);
		if (a > 0.01 * HALF_SCALE && b > 0.01 * HALF_SCALE)
			fade_windows.push_back(w);
		// Throughout, one tone makes up for the other: linear in amplitude.
		ASSERT_NEAR(a + b, HALF_SCALE, 0.02 * HALF_SCALE) << "window " << w;
	}
	ASSERT_FALSE(fade_windows.empty());
	EXPECT_NEAR(static_cast<double>(fade_windows.size()), 100.0, 2.0) << "a fade of one second";
	EXPECT_EQ(fade_windows.back() - fade_windows.front() + 1, fade_windows.size()) << "one overlap";
	// The outgoing tone falls on a straight line.
	const size_t first = fade_windows.front();
	const double length = static_cast<double>(fade_windows.size());
	for (size_t w : fade_windows) {
		const double expected = HALF_SCALE * (1.0 - (static_cast<double>(w - first) + 0.5) / length);
		ASSERT_NEAR(level(out, w * WINDOW, WINDOW, 1000), expected, 0.03 * HALF_SCALE) << "window " << w;
	}
}

// Two tracks at full scale, and two the track gain pushes past it into the
// limiter: the mix never wraps (a wrapped sample jumps by nearly the whole
// range), stays at full scale and still fades one tone into the other.
TEST_F(dsp_audio_test, CrossfadeAtFullScaleNeverWraps)
{
	constexpr double FULL_SCALE = 32767;
	for (const float gain : {1.0f, 2.0f}) {
		SCOPED_TRACE(gain);
		{
			std::lock_guard lock(rec->mutex);
			rec->samples.clear();
		}
		setup(R"({"crossfade_length": 1})");
		play({tone_track("a", 1000, 3.0, RATE, 1.0, gain, NS_PER_SEC),
		      tone_track("b", 3000, 3.0, RATE, 1.0, gain, NS_PER_SEC)},
		     2 * WINDOW);
		play_out(2 * WINDOW);
		const auto out = rec->taken_samples();
		ASSERT_GT(out.size(), 4u * RATE);
		int32_t peak = 0;
		int32_t jump = 0;
		for (size_t i = 0; i < out.size(); ++i) {
			ASSERT_LE(out[i], 32767);
			ASSERT_GE(out[i], -32768);
			peak = std::max(peak, std::abs(out[i]));
			if (i >= 2)
				jump = std::max(jump, std::abs(out[i] - out[i - 2]));
		}
		EXPECT_GE(peak, 32000);
		// A 3000 Hz tone at full scale moves at most 2 * sin(pi * 3000 /
		// 44100) of the range from one sample to the next, about 14000.
		EXPECT_LT(jump, 20000);
		size_t overlap = 0;
		for (size_t w = 0; w + 1 < out.size() / 2 / WINDOW; ++w)
			if (level(out, w * WINDOW, WINDOW, 1000) > 0.05 * FULL_SCALE &&
			    level(out, w * WINDOW, WINDOW, 3000) > 0.05 * FULL_SCALE)
				++overlap;
		EXPECT_NEAR(static_cast<double>(overlap), 90.0, 12.0) << "about a second of fade";
	}
}

TEST_F(dsp_audio_test, CrossfadeFlushKeepsOneFadeLengthForTheNextTrack)
{
	setup(R"({"crossfade_length": 1})");
	const duration_ns fade = NS_PER_SEC;
	// Six seconds buffered, then a skip: one second of it stays and fades
	// into the next track.
	play({tone_track("x", 500, 0.5, RATE, 0.5, 1.0f, fade), tone_track("a", 1000, 6.0, RATE, 0.5, 1.0f, fade)});
	const size_t at_skip = recorded() / 2;
	ASSERT_FALSE(dsp->audio_flush(true));
	play({tone_track("b", 3000, 2.0, RATE, 0.5, 1.0f, fade)});
	play_out();
	const auto out = rec->taken_samples();
	// What the crossfade's mix still held (at most 46 ms) plays first.
	EXPECT_NEAR(static_cast<double>(out.size() / 2 - at_skip), 2.0 * RATE, 0.05 * RATE);
	// Half way through the kept second, the two tracks are half way through the fade.
	const size_t mid_fade = at_skip + RATE / 2;
	EXPECT_NEAR(level(out, mid_fade, WINDOW, 1000), 0.5 * HALF_SCALE, 0.1 * HALF_SCALE);
	EXPECT_NEAR(level(out, mid_fade, WINDOW, 3000), 0.5 * HALF_SCALE, 0.1 * HALF_SCALE);
	const size_t after_fade = at_skip + RATE + RATE / 10;
	EXPECT_LT(level(out, after_fade, WINDOW, 1000), 0.01 * HALF_SCALE);
	EXPECT_NEAR(level(out, after_fade, WINDOW, 3000), HALF_SCALE, 0.02 * HALF_SCALE);
}

TEST_F(dsp_audio_test, AnnouncementsPlayWithoutAFade)
{
	setup();
	// A crossfade length of 0 on one side: the tracks follow each other.
	play({tone_track("a", 1000, 2.0, RATE, 0.5, 1.0f, 5 * NS_PER_SEC), tone_track("announcement", 3000, 1.0)});
	play_out();
	const auto out = rec->taken_samples();
	EXPECT_EQ(out.size(), 3u * 2 * RATE);
	EXPECT_LT(level(out, 2 * RATE - WINDOW, WINDOW, 3000), 1.0);
	EXPECT_LT(level(out, 2 * RATE, WINDOW, 1000), 1.0);
}

TEST_F(dsp_audio_test, TrackGainReachesTheLevelFromTheTracksStart)
{
	setup();
	play({tone_track("quiet", 1000, 1.0, RATE, 0.25, 0.5f), tone_track("loud", 1000, 1.0, RATE, 0.25, 2.0f)});
	play_out();
	const auto out = rec->taken_samples();
	const double input = 0.25 * 32767;
	EXPECT_NEAR(level(out, RATE / 2, WINDOW, 1000), 0.5 * input, 2.0);
	EXPECT_NEAR(level(out, RATE + RATE / 2, WINDOW, 1000), 2.0 * input, 2.0);
	// The gain changes exactly at the boundary, not a buffer before it.
	EXPECT_NEAR(level(out, RATE - WINDOW, WINDOW, 1000), 0.5 * input, 2.0);
	EXPECT_NEAR(level(out, RATE, WINDOW, 1000), 2.0 * input, 2.0);
}

TEST_F(dsp_audio_test, LimiterHoldsAHugeGainAtFullScaleWithoutClipping)
{
	setup();
	play({tone_track("hot", 1000, 2.0, RATE, 0.9, 40.0f)});
	play_out();
	const auto out = rec->taken_samples();
	size_t at_full_scale = 0;
	for (int32_t v : out) {
		ASSERT_LE(v, 32767);
		ASSERT_GE(v, -32768);
		at_full_scale += (v >= 32767 || v <= -32767) ? 1 : 0;
	}
	// Clipped, nearly every sample would sit at full scale.
	EXPECT_LT(at_full_scale, out.size() / 30) << "limited, not clipped";
	EXPECT_GT(level(out, RATE, RATE / 2, 1000), 25000.0) << "still the tone, no wrapped samples";
}

TEST_F(dsp_audio_test, CompressorSettlesAFullScaleSineAtMinusSixDecibels)
{
	setup(R"({"compress": {"on": true}})");
	play({tone_track("full", 1000, 3.0, RATE, 1.0)});
	play_out();
	const auto out = rec->taken_samples();
	const double settled = level(out, 5 * RATE / 2, RATE / 2, 1000);
	// Threshold -24 dB, ratio 1:4, make-up 12 dB: 12 - 24 * 0.75 = -6 dB.
	EXPECT_NEAR(db(settled / 32767.0), -6.0, 1.0);
}

TEST_F(dsp_audio_test, MonoIsTheAverageOfTheChannels)
{
	setup(R"({"mono": true})");
	const pcm_track track{track_format("m"), stereo_tone(1000, 3000, RATE, RATE / 2, 0.5)};
	play({track});
	play_out();
	const auto out = rec->taken_samples();
	ASSERT_EQ(out.size(), track.pcm.size());
	for (size_t i = 0; i < out.size(); i += 2) {
		const int32_t average = (track.pcm[i] + track.pcm[i + 1]) / 2;
		ASSERT_EQ(out[i], average) << i;
		ASSERT_EQ(out[i + 1], average) << i;
	}
}

// A host that took less than it was offered is full: the rest of the pass
// offers it nothing, where each node's loop would call the output again for
// the few samples a sound card finds room for meanwhile; the next pass goes
// on where it stopped, and nothing is lost.
TEST_F(dsp_audio_test, AFullHostIsOfferedNothingMoreInThePass)
{
	setup(R"({"crossfade": false})");
	const pcm_track track = tone_track("f", 1000, 0.25);
	rec->script({4, 6});
	double buffered_ms = 0;
	fixed_buf<int16_t> block(track.pcm.data(), PCM_BLOCK_SAMPLES, true);
	dsp->process(block, &track.format, buffered_ms);
	ASSERT_EQ(rec->writes_copy().size(), 1u);
	dsp->process(block, &track.format, buffered_ms);
	const auto writes = rec->writes_copy();
	ASSERT_EQ(writes.size(), 2u);
	EXPECT_EQ(writes[0].taken, 4);
	EXPECT_EQ(writes[1].taken, 6);
	rec->allow_all();
	for (int guard = 0; block.available() > 0; ++guard) {
		ASSERT_LT(guard, 1000) << "the chain stopped taking PCM";
		dsp->process(block, &track.format, buffered_ms);
	}
	offer(track.pcm.data() + PCM_BLOCK_SAMPLES, track.pcm.size() - PCM_BLOCK_SAMPLES, false, track.format);
	play_out();
	EXPECT_EQ(rec->taken_samples().size(), track.pcm.size());
}

TEST_F(dsp_audio_test, SilenceNodePlaysExactZerosWhilePausedAndLosesNothing)
{
	setup(R"({"play_silence": true})");
	const pcm_track track = tone_track("s", 1000, 1.0);
	play({track});
	rec->allow(8820);
	process_nothing();
	ASSERT_FALSE(dsp->pause(true, 1));
	for (int i = 0; i < 10; ++i) {
		rec->allow(1024);
		process_nothing();
	}
	ASSERT_FALSE(dsp->pause(false, 0));
	play_out();

	const auto out = rec->taken_samples();
	ASSERT_EQ(out.size(), 8820u + 10240u + (track.pcm.size() - 8820u));
	for (size_t i = 8820; i < 8820 + 10240; ++i)
		ASSERT_EQ(out[i], 0) << i;
	std::vector<int32_t> music(out.begin(), out.begin() + 8820);
	music.insert(music.end(), out.begin() + 8820 + 10240, out.end());
	EXPECT_TRUE(std::equal(music.begin(), music.end(), track.pcm.begin())) << "the paused audio waited";
	const auto events = rec->events_copy();
	EXPECT_NE(std::find(events.begin(), events.end(), "flush"), events.end());
	const auto writes = rec->writes_copy();
	const auto first_zero = std::ranges::find_if(writes, [](const auto &w) { return w.format_changed && w.taken > 0 && w.offered == 1024; });
	ASSERT_NE(first_zero, writes.end());
	EXPECT_EQ(first_zero->sample_rate, RATE) << "silence in the output's own format";
}

class dsp_beep_test : public dsp_audio_test {
protected:
	void before_start(qarn_config &c) override { c.set_bool(config_level::ARGUMENT, true, "track_beep", nullptr); }
};

TEST_F(dsp_beep_test, BeepsAtEveryTrackBoundary)
{
	ASSERT_FALSE(dsp->setup_nodes({}));
	play({tone_track("a", 1000, 1.0, RATE, 0.0), tone_track("b", 1000, 1.0, RATE, 0.0)});
	play_out();
	const auto out = rec->taken_samples();
	ASSERT_EQ(out.size(), 2u * 2 * RATE);
	// A square wave of 128 frames a period: its fundamental is 4/pi of it.
	const double beep_hz = RATE / 128.0;
	const double fundamental = 4.0 / std::numbers::pi * 10000.0;
	for (size_t start : {size_t{0}, size_t{RATE}}) {
		EXPECT_NEAR(level(out, start, 128 * 150, beep_hz), fundamental, 0.02 * fundamental) << start;
		EXPECT_EQ(channel_rms(out, 2, 1, start + 22050, RATE - 22050), 0.0) << "half a second, then the track";
	}
}

TEST_F(dsp_audio_test, EqualiserShapesTheBandsAroundItsCrossovers)
{
	struct band_case {
		const char *settings;
		double freq;
		double min_db, max_db;
	} cases[] = {
		{R"({"eq": {"on": true, "lg": 3, "mg": 1, "hg": 1}})", 100, 8.0, 10.5},
		{R"({"eq": {"on": true, "lg": 3, "mg": 1, "hg": 1}})", 3000, -1.0, 1.0},
		{R"({"eq": {"on": true, "lg": 1, "mg": 1, "hg": 0}})", 15000, -100.0, -10.0},
		{R"({"eq": {"on": true, "lg": 1, "mg": 1, "hg": 0}})", 300, -1.0, 1.0},
		{R"({"eq": {"on": true, "lg": 1, "mg": 0, "hg": 1}})", 2000, -100.0, -6.0},
	};
	for (const band_case &c : cases) {
		rec->samples.clear();
		setup(c.settings);
		play({tone_track("t", c.freq, 0.5, RATE, 0.25)});
		play_out();
		const auto out = rec->taken_samples();
		const double gain_db = db(level(out, RATE / 4, RATE / 10, c.freq) / (0.25 * 32767));
		EXPECT_GE(gain_db, c.min_db) << c.settings << " at " << c.freq << " Hz";
		EXPECT_LE(gain_db, c.max_db) << c.settings << " at " << c.freq << " Hz";
	}
}
