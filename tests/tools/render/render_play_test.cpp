#include "tests/support/tone.h"
#include "tests/tools/render/render_files.h"
#include "tests/tools/render/render_output.h"
#include "tests/tools/render/render_program.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace qarn::test {
namespace {

constexpr int32_t RATE = 44100;
constexpr const char *SECRET = "render-test-secret";

class RenderPlay : public ::testing::Test {
protected:
	// Plays the tracks, which must all play, and reads back what came out.
	rendered play(const std::vector<std::string> &tracks, std::vector<std::string> extra = {},
		      const std::string &secret = {})
	{
		std::vector<std::string> args{"-o", dir / "out.wav", "--report", dir / "report.json"};
		args.insert(args.end(), extra.begin(), extra.end());
		args.insert(args.end(), tracks.begin(), tracks.end());
		last = run_render(args, secret);
		EXPECT_EQ(last.exit_code, 0) << last.output;
		return read_rendered(dir / "out.wav", dir / "report.json");
	}

	std::string track(const std::string &name, double freq, double seconds = 1, double amplitude = 0.5,
			  std::optional<std::string> loudness = "-15")
	{
		return make_tone_track(dir, {.name = name, .freq = freq, .seconds = seconds, .amplitude = amplitude,
					     .loudness = loudness});
	}

	render_dir dir;
	render_run last;
};

TEST_F(RenderPlay, TracksPlayOnceInOrderWithoutGapsOrClicks)
{
	const rendered out = play({track("a", 440), track("b", 660), track("c", 880)}, {"--set", "crossfade=false"});
	ASSERT_EQ(out.channels, 2);
	ASSERT_EQ(out.rate, RATE);
	ASSERT_EQ(out.report.size(), 3u);
	const double freqs[] = {440, 660, 880};
	for (size_t i = 0; i < 3; ++i) {
		const nlohmann::json &e = out.report[i];
		EXPECT_EQ(e["track_id"], std::string(1, static_cast<char>('a' + i)));
		EXPECT_EQ(e["stop_reason"], "OK");
		EXPECT_EQ(e["start_frame"].get<size_t>(), i * RATE);
		EXPECT_EQ(e["end_frame"].get<size_t>(), (i + 1) * RATE);
		// The middle of each entry is its own tone and none of the others.
		const size_t mid = i * RATE + RATE / 4;
		for (size_t j = 0; j < 3; ++j) {
			const double level = tone_level(out.samples, 2, 0, mid, RATE / 2, freqs[j], RATE);
			if (i == j)
				EXPECT_NEAR(level, 0.5 * 32767, 0.05 * 32767) << i;
			else
				EXPECT_LT(level, 100) << i << " " << j;
		}
	}
	ASSERT_EQ(out.frames(), 3u * RATE);
	// Every 10 ms carries sound, and no step between samples is larger
	// than the steepest of the tones allows.
	for (size_t f = 0; f + RATE / 100 <= out.frames(); f += RATE / 100)
		EXPECT_GT(channel_rms(out.samples, 2, 0, f, RATE / 100), 0.2 * 32767) << "frame " << f;
	const double steepest = 0.5 * 32767 * 2 * M_PI * 880 / RATE;
	for (size_t f = 1; f < out.frames(); ++f)
		ASSERT_LT(std::abs(out.samples[2 * f] - out.samples[2 * (f - 1)]), 1.2 * steepest) << "frame " << f;
}

TEST_F(RenderPlay, ShufflePlaysEveryTrackOnce)
{
	const std::vector<std::string> names{"s1", "s2", "s3", "s4"};
	std::vector<std::string> tracks;
	for (size_t i = 0; i < names.size(); ++i)
		tracks.push_back(track(names[i], 400 + 100.0 * static_cast<double>(i), 0.5));
	const rendered out = play(tracks, {"--shuffle", "--set", "crossfade=false"});
	ASSERT_EQ(out.report.size(), names.size());
	std::vector<std::string> played;
	for (size_t i = 0; i < names.size(); ++i) {
		played.push_back(out.report[i]["track_id"]);
		EXPECT_EQ(out.report[i]["start_frame"].get<size_t>(), i * RATE / 2);
	}
	std::ranges::sort(played);
	EXPECT_EQ(played, names);
	EXPECT_EQ(out.frames(), names.size() * RATE / 2);
}

TEST_F(RenderPlay, GainBringsEachTrackToTheTargetLoudness)
{
	// Quiet and loud by their tags: the target (-15 LUFS) is 6 dB away
	// from both.
	const rendered out = play({track("quiet", 440, 1, 0.2, "-21"), track("loud", 660, 1, 0.5, "-9"),
				   track("untagged", 880, 1, 0.3, "-15")},
				  {"--set", "crossfade=false"});
	ASSERT_EQ(out.report.size(), 3u);
	const struct {
		double freq, in_amplitude, gain;
	} cases[] = {{440, 0.2, std::pow(10, 6 / 20.0)}, {660, 0.5, std::pow(10, -6 / 20.0)}, {880, 0.3, 1.0}};
	for (size_t i = 0; i < 3; ++i) {
		EXPECT_NEAR(out.report[i]["gain"].get<double>(), cases[i].gain, 0.01) << i;
		const double level = tone_level(out.samples, 2, 0, i * RATE + RATE / 4, RATE / 2, cases[i].freq, RATE);
		EXPECT_NEAR(level / (cases[i].in_amplitude * 32767), cases[i].gain, 0.05) << i;
	}
}

TEST_F(RenderPlay, MonoOutputIsEqualInBothChannels)
{
	const std::string path = dir / "stereo.ogg";
	ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 --comment LOUDNESS=-15 " + path +
			       " synth 1 sine 440 sine 660 vol 0.4")
				      .c_str()),
		  0);
	const rendered out = play({path}, {"--set", "mono=true", "--set", "crossfade=false"});
	ASSERT_EQ(out.frames(), static_cast<size_t>(RATE));
	size_t differing = 0;
	for (size_t f = 0; f < out.frames(); ++f)
		differing += out.samples[2 * f] != out.samples[2 * f + 1];
	EXPECT_EQ(differing, 0u);
	// Both tones are in both channels.
	for (int ch = 0; ch < 2; ++ch)
		for (double freq : {440.0, 660.0})
			EXPECT_GT(tone_level(out.samples, 2, ch, RATE / 4, RATE / 2, freq, RATE), 0.1 * 32767);
}

TEST_F(RenderPlay, ASecondRunFromTheSameCachePlaysTheSamePcmOffline)
{
	const std::vector<std::string> tracks{track("x", 500), track("y", 700)};
	const std::string cache = dir / "cache";
	const rendered first = play(tracks, {"--cache", cache, "--set", "crossfade=false"}, SECRET);
	ASSERT_EQ(first.frames(), 2u * RATE);
	const rendered second = play(tracks, {"--cache", cache, "--offline", "--set", "crossfade=false"}, SECRET);
	EXPECT_EQ(second.report, first.report);
	EXPECT_TRUE(second.samples == first.samples);

	// A track the cache never got fails the offline run by name; so does a
	// kept cache without its secret.
	const render_run missing =
		run_render({"-o", dir / "m.wav", "--cache", cache, "--offline", tracks[0], track("z", 900)}, SECRET);
	EXPECT_EQ(missing.exit_code, 1);
	EXPECT_NE(missing.output.find("Track 'z' is not in the cache"), std::string::npos) << missing.output;
	const render_run no_secret = run_render({"-o", dir / "n.wav", "--cache", cache, "--offline", tracks[0]});
	EXPECT_EQ(no_secret.exit_code, 1);
	EXPECT_NE(no_secret.output.find("VANTREL_RENDER_SECRET"), std::string::npos) << no_secret.output;
}

// The cores this process may run on: a run pinned to a few cores of a large
// machine would otherwise load those few with a thread for every core.
unsigned usable_cores()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (::sched_getaffinity(0, sizeof set, &set) != 0)
		return std::thread::hardware_concurrency();
	return static_cast<unsigned>(CPU_COUNT(&set));
}

// Threads that keep every core busy for as long as they live.
class machine_load {
public:
	explicit machine_load(unsigned threads)
	{
		for (unsigned i = 0; i < threads; ++i)
			workers_.emplace_back([this] {
				while (!stop_.load(std::memory_order_relaxed)) {
				}
			});
	}
	~machine_load()
	{
		stop_.store(true);
		for (std::thread &t : workers_)
			t.join();
	}

private:
	std::atomic<bool> stop_{false};
	std::vector<std::thread> workers_;
};

TEST_F(RenderPlay, ALoadedMachineRendersTheSamePcm)
{
	const std::vector<std::string> tracks{track("p", 523, 1.5), track("q", 587, 1.5), track("r", 659, 1.5)};
	const struct {
		const char *name;
		std::vector<std::string> settings;
	} cases[] = {
		{"cut", {"--set", "crossfade=false"}},
		{"crossfaded", {"--set", "crossfade=true", "--set", "crossfade_length=1"}},
	};
	for (const auto &c : cases) {
		const rendered quiet = play(tracks, c.settings);
		rendered loaded;
		{
			const machine_load load(std::max(2u, usable_cores()));
			loaded = play(tracks, c.settings);
		}
		EXPECT_EQ(loaded.report, quiet.report) << c.name;
		EXPECT_EQ(loaded.frames(), quiet.frames()) << c.name;
		EXPECT_TRUE(loaded.samples == quiet.samples) << c.name;
		EXPECT_EQ(last.output.find("may differ"), std::string::npos) << last.output;
		if (c.settings[1] != "crossfade=false")
			continue;
		// Nothing slipped in between the tracks: every 10 ms carries sound.
		ASSERT_EQ(loaded.frames(), 3u * RATE * 3 / 2);
		for (size_t f = 0; f + RATE / 100 <= loaded.frames(); f += RATE / 100)
			ASSERT_GT(channel_rms(loaded.samples, 2, 0, f, RATE / 100), 0.2 * 32767) << "frame " << f;
	}
}

// The cache file of the track's audio, whose readable header names it.
std::string cache_file_of(const std::string &cache, const std::string &track_id)
{
	for (const auto &entry : std::filesystem::recursive_directory_iterator(cache)) {
		// Audio parts only: the track database's files name the track too.
		if (!entry.is_regular_file() || entry.file_size() <= 4096 ||
		    entry.path().filename().string().find("PART0000") == std::string::npos)
			continue;
		std::ifstream in(entry.path(), std::ios::binary);
		std::string header(4096, '\0');
		in.read(header.data(), static_cast<std::streamsize>(header.size()));
		if (header.find(track_id) != std::string::npos)
			return entry.path().string();
	}
	return {};
}

TEST_F(RenderPlay, ADamagedCacheFileFailsItsTrackAndTheNextOnePlays)
{
	const std::vector<std::string> tracks{track("first-track", 500), track("damaged-track", 600),
					      track("third-track", 700)};
	const std::string cache = dir / "cache";
	play(tracks, {"--cache", cache, "--set", "crossfade=false"}, SECRET);
	const std::string damaged = cache_file_of(cache, "damaged-track");
	ASSERT_FALSE(damaged.empty());
	{
		// The start of the payload: the stream's headers no longer decrypt
		// into Ogg.
		std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
		f.seekp(4096);
		const std::string noise(1024, '\x55');
		f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
	}
	const rendered out = play(tracks, {"--cache", cache, "--offline", "--set", "crossfade=false"}, SECRET);
	ASSERT_EQ(out.report.size(), 3u) << out.report.dump();
	EXPECT_EQ(out.report[0]["stop_reason"], "OK");
	EXPECT_EQ(out.report[1]["track_id"], "damaged-track");
	EXPECT_EQ(out.report[1]["stop_reason"], "ErrorPlayback");
	EXPECT_EQ(out.report[1]["start_frame"], out.report[1]["end_frame"]);
	EXPECT_EQ(out.report[2]["track_id"], "third-track");
	EXPECT_EQ(out.report[2]["stop_reason"], "OK");
	EXPECT_EQ(out.frames(), 2u * RATE);
	const size_t third = out.report[2]["start_frame"].get<size_t>();
	EXPECT_EQ(third, static_cast<size_t>(RATE));
	EXPECT_NEAR(tone_level(out.samples, 2, 0, third + RATE / 4, RATE / 2, 700, RATE), 0.5 * 32767, 0.05 * 32767);
	EXPECT_LT(tone_level(out.samples, 2, 0, 0, out.frames(), 600, RATE), 100);
}

} // namespace
} // namespace qarn::test
