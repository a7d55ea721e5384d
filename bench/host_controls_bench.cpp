// A control call's round trip from a host thread through the exported
// tables, on a player made by VANTREL_API_87GHV3 with no back end to reach:
// the controls sub-table's get_volume crosses to the application thread and
// waits for the playback state service's answer; the direct table's reads
// the playback module's atomic.

#include "vantrelapi/vantrel.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

int32_t take_all(vantrel_audio_callbacks *, const int16_t *, int32_t count, int32_t *) { return count; }
int32_t ignore(vantrel_audio_callbacks *) { return 0; }
int32_t ignore_open(vantrel_audio_callbacks *, int32_t, int32_t) { return 0; }
int32_t ignore_bool(vantrel_audio_callbacks *, bool) { return 0; }
int32_t ignore_int(vantrel_audio_callbacks *, int32_t) { return 0; }

class bench_player {
public:
	bench_player()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
		dir_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
		cache_ = dir_ + "/cache";
		audio_ = {ignore_open, ignore, ignore, take_all, ignore_bool, ignore_int};
		vantrel_config_v5_t record{};
		record.sdk_version = {5, 0};
		record.audio_api_callbacks = &audio_;
		record.diskcache_dir = cache_.c_str();
		record.diskcache_max_mb = 100;
		record.output_sample_channels = 2;
		record.output_sample_rate = 44100;
		record.vendor_hardware_id = "bench-hw";
		record.vendor_product_name = "Bench box";
		record.vendor_secret = "bench-secret";
		record.app_version = "1.0";
		if (VANTREL_API_87GHV3.create(record, &context_) != VANTREL_CREATE_OK)
			context_ = nullptr;
	}
	~bench_player()
	{
		VANTREL_API_87GHV3.free(context_);
		std::error_code ec;
		if (!dir_.empty())
			std::filesystem::remove_all(dir_, ec);
	}
	bench_player(const bench_player &) = delete;
	bench_player &operator=(const bench_player &) = delete;

	vantrel *context() const noexcept { return context_; }

private:
	std::string dir_;
	std::string cache_;
	vantrel_audio_callbacks audio_{};
	vantrel *context_ = nullptr;
};

void BM_SubTableGetVolume(benchmark::State &state)
{
	const bench_player player;
	if (player.context() == nullptr) {
		state.SkipWithError("the player did not start");
		return;
	}
	const vantrel_controls_api_v3 *controls = VANTREL_API_87GHV3.get_controls_api();
	for (auto _ : state)
		benchmark::DoNotOptimize(controls->get_volume(player.context()));
}
BENCHMARK(BM_SubTableGetVolume)->UseRealTime();

void BM_DirectTableGetVolume(benchmark::State &state)
{
	const bench_player player;
	if (player.context() == nullptr) {
		state.SkipWithError("the player did not start");
		return;
	}
	for (auto _ : state)
		benchmark::DoNotOptimize(VANTREL_PLAYER_CONTROL_API_1.get_volume(player.context()));
}
BENCHMARK(BM_DirectTableGetVolume)->UseRealTime();

} // namespace
