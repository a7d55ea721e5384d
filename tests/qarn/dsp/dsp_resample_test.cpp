// Rate conversion against sox's very high quality converter, and the
// resampler's state across a settings change in the middle of a track.

#include "support/captured_log.h"
#include "tests/qarn/dsp/dsp_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace qarn;
using namespace qarn::test;

namespace {

constexpr int32_t IN_RATE = 48000;
// The rate the built-in chain writes, so input at IN_RATE has to be converted, 160 frames in for
// 147 out.
constexpr int32_t OUT_RATE = 44100;

// sox's conversion of the same interleaved stereo PCM, without dither.
std::vector<int16_t> sox_resample(const std::vector<int16_t> &pcm, int32_t from, int32_t to)
{
	// mkdtemp replaces the X characters in place, so the path has to be a writable string and
	// holds the real name afterwards.
	std::string dir = (std::filesystem::temp_directory_path() / "vantrel-sox-XXXXXX").string();
	if (mkdtemp(dir.data()) == nullptr)
		return {};
	const std::string in = dir + "/in.raw";
	const std::string out = dir + "/out.raw";
	// The temporary stream closes at the end of this statement, so the samples are flushed to the
	// file before sox reads it.
	std::ofstream(in, std::ios::binary)
		.write(reinterpret_cast<const char *>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
	// Raw files have no header, so rate, sample type and channel count are spelled out for both
	// input and output.
	const std::string command = "sox -q -D -t raw -r " + std::to_string(from) + " -e signed -b 16 -c 2 " + in +
				    " -t raw -r " + std::to_string(to) + " -e signed -b 16 -c 2 " + out + " rate -v";
	std::vector<int16_t> result;
	// When sox fails or is not installed the result stays empty, and the caller asserts on that.
	// The directory is removed in either case.
	if (std::system(command.c_str()) == 0) {
		std::ifstream file(out, std::ios::binary);
		result.resize(std::filesystem::file_size(out) / 2);
		file.read(reinterpret_cast<char *>(result.data()), static_cast<std::streamsize>(result.size() * 2));
	}
	std::filesystem::remove_all(dir);
	return result;
}

class dsp_resample_test : public dsp_fixture {
protected:
	void SetUp() override
	{
		dsp_fixture::SetUp();
		ASSERT_FALSE(dsp->setup_nodes({}));
	}
};

} // namespace

TEST_F(dsp_resample_test, KeepsTheToneAndComesCloseToSox)
{
	const struct {
		double freq;
		double min_snr_db;
	} cases[] = {{1000, 70.0}, {5000, 45.0}};
	for (const auto &c : cases) {
		// Only the recording is emptied between the tones. The chain stays, and the next track
		// starts with its own marked block.
		rec->samples.clear();
		const pcm_track track{track_format("t", IN_RATE), stereo_tone(c.freq, c.freq, IN_RATE, 2 * IN_RATE, 0.5)};
		play({track});
		play_out();
		const auto ours = rec->taken_samples();
		const auto theirs = sox_resample(track.pcm, IN_RATE, OUT_RATE);
		ASSERT_FALSE(theirs.empty()) << "sox did not run";
		// These are interleaved samples, so 8 of them allow a difference of 4 frames in about
		// 88200.
		EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(theirs.size()), 8.0);

		// One second in the middle: whole periods of both tones.
		const size_t first = OUT_RATE / 2;
		// The window runs from frame 22050 to 66150 of about 88200, which keeps the start and the
		// end of the conversion out of the measurement.
		const double our_level = tone_level(ours, 2, 0, first, OUT_RATE, c.freq, OUT_RATE);
		const double sox_level = tone_level(theirs, 2, 0, first, OUT_RATE, c.freq, OUT_RATE);
		EXPECT_NEAR(our_level / sox_level, 1.0, 0.005) << c.freq << " Hz";
		const double our_snr = tone_snr_db(ours, 2, 0, first, OUT_RATE, c.freq, OUT_RATE);
		const double sox_snr = tone_snr_db(theirs, 2, 0, first, OUT_RATE, c.freq, OUT_RATE);
		EXPECT_GT(our_snr, c.min_snr_db) << c.freq << " Hz, sox " << sox_snr << " dB";
		EXPECT_GT(sox_snr, our_snr) << "the reference is the better converter";
	}
}

TEST_F(dsp_resample_test, SettingsChangeMidTrackRebuildsWithoutGapOrClick)
{
	// Long enough to fill the chain, so every node holds audio at the change.
	const pcm_track track{track_format("t", IN_RATE), stereo_tone(1000, 1500, IN_RATE, 14 * IN_RATE, 0.5)};
	play({track});
	play_out();
	const auto unchanged = rec->taken_samples();

	// The second run starts from a fresh chain like the first, so nothing left over from the first
	// run can make the two differ.
	ASSERT_FALSE(dsp->reinit());
	rec->samples.clear();
	// Gain 1 and a lo-fi that keeps every bit: the sound stays the same, the
	// chain does not.
	play({track}, HOST_TICK_SAMPLES, [&](size_t block) {
		// The callback runs after a block is taken: 600 blocks of 2048 samples are 614400 frames,
		// 12.8 s into the 14 s. No setup_nodes call follows, so the chain has to pick up the
		// change while the remaining blocks are offered.
		if (block == 600)
			set_runtime_json(R"({"volume_eq": false, "dsp": {"lofi": {"bits": 16, "downsample": 1}}})");
	});
	play_out();
	EXPECT_EQ(chain_names(), (std::vector<std::string>{"resample", "crossfade", "lofi", "mono", "eq", "compress", "modem",
							   "silence", "audio_output"}));
	const auto changed = rec->taken_samples();
	// Exact equality is the point: a resampler restarted at the change, or buffered audio lost or
	// repeated, would alter the length or the samples.
	ASSERT_EQ(changed.size(), unchanged.size());
	EXPECT_TRUE(changed == unchanged) << "the output differs from the unchanged chain's";
	EXPECT_EQ(rec->interfaces_made, 2) << "one for each run; the change kept its host stream";
}

TEST_F(dsp_resample_test, ChainBuiltMidTrackTakesTheTracksFormat)
{
	const pcm_track track{track_format("t", IN_RATE, 0.5f), stereo_tone(1000, 1000, IN_RATE, 2 * IN_RATE, 0.5)};
	const size_t half = track.pcm.size() / 2;
	// This takes up the track's only marked block. The 1024 frames in it are not part of the
	// length expected below, because reinit drops what the old chain held.
	offer(track.pcm.data(), PCM_BLOCK_SAMPLES, true, track.format);
	ASSERT_FALSE(dsp->reinit());
	// The rest of the track comes without a boundary.
	for (size_t off = half; off < track.pcm.size(); off += PCM_BLOCK_SAMPLES)
		offer(track.pcm.data() + off, std::min(PCM_BLOCK_SAMPLES, track.pcm.size() - off), false, track.format);
	play_out();
	const auto out = rec->taken_samples();
	// The second half is 48000 frames at IN_RATE, one second, and so comes out as about 44100
	// frames.
	EXPECT_NEAR(static_cast<double>(out.size() / 2), OUT_RATE, 4.0);
	// The track's rate and gain, not a zero format: no stall, no silence.
	EXPECT_NEAR(tone_level(out, 2, 0, OUT_RATE / 4, OUT_RATE / 2, 1000, OUT_RATE), 0.25 * 32767, 10.0);
}

TEST_F(dsp_resample_test, UnsupportedInputIsDroppedAndTheNextTrackPlays)
{
	captured_log logs;
	// The constant 1000 would show up in the output if any of either bad track got through.
	pcm_track surround{track_format("surround", 44100, 1.0f, 0, 6), std::vector<int16_t>(6 * 4410, 1000)};
	pcm_track no_rate{track_format("no_rate", 0), std::vector<int16_t>(2 * 4410, 1000)};
	// Already at the output rate and with gain 1, so it must come out sample for sample.
	const pcm_track good = tone_track("good", 1000, 0.5, OUT_RATE);
	play({surround, no_rate, good});
	play_out();
	const auto out = rec->taken_samples();
	ASSERT_EQ(out.size(), good.pcm.size());
	EXPECT_TRUE(std::equal(out.begin(), out.end(), good.pcm.begin()));
	const auto errors = logs.texts(LOG_AUDIO, log_severity::ERROR);
	// One record for each bad track, not for each block: the surround track alone is offered in 13
	// blocks. Dropping has to consume them, or offer() would run into its guard.
	ASSERT_EQ(errors.size(), 2u);
	EXPECT_NE(errors[0].find("Unsupported input format 6x44100"), std::string::npos) << errors[0];
}
