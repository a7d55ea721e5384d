// The audio bridge against a recording host, and against the C host's own
// WAV writer with partial writes.

#include "tools/host/host_audio.h"
#include "util/thread_role.h"
#include "vantrelapi/vantrel_audio_api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qarn {
namespace {

// A host that records every call; takes `takes` in turn (the last one
// repeats), -1 meaning everything offered.
struct recording_host {
	vantrel_audio_callbacks callbacks;
	std::vector<std::string> calls;
	std::vector<int16_t> received;
	std::vector<int32_t> offered;
	std::vector<int32_t> takes{-1};
	size_t write_index = 0;

	recording_host()
	{
		callbacks.open = [](vantrel_audio_callbacks *self, int32_t channels, int32_t rate) {
			of(self).calls.push_back("open " + std::to_string(channels) + " " + std::to_string(rate));
			return 0;
		};
		callbacks.close = [](vantrel_audio_callbacks *self) {
			of(self).calls.push_back("close");
			return 0;
		};
		callbacks.flush = [](vantrel_audio_callbacks *self) {
			of(self).calls.push_back("flush");
			return 0;
		};
		callbacks.write = [](vantrel_audio_callbacks *self, const int16_t *samples, int32_t count, int32_t *) {
			recording_host &h = of(self);
			h.offered.push_back(count);
			const int32_t want = h.takes[std::min(h.write_index++, h.takes.size() - 1)];
			const int32_t take = want < 0 ? count : std::min(want, count);
			h.received.insert(h.received.end(), samples, samples + take);
			return take;
		};
		callbacks.pause = [](vantrel_audio_callbacks *self, bool paused) {
			of(self).calls.push_back(std::string("pause ") + (paused ? "1" : "0"));
			return 0;
		};
		callbacks.set_volume = [](vantrel_audio_callbacks *self, int32_t volume) {
			of(self).calls.push_back("volume " + std::to_string(volume));
			return 0;
		};
	}
	static recording_host &of(vantrel_audio_callbacks *self) { return *reinterpret_cast<recording_host *>(self); }
};
static_assert(offsetof(recording_host, callbacks) == 0);

// The bridge's calls come from the playback thread.
class AudioBridge : public ::testing::Test {
	thread_role_scope playback_{thread_role::PLAYBACK};
};

qarn_sample_format stereo(float gain = 1.0f, std::string track = "t1")
{
	qarn_sample_format f;
	f.channels = 2;
	f.sample_rate = 44100;
	f.gain = gain;
	f.track_id = std::move(track);
	return f;
}

std::vector<int16_t> ramp(size_t n)
{
	std::vector<int16_t> out(n);
	for (size_t i = 0; i < n; ++i)
		out[i] = static_cast<int16_t>(static_cast<int32_t>(i % 30000) - 15000);
	return out;
}

TEST_F(AudioBridge, NothingOpensBeforeAFormat)
{
	recording_host host;
	vantrel_audio_api bridge(&host.callbacks, "test");
	const std::vector<int16_t> samples = ramp(10);
	int32_t buffered = 7;
	EXPECT_EQ(bridge.write(samples.data(), 10, nullptr, &buffered, false), 0);
	EXPECT_EQ(buffered, 0);
	EXPECT_TRUE(host.calls.empty());
}

TEST_F(AudioBridge, OpeningReappliesPauseAndVolumeInOrder)
{
	recording_host host;
	vantrel_audio_api bridge(&host.callbacks, "test");
	bridge.pause(true);
	EXPECT_TRUE(host.calls.empty());
	const qarn_sample_format f = stereo();
	const std::vector<int16_t> samples = ramp(4);
	int32_t buffered = 0;
	EXPECT_EQ(bridge.write(samples.data(), 4, &f, &buffered, true), 4);
	EXPECT_EQ(host.calls, (std::vector<std::string>{"open 2 44100", "pause 1", "volume 0"}));
	// Another gain or track with the same channels and rate changes nothing.
	const qarn_sample_format g = stereo(0.5f, "t2");
	EXPECT_EQ(bridge.write(samples.data(), 4, &g, &buffered, true), 4);
	EXPECT_EQ(host.calls.size(), 3u);
	qarn_sample_format mono = stereo();
	mono.channels = 1;
	EXPECT_EQ(bridge.write(samples.data(), 4, &mono, &buffered, true), 4);
	EXPECT_EQ(host.calls, (std::vector<std::string>{"open 2 44100", "pause 1", "volume 0", "close", "open 1 44100",
							"pause 1", "volume 0"}));
	EXPECT_TRUE(bridge.qarn_shutdown() == nullptr);
	EXPECT_EQ(host.calls.back(), "close");
	// Closed: shut down again calls nothing.
	EXPECT_TRUE(bridge.qarn_shutdown() == nullptr);
	EXPECT_EQ(host.calls.size(), 8u);
}

TEST_F(AudioBridge, WritesGoInChunksAndPartialTakesAreOfferedAgain)
{
	struct write_case {
		std::vector<int32_t> takes;
		std::vector<int32_t> offered;
		int32_t total;
	};
	const std::vector<write_case> cases = {
		{{-1}, {2048, 2048, 904}, 5000},
		{{1000, -1}, {2048, 2048, 1952}, 5000},
		{{0}, {2048}, 0},
		{{2048, 100, 0}, {2048, 2048, 2048}, 2148},
	};
	for (const write_case &c : cases) {
		recording_host host;
		host.takes = c.takes;
		vantrel_audio_api bridge(&host.callbacks, "test");
		const qarn_sample_format f = stereo();
		const std::vector<int16_t> samples = ramp(5000);
		int32_t buffered = 0;
		EXPECT_EQ(bridge.write(samples.data(), 5000, &f, &buffered, true), c.total);
		EXPECT_EQ(host.offered, c.offered);
		ASSERT_EQ(host.received.size(), static_cast<size_t>(c.total));
		for (int32_t i = 0; i < c.total; ++i)
			ASSERT_EQ(host.received[static_cast<size_t>(i)], samples[static_cast<size_t>(i)]) << i;
	}
}

TEST_F(AudioBridge, WithoutCallbacksNothingIsTaken)
{
	vantrel_audio_api bridge(nullptr, "test");
	const qarn_sample_format f = stereo();
	const std::vector<int16_t> samples = ramp(8);
	int32_t buffered = 5;
	EXPECT_EQ(bridge.write(samples.data(), 8, &f, &buffered, true), 0);
	EXPECT_EQ(buffered, 0);
	bridge.pause(true);
	bridge.set_volume(3);
	EXPECT_TRUE(bridge.flush() == nullptr);
	EXPECT_TRUE(bridge.qarn_shutdown() == nullptr);
}

// As the output node does: offer what is left until the host takes nothing,
// then again at the next step.
TEST_F(AudioBridge, TheHostProgramsPartialWritesLoseNoSample)
{
	const std::string path = (std::filesystem::temp_directory_path() / "vantrel-bridge-test.wav").string();
	host_audio audio;
	host_audio_init(&audio);
	audio.take_limit = 700;
	audio.refuse_every = 3;
	ASSERT_EQ(host_audio_open_file(&audio, path.c_str()), 0);
	vantrel_audio_api bridge(&audio.callbacks, "test");
	const qarn_sample_format f = stereo();
	const std::vector<int16_t> samples = ramp(44100);
	size_t done = 0;
	for (int steps = 0; done < samples.size() && steps < 10000; ++steps) {
		const uint32_t offer = static_cast<uint32_t>(std::min<size_t>(2048, samples.size() - done));
		int32_t buffered = 0;
		done += static_cast<size_t>(bridge.write(samples.data() + done, offer, &f, &buffered, done == 0));
	}
	ASSERT_EQ(done, samples.size());
	ASSERT_EQ(host_audio_finish(&audio), 0);
	std::ifstream in(path, std::ios::binary);
	std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::filesystem::remove(path);
	ASSERT_EQ(bytes.size(), 44 + 2 * samples.size());
	for (size_t i = 0; i < samples.size(); ++i) {
		const auto lo = static_cast<uint8_t>(bytes[44 + 2 * i]);
		const auto hi = static_cast<uint8_t>(bytes[45 + 2 * i]);
		ASSERT_EQ(static_cast<int16_t>(lo | (hi << 8)), samples[i]) << i;
	}
}

// A host that takes an odd number of samples of a stereo stream (a sound
// card's buffer filling up mid-frame): the chain above is told of whole
// frames only, and the rest of the frame is what the host gets next.
TEST_F(AudioBridge, AHostTakingPartOfAFrameKeepsTheStreamInWholeFrames)
{
	const std::string path = (std::filesystem::temp_directory_path() / "vantrel-bridge-frames-test.wav").string();
	host_audio audio;
	host_audio_init(&audio);
	audio.take_limit = 701;
	audio.refuse_every = 3;
	ASSERT_EQ(host_audio_open_file(&audio, path.c_str()), 0);
	vantrel_audio_api bridge(&audio.callbacks, "test");
	const qarn_sample_format f = stereo();
	const std::vector<int16_t> samples = ramp(44100);
	size_t done = 0;
	for (int steps = 0; done < samples.size() && steps < 10000; ++steps) {
		const uint32_t offer = static_cast<uint32_t>(std::min<size_t>(2048, samples.size() - done));
		int32_t buffered = 0;
		const int32_t taken = bridge.write(samples.data() + done, offer, &f, &buffered, done == 0);
		ASSERT_EQ(taken % 2, 0) << done;
		done += static_cast<size_t>(taken);
	}
	ASSERT_EQ(done, samples.size());
	ASSERT_EQ(host_audio_finish(&audio), 0);
	std::ifstream in(path, std::ios::binary);
	std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::filesystem::remove(path);
	ASSERT_EQ(bytes.size(), 44 + 2 * samples.size());
	for (size_t i = 0; i < samples.size(); ++i) {
		const auto lo = static_cast<uint8_t>(bytes[44 + 2 * i]);
		const auto hi = static_cast<uint8_t>(bytes[45 + 2 * i]);
		ASSERT_EQ(static_cast<int16_t>(lo | (hi << 8)), samples[i]) << i;
	}
}

} // namespace
} // namespace qarn
