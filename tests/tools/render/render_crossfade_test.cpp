// Crossfades measured on what the render host wrote: tones of distinct
// pitch, each track's level per short window, and where and how long two of
// them sound together.

#include "tests/support/tone.h"
#include "tests/tools/render/render_files.h"
#include "tests/tools/render/render_output.h"
#include "tests/tools/render/render_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarn::test::render_crossfade {
namespace {

constexpr int32_t RATE = 44100;
// 20 ms: whole periods of every tone, so one tone's window says nothing of
// another's.
constexpr size_t WINDOW = RATE / 50;
constexpr size_t WINDOWS_PER_SECOND = 50;
constexpr double AMPLITUDE = 0.5;
constexpr double FULL = AMPLITUDE * 32767;
// A tone below this share of its full level counts as absent.
constexpr double PRESENT = 0.02;
const double FREQS[] = {450, 700, 1000};

struct crossfade_case {
	const char *name;
	std::vector<std::string> settings;
	int32_t fade_seconds;
	// Long enough that after one fade the rest of the track is buffered
	// again, a fade length of it at least, before the next boundary.
	int32_t track_seconds;
};

class RenderCrossfade : public ::testing::TestWithParam<crossfade_case> {};

TEST_P(RenderCrossfade, TracksOverlapByTheConfiguredLengthAlongAStraightLine)
{
	const crossfade_case &c = GetParam();
	render_dir dir;
	std::vector<std::string> args{"-o", dir / "out.wav", "--report", dir / "report.json"};
	args.insert(args.end(), c.settings.begin(), c.settings.end());
	for (size_t i = 0; i < 3; ++i)
		args.push_back(make_tone_track(dir, {.name = std::string(1, static_cast<char>('a' + i)),
						     .freq = FREQS[i],
						     .seconds = static_cast<double>(c.track_seconds),
						     .amplitude = AMPLITUDE,
						     .loudness = "-15"}));
	const render_run run = run_render(args);
	ASSERT_EQ(run.exit_code, 0) << run.output;
	const rendered out = read_rendered(dir / "out.wav", dir / "report.json");
	ASSERT_EQ(out.channels, 2);
	ASSERT_EQ(out.report.size(), 3u) << out.report.dump();

	// Every fade takes its length off the tracks; the render ends where the
	// collection's next round begins, after the third fade.
	const size_t fade = static_cast<size_t>(c.fade_seconds) * WINDOWS_PER_SECOND;
	EXPECT_NEAR(static_cast<double>(out.frames()), static_cast<double>((3 * c.track_seconds - 2 * c.fade_seconds) * RATE),
		    static_cast<double>(WINDOW));

	const auto level = [&](size_t w, double freq) {
		return tone_level(out.samples, 2, 0, w * WINDOW, WINDOW, freq, RATE);
	};
	for (size_t k = 0; k < 2; ++k) {
		const double outgoing = FREQS[k];
		const double incoming = FREQS[k + 1];
		std::vector<size_t> both;
		for (size_t w = 0; (w + 1) * WINDOW <= out.frames(); ++w)
			if (level(w, outgoing) > PRESENT * FULL && level(w, incoming) > PRESENT * FULL)
				both.push_back(w);
		if (fade == 0) {
			// At most the window the boundary falls into; the entries meet.
			EXPECT_LE(both.size(), 1u) << "boundary " << k;
			EXPECT_EQ(out.report[k + 1]["start_frame"], out.report[k]["end_frame"]) << "boundary " << k;
			continue;
		}
		ASSERT_GT(both.size(), 2u) << "boundary " << k;
		EXPECT_EQ(both.back() - both.front() + 1, both.size()) << "one overlap at boundary " << k;
		// The incoming tone's level rises on a straight line (least squares
		// over the window centres); where it starts from nothing and how
		// long it takes to reach full level give the fade.
		double sw = 0, sl = 0, sww = 0, swl = 0;
		for (size_t w : both) {
			const double x = static_cast<double>(w) + 0.5;
			const double l = level(w, incoming);
			sw += x;
			sl += l;
			sww += x * x;
			swl += x * l;
		}
		const auto n = static_cast<double>(both.size());
		const double slope = (n * swl - sw * sl) / (n * sww - sw * sw);
		const double offset = (sl - slope * sw) / n;
		ASSERT_GT(slope, 0.0) << "boundary " << k;
		EXPECT_NEAR(FULL / slope, static_cast<double>(fade), 2.0) << "boundary " << k;
		// It begins one fade length before the outgoing track ends.
		const size_t start = (k + 1) * static_cast<size_t>(c.track_seconds - c.fade_seconds) * WINDOWS_PER_SECOND;
		EXPECT_NEAR(-offset / slope, static_cast<double>(start), 2.0) << "boundary " << k;
		// The report has the incoming entry start where it is first heard
		// and the outgoing one end where it has faded out.
		const auto window_of = [&](const nlohmann::json &frame) { return frame.get<double>() / WINDOW; };
		EXPECT_NEAR(window_of(out.report[k + 1]["start_frame"]), -offset / slope, 1.0) << "boundary " << k;
		EXPECT_NEAR(window_of(out.report[k]["end_frame"]), -offset / slope + static_cast<double>(fade), 1.0)
			<< "boundary " << k;
		// Along the line, the outgoing tone falls as the incoming one rises.
		for (size_t w : both) {
			const double rise = offset + slope * (static_cast<double>(w) + 0.5);
			EXPECT_NEAR(level(w, incoming), rise, 0.03 * FULL) << "boundary " << k << " window " << w;
			EXPECT_NEAR(level(w, outgoing), FULL - rise, 0.03 * FULL) << "boundary " << k << " window " << w;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(
	Lengths, RenderCrossfade,
	::testing::Values(crossfade_case{"TwoSeconds", {"--set", "crossfade=true", "--set", "crossfade_length=2"}, 2, 5},
			  crossfade_case{"OneSecond", {"--set", "crossfade=true", "--set", "crossfade_length=1"}, 1, 3},
			  crossfade_case{"Off", {"--set", "crossfade=false", "--set", "crossfade_length=2"}, 0, 2}),
	[](const ::testing::TestParamInfo<crossfade_case> &info) { return std::string(info.param.name); });

} // namespace
} // namespace qarn::test::render_crossfade
