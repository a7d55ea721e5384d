// The playback thread's 10 ms tick with the real DSP chain and an engine
// that hands over 10 ms of stereo tone per pump: a minute of simulated
// playback (6000 ticks) per iteration. Reported: the median and 99th
// percentile cost of one tick and how many ticks of the minute took longer
// than their 10 ms period.

#include "bench/chain_app.h"
#include "qarn/engine/fixed_buf.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/playback/playback.h"
#include "qarn/session/session_modules.h"
#include "util/json.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

using namespace qarn;

constexpr int32_t RATE = 44100;
// 441 frames, with no remainder. A rate not divisible by 100 would be rounded down and each block
// would fall short of 10 ms.
constexpr size_t FRAMES_PER_TICK = RATE / 100;
constexpr int TICKS_PER_MINUTE = 6000;

// Answers with fixed values, so the modules find a sound zone without any account data. Its
// content provider is the same one tone_engine reports.
class bench_zone final : public qarn_module_instance, public qarn_soundzone_interface {
public:
	bench_zone() : qarn_module_instance(MODULE_SOUNDZONE, "soundzone") {}
	std::string get_soundzone_id() override { return "zone"; }
	std::string get_location_id() override { return {}; }
	std::string get_account_id() override { return {}; }
	std::string get_device_id() override { return "dev"; }
	std::string get_time_zone_name() override { return {}; }
	bool is_demo() override { return false; }
	int32_t get_tier() override { return 0; }
	bool is_mixed_tiers() override { return false; }
	std::string get_soundzone_name() override { return {}; }
	std::string get_account_name() override { return {}; }
	std::string get_location_name() override { return {}; }
	double get_location_latitude() override { return 0; }
	double get_location_longitude() override { return 0; }
	int32_t get_content_provider() override { return static_cast<int32_t>(content_provider_id::KELVANE); }
	std::string get_device_label() override { return {}; }
	std::string get_device_description() override { return {}; }
	std::string get_iso_country() override { return "SE"; }
};

// Hands over one tick of tone per pump.
class tone_engine final : public qarn_engine_interface {
public:
	// Renders one second up front, 441 * 2 * 100 = 88,200 samples, so a pump computes no sine.
	// 1000 Hz fits a whole number of periods into that second, so going from the last block back
	// to the first makes no jump in the wave.
	tone_engine()
	{
		pcm_.resize(FRAMES_PER_TICK * 2 * 100);
		for (size_t i = 0; i < pcm_.size() / 2; ++i) {
			const auto v = static_cast<int16_t>(
				std::lround(16000.0 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / RATE)));
			pcm_[2 * i] = pcm_[2 * i + 1] = v;
		}
		format_.channels = 2;
		format_.sample_rate = RATE;
		format_.gain = 1.0f;
		format_.track_id = "kv:track:bench";
	}
	// Must run before the first pump, which calls through callbacks_ without a null check.
	ret_t init(const engine_start_params &, std::unique_ptr<engine_callbacks> callbacks, time_point_ns) override
	{
		callbacks_ = std::move(callbacks);
		return {};
	}
	ret_t pump(time_point_ns now) override
	{
		// Walks the 100 blocks and wraps: ticks 0, 1 and 99 start at samples 0, 882 and 87,318,
		// and tick 100 at 0 again. The increment happens here, so the comparison with 1 on the
		// next line is true on the first pump only.
		const size_t at = (ticks_++ % 100) * FRAMES_PER_TICK * 2;
		fixed_buf<int16_t> block(pcm_.data() + at, FRAMES_PER_TICK * 2, ticks_ == 1);
		double buffered_ms = 0;
		size_t consumed = 0;
		return callbacks_->playback_on_audio_data(now, block, &format_, &buffered_ms, &consumed);
	}
	ret_t play() override { return {}; }
	ret_t pause() override { return {}; }
	ret_t stop() override { return {}; }
	ret_t skip(bool) override { return {}; }
	ret_t seek_ms(int64_t) override { return {}; }
	// Counts pumps, not consumed audio: 250 pumps give 2.5 s.
	double position_s() const override { return static_cast<double>(ticks_) / 100.0; }
	ret_t get_metadata(engine_metadata &, int32_t) const override { return QARN_RET(FAIL_NOT_FOUND, "none"); }
	// Entries are accepted and dropped, which is why queue_size reports 0 at all times. The tone
	// goes on regardless of what is queued.
	ret_t queue_entry(const qarn_timeline_entry &, int32_t) override { return {}; }
	ret_t queue_size(int32_t &out) const override
	{
		out = 0;
		return {};
	}
	ret_t queue_clear() override { return {}; }
	ret_t request_offline_token(const char *) override { return {}; }
	ret_t request_prefetch(const engine_queue_entry &) override { return {}; }
	void fault(engine_fault) override {}
	json_ptr to_json() const override { return json_make_object(); }
	content_provider_id get_content_provider_id() const override { return content_provider_id::KELVANE; }
	void shutdown() override {}

private:
	std::unique_ptr<engine_callbacks> callbacks_;
	std::vector<int16_t> pcm_;
	qarn_sample_format format_;
	uint64_t ticks_ = 0;
};

// Playback without a thread of its own: jobs run at once on the caller's thread and the benchmark
// calls loop_iteration itself. Time, as steady_clock() reports it, moves only when the benchmark
// advances the clock field.
class bench_playback final : public qarn_playback {
public:
	ret_t post_job(job_fn job, qarn_ffl) override { return job(); }
	ret_t post_job_and_wait(job_fn job) override { return job(); }
	bool is_finished() override { return true; }
	time_point_ns clock = NS_PER_SEC;

protected:
	std::unique_ptr<qarn_engine_interface> create_engine(int32_t) override { return std::make_unique<tone_engine>(); }
	time_point_ns steady_clock() const override { return clock; }
};

// One factory for both descriptors below; T needs a default constructor and must derive from
// qarn_module_instance.
template <typename T> ret_t make(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<T>();
	return {};
}

const qarn_module_descriptor zone_descriptor{"soundzone", MODULE_SOUNDZONE, make<bench_zone>};
const qarn_module_descriptor playback_descriptor{"playback", MODULE_PLAYBACK, make<bench_playback>};

void BM_PlaybackTickMinute(benchmark::State &state)
{
	qarn_application_setup setup;
	setup.modules = make_module_table();
	register_session_modules(setup.modules);
	register_framework_modules(setup.modules);
	register_health_modules(setup.modules);
	qarn_register(setup.modules, dsp_module_descriptor);
	qarn_register(setup.modules, zone_descriptor);
	qarn_register(setup.modules, playback_descriptor);
	const bench::chain_app world("qarn_playback_bench", std::move(setup));
	qarn_application *app = &world.app();
	auto *playback = app->find<bench_playback>();
	std::vector<double> costs;
	costs.reserve(TICKS_PER_MINUTE);
	int64_t over = 0;
	for (auto _ : state) {
		// The percentiles therefore describe the last minute only, while the count of slow ticks
		// runs on over all iterations and is divided by them at the end.
		costs.clear();
		for (int i = 0; i < TICKS_PER_MINUTE; ++i) {
			// Each step is 10.001 ms, so 6000 ticks advance the clock by 60.006 s. It is not reset
			// between iterations; the second minute follows on from the first.
			playback->clock += 10 * NS_PER_MS + NS_PER_US;
			// The cost is measured on the real steady clock, not on the simulated one that the
			// playback reads.
			const time_point_ns start = steady_now();
			playback->loop_iteration(qarn_now());
			// Taken before the application loop is drained, so the handlers' work stays out of the
			// tick's cost, though it does count in the iteration time the benchmark library
			// reports.
			const duration_ns cost = steady_now() - start;
			costs.push_back(static_cast<double>(cost));
			if (cost > 10 * NS_PER_MS)
				++over;
			// The application loop takes what the tick posted. A zero wait
			// runs no handler at all, so each step may wait for its one.
			while (app->get_loop().get_runnable_count() > 0)
				(void)app->get_loop().run_for(NS_PER_MS);
		}
	}
	std::sort(costs.begin(), costs.end());
	// The index picks a percentile only because the costs are sorted: of 6000, entry 3000 is the
	// median and entry 5940 the 99th percentile. Dividing by 1e3 turns nanoseconds into
	// microseconds.
	state.counters["p50_us"] = costs[costs.size() / 2] / 1e3;
	state.counters["p99_us"] = costs[costs.size() * 99 / 100] / 1e3;
	// Proof that the chain had audio to carry: the engine's tone went through.
	state.counters["seconds_played"] = static_cast<double>(playback->get_frames_played()) / 2.0 / RATE;
	// An average per minute: 3 slow ticks over 2 iterations give 1.5. The lower bound of 1 avoids
	// a division by zero.
	state.counters["over_10ms_per_minute"] =
		static_cast<double>(over) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
	// Comes after the last read of the playback's counters and while the application still exists,
	// as world is destroyed only when the function returns.
	playback->reset_engine();
}
BENCHMARK(BM_PlaybackTickMinute)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
