// Single nodes on exact samples: the arithmetic that the audio tests of the
// whole chain can only see from afar.

#include "qarn/dsp/crossfade.h"
#include "qarn/dsp/dsp_node_simple.h"
#include "qarn/dsp/echo.h"
#include "qarn/dsp/eq.h"
#include "qarn/dsp/filter.h"
#include "qarn/dsp/limiter.h"
#include "qarn/dsp/lofi.h"
#include "qarn/dsp/mono.h"
#include "qarn/dsp/reverb.h"
#include "qarn/dsp/track_beep.h"
#include "qarn/dsp/track_gain.h"
#include "support/captured_log.h"
#include "tests/qarn/dsp/dsp_fixture.h"
#include "tests/qarn/dsp/node_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace qarn;
using namespace qarn::test;

namespace {

const qarn_sample_format stereo = track_format("t");

std::vector<int32_t> run_node(std::unique_ptr<dsp_node> node, const std::vector<int32_t> &in,
			      const qarn_sample_format &format = stereo)
{
	node_bench bench(std::move(node));
	bench.feed(in, &format);
	return bench.sink.samples;
}

} // namespace

TEST(TrackGain, RoundsHalvesAwayFromZeroAndSurvivesBadGains)
{
	EXPECT_EQ(run_node(std::make_unique<dsp_track_gain>(), {3, -3}, track_format("t", 44100, 0.5f)),
		  (std::vector<int32_t>{2, -2}));
	// A gain from a broken header neither wraps nor turns into undefined conversions.
	EXPECT_EQ(run_node(std::make_unique<dsp_track_gain>(), {32767, -32768}, track_format("t", 44100, NAN)),
		  (std::vector<int32_t>{0, 0}));
	const auto huge = run_node(std::make_unique<dsp_track_gain>(), {32767, -32768}, track_format("t", 44100, 1e30f));
	EXPECT_GT(huge[0], 0);
	EXPECT_LT(huge[1], 0);
}

// Long runs of each gain, against std::llround of the float product (what
// the node's rounding stands for): halves, the largest products that fit 32
// bits and ones beyond (which wrap) mixed into runs of ordinary ones.
TEST(TrackGain, EverySampleIsTheRoundedFloatProduct)
{
	std::vector<int32_t> samples{0, 1, -1, 3, -3, 5, -5, 32767, -32768, 32768, -32769, 65535, -65536};
	for (int32_t s = -70000; s <= 70000; s += 613)
		samples.push_back(s);
	for (const float gain : {0.5f, 0.70794576f, 1.0f, 1.4125376f, 0.49999997f, -2.5f, 3.0517578e-05f, 65536.0f,
				 -65536.0f, 32767.5f}) {
		const auto out = run_node(std::make_unique<dsp_track_gain>(), samples, track_format("t", 44100, gain));
		ASSERT_EQ(out.size(), samples.size());
		for (size_t i = 0; i < samples.size(); ++i)
			ASSERT_EQ(out[i], static_cast<int32_t>(std::llround(static_cast<float>(samples[i]) * gain)))
				<< "gain " << gain << ", sample " << samples[i];
	}
}

TEST(Limiter, LimitsToFullScaleAndRecovers)
{
	node_bench bench(std::make_unique<dsp_limiter>());
	bench.feed({40000, 40000, -40000}, &stereo);
	// The first sample sets the multiplier to (4096 * (0x8000000 / 40000)) >> 12.
	EXPECT_EQ(bench.sink.samples[0], 32767);
	EXPECT_EQ(bench.sink.samples[1], (40000 * 3355) >> 12);
	EXPECT_EQ(bench.sink.samples[2], (-40000 * 3355) >> 12);
	auto json = bench.node->to_json();
	EXPECT_EQ(json["overflow_count"], 1);
	EXPECT_FALSE(json["fast_mode"]);

	// 20/4096 back every 256 samples, never beyond unity.
	bench.feed(std::vector<int32_t>(256 * 40, 1000));
	json = bench.node->to_json();
	EXPECT_TRUE(json["fast_mode"]);
	EXPECT_EQ(json["multiplier"], 1.0);

	bench.sink.samples.clear();
	bench.feed({-40000});
	EXPECT_EQ(bench.sink.samples[0], -32768);
}

TEST(Limiter, AtUnityASampleBeyondFullScaleInALongRunIsLimited)
{
	for (const size_t at : {0, 15, 16, 100, 2000}) {
		std::vector<int32_t> in(2048, 1000);
		in[at] = 40000;
		const auto out = run_node(std::make_unique<dsp_limiter>(), in);
		ASSERT_EQ(out.size(), in.size());
		for (size_t i = 0; i < at; ++i)
			ASSERT_EQ(out[i], 1000) << at;
		EXPECT_EQ(out[at], 32767) << at;
		EXPECT_EQ(out[at + 1], (1000 * 3355) >> 12) << at;
	}
}

// At unity the run is copied while it is checked: a sample at the 16-bit
// edges passes, one just beyond or at the 32-bit edges is limited, and the
// copy before it stands.
TEST(Limiter, AtUnityTheEdgesOfSixteenBitsPassAndThoseBeyondAreLimited)
{
	for (const int32_t edge : {32767, -32768, 32768, -32769, INT32_MAX, INT32_MIN}) {
		for (const size_t at : {0, 1, 2047}) {
			std::vector<int32_t> in(2048);
			for (size_t i = 0; i < in.size(); ++i)
				in[i] = static_cast<int32_t>(i % 2 == 0 ? i : 0 - i);
			in[at] = edge;
			const auto out = run_node(std::make_unique<dsp_limiter>(), in);
			ASSERT_EQ(out.size(), in.size());
			for (size_t i = 0; i < at; ++i)
				ASSERT_EQ(out[i], in[i]) << edge << " at " << at;
			const bool within = edge >= -32768 && edge <= 32767;
			EXPECT_EQ(out[at], within ? edge : edge > 0 ? 32767 : -32768) << edge << " at " << at;
		}
	}
}

TEST(Limiter, HugeSamplesDoNotWrap)
{
	// A track gain far above 16 on a loud sample: a 32-bit product wraps.
	const auto out = run_node(std::make_unique<dsp_limiter>(), {30000 * 40, 30000 * 40, -30000 * 40});
	EXPECT_EQ(out[0], 32767);
	EXPECT_GT(out[1], 0);
	EXPECT_LT(out[2], 0);
}

// A track gain no Q12 multiplier can bring back (the track gain node's
// largest, 65536): the limiter clamps the track instead of silencing it.
TEST(Limiter, AnAbsurdTrackGainNeverSilencesTheTrack)
{
	constexpr int32_t GAIN = 65536;
	std::vector<int32_t> in{32767 * GAIN, -32768 * GAIN};
	for (int i = 0; i < 1024; ++i)
		in.push_back((i % 2 == 0 ? 1000 : -1000) * GAIN);
	node_bench bench(std::make_unique<dsp_limiter>());
	bench.feed(in, &stereo);
	const auto &out = bench.sink.samples;
	ASSERT_EQ(out.size(), in.size());
	EXPECT_EQ(out[0], 32767);
	EXPECT_EQ(out[1], -32768);
	size_t silent = 0;
	for (size_t i = 2; i < out.size(); ++i) {
		if (out[i] == 0)
			++silent;
		EXPECT_EQ(out[i] > 0, in[i] > 0) << i;
	}
	EXPECT_EQ(silent, 0u);
	EXPECT_GT(bench.node->to_json()["multiplier"].get<double>(), 0.0);
}

TEST(Mono, AveragesStereoFrames)
{
	const struct {
		int32_t l, r, expected;
	} cases[] = {{32767, 32767, 32767}, {32767, 1, 16384}, {40000, 40000, 32767}, {-3, 0, -1},
		     {-32768, -32769, -32768}, {-40000, -40000, -32768}};
	for (const auto &c : cases) {
		const auto out = run_node(std::make_unique<dsp_mono>(nlohmann::json{{"on", true}}), {c.l, c.r});
		EXPECT_EQ(out, (std::vector<int32_t>{c.expected, c.expected})) << c.l << "," << c.r;
	}
	EXPECT_EQ(run_node(std::make_unique<dsp_mono>(nlohmann::json{{"on", true}}), {5, 7},
			   track_format("m", 44100, 1.0f, 0, 1)),
		  (std::vector<int32_t>{5, 7}));
}

TEST(Mono, OffOrMissingPassesTheInputThrough)
{
	captured_log logs;
	node_bench bench(std::make_unique<dsp_mono>(nlohmann::json::object()));
	bench.feed({1, 2, 3, 4}, &stereo);
	EXPECT_EQ(bench.sink.samples, (std::vector<int32_t>{1, 2, 3, 4}));
	EXPECT_EQ(bench.sink.boundaries.size(), 1u) << "the boundary passes a disabled node";
	EXPECT_TRUE(logs.texts(LOG_CORVO, log_severity::NOTICE).empty());
}

TEST(TrackBeep, SquareWaveFromEachBoundary)
{
	node_bench bench(std::make_unique<dsp_track_beep>());
	bench.feed(std::vector<int32_t>(2048, 7), &stereo);
	const auto &out = bench.sink.samples;
	// Counting down from 22050, bit 6 decides the sign: 35 frames low, then
	// blocks of 64.
	for (size_t frame = 0; frame < 1024; ++frame) {
		const int32_t left = static_cast<int32_t>(22050 - frame);
		const int32_t expected = (left & 0x40) != 0 ? 10000 : -10000;
		ASSERT_EQ(out[2 * frame], expected) << frame;
		ASSERT_EQ(out[2 * frame + 1], expected) << frame;
	}
	EXPECT_EQ(out[0], -10000);
	EXPECT_EQ(out[70], 10000);
	// After 22050 frames the samples pass again, until the next boundary.
	bench.feed(std::vector<int32_t>(2 * 22050, 7));
	EXPECT_EQ(std::abs(out[2 * 22049]), 10000);
	EXPECT_EQ(out[2 * 22050], 7);
	bench.feed({7, 7}, &stereo);
	EXPECT_EQ(bench.sink.samples.back(), -10000);
}

TEST(Lofi, HoldsFramesAndKeepsTheTopBits)
{
	const std::vector<int32_t> in{1000, -1000, 2000, -2000, 3000, -3000, 4000, -4000};
	EXPECT_EQ(run_node(std::make_unique<dsp_lofi>(nlohmann::json{{"bits", 16}, {"downsample", 3}}), in),
		  (std::vector<int32_t>{1000, -1000, 1000, -1000, 1000, -1000, 4000, -4000}));
	EXPECT_EQ(run_node(std::make_unique<dsp_lofi>(nlohmann::json{{"bits", 6}, {"downsample", 1}}), in),
		  (std::vector<int32_t>{0, -1024, 1024, -2048, 2048, -3072, 3072, -4096}));
	EXPECT_EQ(run_node(std::make_unique<dsp_lofi>(nlohmann::json{{"bits", 20}}), in), std::vector<int32_t>(8, 0));
	EXPECT_EQ(run_node(std::make_unique<dsp_lofi>(nlohmann::json{{"bits", 16}, {"downsample", INT32_MIN}}), in), in);
}

TEST(Filter, DryOnlyIsTheInputAndTypesSelectOutputs)
{
	const std::vector<int32_t> in{1000, -1000, 32767, -32768, 5, 6};
	EXPECT_EQ(run_node(std::make_unique<dsp_filter>(nlohmann::json{{"dry", 1}, {"wet", 0}}), in),
		  (std::vector<int32_t>{1000, -1000, 32767, -32767, 5, 6}));
	// A low-pass at a tenth of the rate lets a constant through, a
	// high-pass takes it away.
	const std::vector<int32_t> dc(4000, 10000);
	const auto low = run_node(std::make_unique<dsp_filter>(nlohmann::json{{"cutoff", 4410}}), dc);
	const auto high = run_node(std::make_unique<dsp_filter>(nlohmann::json{{"cutoff", 4410}, {"type", "highpass"}}), dc);
	EXPECT_NEAR(low.back(), 10000, 2);
	EXPECT_NEAR(high.back(), 0, 2);
}

TEST(Echo, RepeatsEachChannelAfterTheDelayAtTheFormatsRate)
{
	// 0.01 s at 48 kHz: 480 frames later, scaled by amount.
	const qarn_sample_format f48 = track_format("t", 48000);
	std::vector<int32_t> impulse(2 * 900, 0);
	impulse[0] = 20000;
	impulse[1] = -20000;
	const auto out = run_node(
		std::make_unique<dsp_echo>(nlohmann::json{{"delay", 0.01}, {"amount", 0.5}, {"feedback", 1.0}}), impulse, f48);
	EXPECT_EQ(out[0], 20000);
	EXPECT_EQ(out[2 * 480], 10000);
	EXPECT_EQ(out[2 * 480 + 1], -10000);
	for (size_t i = 2; i < out.size(); ++i) {
		if (i != 2 * 480 && i != 2 * 480 + 1) {
			ASSERT_EQ(out[i], 0) << i;
		}
	}
}

TEST(Reverb, MonoPassesAndStereoRingsOn)
{
	EXPECT_EQ(run_node(std::make_unique<dsp_reverb>(nlohmann::json::object()), {1, 2, 3},
			   track_format("m", 44100, 1.0f, 0, 1)),
		  (std::vector<int32_t>{1, 2, 3}));
	std::vector<int32_t> impulse(2 * 6000, 0);
	impulse[0] = 32767;
	const auto out = run_node(std::make_unique<dsp_reverb>(nlohmann::json{{"dry", 1.0}, {"wet", 1.0}}), impulse);
	EXPECT_EQ(out[0], 32767);
	// The shortest left line returns the impulse after 1693 frames.
	EXPECT_EQ(out[2 * 1692], 0);
	EXPECT_NE(out[2 * 1693], 0);
	EXPECT_EQ(out[1], 0) << "the right bank never heard it";
}

TEST(Eq, UnityGainsDelayByThreeSamples)
{
	std::vector<int32_t> in(2 * 400);
	for (size_t i = 0; i < in.size(); ++i)
		in[i] = static_cast<int32_t>((i * 7919) % 20000) - 10000;
	const auto out = run_node(std::make_unique<dsp_eq>(nlohmann::json{{"on", true}}), in);
	for (size_t frame = 3; frame < 400; ++frame)
		for (size_t ch = 0; ch < 2; ++ch)
			ASSERT_NEAR(out[2 * frame + ch], in[2 * (frame - 3) + ch], 1) << frame;
}

TEST(SimpleNode, WrapsRunsAndTakesOneBoundaryAtATime)
{
	// Room for 1000 samples per call: the node's ring fills and wraps, and
	// a second boundary waits behind the first.
	node_bench bench(std::make_unique<dsp_mono>(nlohmann::json{{"on", true}}));
	bench.sink.room = 1000;
	std::vector<int32_t> first(3000);
	for (size_t i = 0; i < first.size(); ++i)
		first[i] = static_cast<int32_t>(i / 2);
	bench.feed(first, &stereo);
	const qarn_sample_format next = track_format("next");
	bench.feed({-1, -1}, &next);
	for (int i = 0; i < 10; ++i) {
		bench.sink.room = 1000;
		bench.node->process32(bench.input, &bench.input_format);
	}
	ASSERT_EQ(bench.sink.samples.size(), 3002u);
	for (size_t i = 0; i < 3000; ++i)
		ASSERT_EQ(bench.sink.samples[i], static_cast<int32_t>(i / 2)) << i;
	ASSERT_EQ(bench.sink.boundaries.size(), 2u);
	EXPECT_EQ(bench.sink.boundaries[1].at, 3000u);
	EXPECT_EQ(bench.sink.boundaries[1].format.track_id, "next");
}

TEST(Crossfade, BuffersForItsFadeOnlyWhileOnAndOffPassesItsInputStraightOn)
{
	qarn_sample_format format = stereo;
	format.crossfade_length = 2 * NS_PER_SEC;
	const std::vector<int32_t> held(1000, 7);
	const std::vector<int32_t> after{8, 8, 8};

	// On: a buffer of the fade and the margin at the input's format, filled
	// while the next node takes nothing.
	node_bench on(std::make_unique<dsp_crossfade>(nlohmann::json{{"on", true}, {"length", 2.0}}));
	on.sink.room = 0;
	on.feed(held, &format);
	on.feed({});
	const auto buffer = static_cast<uint32_t>((2.0 + dsp_crossfade::RING_MARGIN_SECONDS) * 44100 * 2);
	EXPECT_EQ(on.node->latency_samples(), buffer);
	EXPECT_TRUE(on.sink.samples.empty());
	// Switched off: what it holds plays first, then the input passes and
	// the buffer is given back.
	on.node->update_params({{"on", false}, {"length", 2.0}});
	on.sink.room = SIZE_MAX;
	on.feed(after);
	std::vector<int32_t> expected = held;
	expected.insert(expected.end(), after.begin(), after.end());
	EXPECT_EQ(on.sink.samples, expected);
	EXPECT_EQ(on.node->latency_samples(), 0u);

	// Off from the start: no buffer at all; the boundary passes with the
	// input's format.
	node_bench off(std::make_unique<dsp_crossfade>(nlohmann::json{{"on", false}, {"length", 2.0}}));
	off.feed(held, &format);
	EXPECT_EQ(off.sink.samples, held);
	ASSERT_EQ(off.sink.boundaries.size(), 1u);
	EXPECT_EQ(off.sink.boundaries[0].format.track_id, "t");
	EXPECT_EQ(off.node->latency_samples(), 0u);
}

// Two tracks of one level fade into that level all through the fade, for
// levels near and beyond 16 and 17 bits (the mix saturates at full scale).
TEST(Crossfade, TwoTracksOfOneLevelKeepItThroughTheFade)
{
	for (const int32_t level : {30000, -30000, 65535, -65536, 200000, -200000}) {
		qarn_sample_format format = stereo;
		format.crossfade_length = NS_PER_SEC / 100;
		node_bench bench(std::make_unique<dsp_crossfade>(nlohmann::json{{"on", true}, {"length", 0.01}}));
		bench.sink.room = 0;
		bench.feed(std::vector<int32_t>(4000, level), &format);
		bench.feed(std::vector<int32_t>(4000, level), &format);
		// Taken a little at a time, as a host does, so the fade has the end
		// of the first track to mix.
		for (int pass = 0; pass < 200; ++pass) {
			bench.sink.room = 64;
			bench.feed({});
		}
		// Each mixed sample stands for two: the fade's 882 samples less the
		// rounding to whole frames were mixed.
		const auto &out = bench.sink.samples;
		EXPECT_GT(out.size(), 8000u - 882) << level;
		EXPECT_LT(out.size(), 8000u - 800) << level;
		// Outside the fade samples pass as they are.
		const int32_t heard = std::clamp(level, -32767, 32767);
		for (const int32_t sample : out) {
			if (sample != level) {
				ASSERT_NEAR(sample, heard, 2) << level;
			}
		}
	}
}

// What is left to hear of the outgoing track is what it holds ahead of that
// track's end, its mix with it, through the fade of a tail longer than the
// fade length and of a shorter one (the fade covers it all). The overlap is
// the fade's, the samples that mix both.
TEST(Crossfade, TellsWhatIsLeftOfTheOutgoingTrackAndTheOverlap)
{
	constexpr int32_t OUTGOING = 1000;
	constexpr int32_t INCOMING = 3000;
	struct fade_case {
		const char *name;
		double fade_seconds;
		size_t tail;
	};
	for (const fade_case &c : {fade_case{"tail longer than the fade", 0.01, 4000},
				   fade_case{"tail shorter than the fade", 0.1, 6000}}) {
		SCOPED_TRACE(c.name);
		qarn_sample_format format = stereo;
		format.crossfade_length = static_cast<duration_ns>(c.fade_seconds * NS_PER_SEC);
		node_bench bench(
			std::make_unique<dsp_crossfade>(nlohmann::json{{"on", true}, {"length", c.fade_seconds}}));
		bench.sink.room = 0;
		bench.feed(std::vector<int32_t>(c.tail, OUTGOING), &format);
		bench.feed(std::vector<int32_t>(10000, INCOMING), &format);
		// The next call takes the boundary from the input.
		EXPECT_FALSE(bench.node->boundary_ahead());
		bench.feed({});
		double overlap_ms = 0.0;
		for (int pass = 0; pass < 400 && bench.sink.samples.size() < c.tail; ++pass) {
			const std::optional<dsp_boundary> boundary = bench.node->boundary_ahead();
			ASSERT_TRUE(boundary) << bench.sink.samples.size();
			EXPECT_NEAR(boundary->before_ms, samples_to_ms(c.tail - bench.sink.samples.size(), format), 1e-9);
			overlap_ms = std::max(overlap_ms, boundary->overlap_ms);
			bench.sink.room = 64;
			bench.feed({});
		}
		ASSERT_GE(bench.sink.samples.size(), c.tail);
		EXPECT_FALSE(bench.node->boundary_ahead());
		const auto mixed = std::ranges::count_if(bench.sink.samples,
							 [](int32_t v) { return v != OUTGOING && v != INCOMING; });
		EXPECT_GT(mixed, 0);
		// A few mixed samples round to one of the two levels.
		EXPECT_NEAR(overlap_ms, samples_to_ms(static_cast<size_t>(mixed), format), samples_to_ms(8, format));
	}
}

// A track shorter than the fade ends inside it, where the mix took its
// last sample: the next track waits at the input until the tail it faded
// over has played, so until then its end is the newest the node holds, and
// the tail's end is the fade's boundary's. Once the next track is in, its
// boundary keeps the short track's end, passed.
TEST(Crossfade, ATrackShorterThanTheFadeEndsBeforeTheTailItFadesOver)
{
	constexpr size_t TAIL = 6000;
	constexpr size_t SHORT = 2000;
	qarn_sample_format format = stereo;
	format.crossfade_length = NS_PER_SEC / 10;
	node_bench bench(std::make_unique<dsp_crossfade>(nlohmann::json{{"on", true}, {"length", 0.1}}));
	bench.sink.room = 0;
	bench.feed(std::vector<int32_t>(TAIL, 1000), &format);
	bench.feed(std::vector<int32_t>(SHORT, 3000), &format);
	bench.feed({});
	bench.feed(std::vector<int32_t>(10000, 5000), &format);
	std::vector<double> ends;
	for (bench.feed({}); bench.sink.samples.size() < TAIL; bench.feed({})) {
		const size_t taken = bench.sink.samples.size();
		SCOPED_TRACE(taken);
		ends.clear();
		bench.node->ends_ahead(ends);
		// The first track's own boundary, and the fade's.
		ASSERT_EQ(ends.size(), 2u);
		EXPECT_NEAR(ends[0], samples_to_ms(TAIL - taken, format), 1e-9) << "the tail's";
		EXPECT_NEAR(bench.node->newest_ms(), samples_to_ms(SHORT - std::min(SHORT, taken), format), 1e-9)
			<< "the short track's";
		bench.sink.room = 64;
	}
	bench.sink.room = 64;
	bench.feed({});
	ends.clear();
	bench.node->ends_ahead(ends);
	ASSERT_EQ(ends.size(), 3u) << "the next track is in";
	for (const double end : ends)
		EXPECT_EQ(end, 0.0);
}

// The fade's gains against their plain sum in 64 bits, from positions and
// steps at the edges: the start, just below and at the point where the gain
// reaches one, beyond it (a later block of a fade), the step of a one-frame
// fade and the steps no fade takes (0 and the largest).
TEST(Crossfade, FadeGainsAreTheSaturatedSumOfPositionAndStep)
{
	constexpr uint64_t EDGE = uint64_t{0x7FFF} << 16;
	std::vector<int32_t> gains(256);
	for (const uint64_t pos : {uint64_t{0}, uint64_t{1}, uint64_t{0xFFFF}, uint64_t{0x10000}, EDGE - 1, EDGE,
				   EDGE + 1, uint64_t{0x7FFFFFFF}, uint64_t{0xFFFFFFFF}, uint64_t{1} << 40}) {
		for (const uint32_t delta : {0u, 1u, 0xFFFFu, 0x10000u, 0x7FFFFFFFu / 882, 0x7FFFFFFFu / 2, 0x7FFFFFFFu,
					     0x80000000u, 0xFFFFFFFFu}) {
			for (const size_t n : {size_t{1}, size_t{3}, size_t{255}, size_t{256}}) {
				std::ranges::fill(gains, -1);
				fade_gains(std::span(gains.data(), n), pos, delta);
				for (size_t j = 0; j < n; ++j)
					ASSERT_EQ(gains[j], static_cast<int32_t>(std::min<uint64_t>(
								    (pos + uint64_t{delta} * j) >> 16, 0x7FFF)))
						<< "pos " << pos << ", delta " << delta << ", sample " << j;
				if (n < gains.size()) {
					ASSERT_EQ(gains[n], -1) << "wrote past its span";
				}
			}
		}
	}
}
