// Reads of settings by key path, as the playback thread makes them on its
// 10 ms tick, while another thread writes the configuration. Argument 0: no
// writer; otherwise the writer's pause between writes in microseconds.

#include "qarn/config.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

using namespace qarn;

namespace {

// A writer changing RUNTIME values (each write re-merges every level) until
// it is stopped.
class background_writer {
public:
	background_writer(qarn_config &config, int64_t pause_us) : config_(config)
	{
		if (pause_us > 0)
			thread_ = std::thread([this, pause_us] { run(pause_us); });
	}
	~background_writer()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
	}

private:
	void run(int64_t pause_us)
	{
		for (int32_t i = 0; !stop_; ++i) {
			config_.set_int(config_level::RUNTIME, i % 100, "playback_volume", nullptr);
			config_.set_string(config_level::RUNTIME, "name " + std::to_string(i), "display_name", nullptr);
			std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
		}
	}

	qarn_config &config_;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

} // namespace

static void BM_config_get_int(benchmark::State &state)
{
	qarn_config config;
	background_writer writer(config, state.range(0));
	for (auto _ : state)
		benchmark::DoNotOptimize(config.get_int("websocket", "heartbeat_ms", nullptr));
}
BENCHMARK(BM_config_get_int)->Arg(0)->Arg(10000)->Arg(100)->UseRealTime();

static void BM_config_get_string(benchmark::State &state)
{
	qarn_config config;
	background_writer writer(config, state.range(0));
	for (auto _ : state)
		benchmark::DoNotOptimize(config.get_string("display_name", nullptr));
}
BENCHMARK(BM_config_get_string)->Arg(0)->Arg(10000)->Arg(100)->UseRealTime();

// A deep path, as the shuffle settings are read.
static void BM_config_get_double_deep(benchmark::State &state)
{
	qarn_config config;
	background_writer writer(config, state.range(0));
	for (auto _ : state)
		benchmark::DoNotOptimize(config.get_double("shuffle", "track", "weight", nullptr));
}
BENCHMARK(BM_config_get_double_deep)->Arg(0)->Arg(100)->UseRealTime();

// What one write costs the writer: a full merge and comparison.
static void BM_config_set_int(benchmark::State &state)
{
	qarn_config config;
	int32_t i = 0;
	for (auto _ : state)
		config.set_int(config_level::RUNTIME, ++i, "playback_volume", nullptr);
}
BENCHMARK(BM_config_set_int);
