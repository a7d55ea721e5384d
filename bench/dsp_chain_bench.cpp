// The DSP chain's cost per stereo frame, through the DSP module into a host
// output that takes everything: the default chain at 44.1 kHz, the same with
// rate conversion from 48 kHz, back-to-back crossfades and the modem on. "core_percent"
// is the share of one core the chain needs to keep up with 44.1 kHz stereo
// (the goal is under 5); "chain_bytes" is the heap the built chain holds.

#include "bench/chain_app.h"
#include "qarn/cmd.h"
#include "qarn/engine/fixed_buf.h"
#include "qarn/session/session.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

namespace {

using namespace qarn;

std::vector<int16_t> tone(int32_t rate, double seconds)
{
	std::vector<int16_t> pcm(static_cast<size_t>(seconds * rate) * 2);
	for (size_t i = 0; i < pcm.size(); i += 2) {
		const double t = static_cast<double>(i / 2) / rate;
		pcm[i] = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * t));
		pcm[i + 1] = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 660 * t));
	}
	return pcm;
}

// Plays tracks of the tone back to back, one decoded block per iteration;
// after two seconds of input buffered, the host plays as much as comes in.
void run_chain(benchmark::State &state, const char *settings, int32_t rate, double track_seconds,
	       duration_ns crossfade)
{
	size_t host_budget = 0;
	qarn_application_setup setup;
	qarn_register(setup.modules, session_module_descriptor);
	qarn_register(setup.modules, cmd_module_descriptor);
	qarn_register(setup.modules, dsp_module_descriptor);
	const bench::chain_app world("qarn_dsp_bench", std::move(setup), &host_budget,
				     [settings](qarn_config &config) { config.set_json(config_level::ARGUMENT, settings); });
	const std::vector<int16_t> pcm = tone(rate, track_seconds);
	qarn_sample_format format;
	format.channels = 2;
	format.sample_rate = rate;
	format.gain = 0.8f;
	format.track_id = "bench";
	format.crossfade_length = crossfade;
	constexpr size_t block = 2048;
	const int64_t prefill_frames = 2 * rate;
	size_t offset = 0;
	int64_t frames = 0;
	for (auto _ : state) {
		const size_t n = std::min(block, pcm.size() - offset);
		fixed_buf<int16_t> buf(pcm.data() + offset, n, offset == 0);
		if (frames >= prefill_frames)
			host_budget += n;
		while (buf.available() > 0 || buf.is_on_marker()) {
			double buffered_ms = 0;
			if (world.dsp->process(buf, &format, buffered_ms) == 0)
				host_budget += n;
		}
		frames += static_cast<int64_t>(n / 2);
		offset = offset + n == pcm.size() ? 0 : offset + n;
	}
	// Input frames per second of work, as the share of a core that real time
	// needs, and time per frame.
	state.counters["ns_per_frame"] =
		benchmark::Counter(static_cast<double>(frames) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
	state.counters["core_percent"] = benchmark::Counter(static_cast<double>(frames) / (rate * 100.0),
							    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
	state.counters["chain_bytes"] = static_cast<double>(world.chain_bytes);
}

void BM_DefaultChain(benchmark::State &state)
{
	run_chain(state, "{}", 44100, 30.0, 5 * NS_PER_SEC);
}

void BM_DefaultChainResampling48k(benchmark::State &state)
{
	run_chain(state, "{}", 48000, 30.0, 5 * NS_PER_SEC);
}

// One-second tracks with one-second fades: nearly every frame is mixed.
void BM_DefaultChainCrossfading(benchmark::State &state)
{
	run_chain(state, R"({"crossfade_length": 1})", 44100, 1.0, NS_PER_SEC);
}

// The data-over-sound modem on: beside BM_DefaultChain, its own cost per
// second of audio.
void BM_DefaultChainWithModem(benchmark::State &state)
{
	run_chain(state, R"({"modem": true})", 44100, 30.0, 5 * NS_PER_SEC);
}

void BM_AllEffectsOn(benchmark::State &state)
{
	run_chain(state,
		  R"({"mono": true, "eq": {"on": true, "lg": 2}, "compress": {"on": true},
		      "dsp": {"echo": {"delay": 0.2}, "filter": {}, "lofi": {"bits": 12}, "reverb": {}}})",
		  44100, 30.0, 5 * NS_PER_SEC);
}

} // namespace

BENCHMARK(BM_DefaultChain);
BENCHMARK(BM_DefaultChainResampling48k);
BENCHMARK(BM_DefaultChainCrossfading);
BENCHMARK(BM_DefaultChainWithModem);
BENCHMARK(BM_AllEffectsOn);
