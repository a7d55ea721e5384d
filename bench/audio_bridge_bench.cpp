// The audio bridge's cost per second of audio: one second of 44.1 kHz
// stereo handed to a host that takes everything, and to one that takes a
// part of each chunk, in the output node's 2048-sample runs.

#include "util/thread_role.h"
#include "vantrelapi/vantrel_audio_api.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace qarn;

constexpr uint32_t SECOND_SAMPLES = 44100 * 2;

struct counting_host {
	vantrel_audio_callbacks callbacks{};
	int32_t take_limit = 0;
	int64_t sum = 0;
};

int32_t take(vantrel_audio_callbacks *self, const int16_t *samples, int32_t count, int32_t *)
{
	auto &host = *reinterpret_cast<counting_host *>(self);
	const int32_t n = host.take_limit > 0 && count > host.take_limit ? host.take_limit : count;
	host.sum += samples[0] + samples[n - 1];
	return n;
}

int32_t ignore_open(vantrel_audio_callbacks *, int32_t, int32_t) { return 0; }
int32_t ignore_bool(vantrel_audio_callbacks *, bool) { return 0; }
int32_t ignore_int(vantrel_audio_callbacks *, int32_t) { return 0; }

// range(0): samples the host takes per call, 0 for all.
void BM_BridgeSecondOfAudio(benchmark::State &state)
{
	const thread_role_scope playback(thread_role::PLAYBACK);
	counting_host host;
	host.callbacks.open = ignore_open;
	host.callbacks.write = take;
	host.callbacks.pause = ignore_bool;
	host.callbacks.set_volume = ignore_int;
	host.take_limit = static_cast<int32_t>(state.range(0));
	vantrel_audio_api bridge(&host.callbacks, "bench");
	std::vector<int16_t> second(SECOND_SAMPLES);
	for (uint32_t i = 0; i < SECOND_SAMPLES; ++i)
		second[i] = static_cast<int16_t>(static_cast<int32_t>((i * 7919u) % 60000u) - 30000);
	qarn_sample_format format;
	format.channels = 2;
	format.sample_rate = 44100;
	int32_t buffered = 0;
	bool first = true;
	for (auto _ : state) {
		uint32_t done = 0;
		while (done < SECOND_SAMPLES) {
			const uint32_t run = std::min<uint32_t>(2048, SECOND_SAMPLES - done);
			done += static_cast<uint32_t>(bridge.write(second.data() + done, run, &format, &buffered, first));
			first = false;
		}
		benchmark::DoNotOptimize(host.sum);
	}
	state.SetLabel("per second of 44.1 kHz stereo");
}
BENCHMARK(BM_BridgeSecondOfAudio)->Arg(0)->Arg(700)->Unit(benchmark::kMicrosecond);

} // namespace
