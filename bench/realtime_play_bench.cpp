// The whole player in real time through the public header, as on the
// device: a version-4 player signs in with factory credentials to the
// loopback back end and plays the zone's schedule (15 s tones) into a host
// paced like a sound card (vantrel-host's audio at --realtime: a buffer
// that plays out at the sample rate, whole frames, fewer samples taken than
// offered when full). Beside it in the same run, bare tremor decodes the
// same files. The spans measured begin after a minute of play; the
// benchmark thread's own CPU (tremor's) is not the player's. Counters:
//   BM_RealtimePlay     the player's CPU-seconds per minute of music, the
//                       same for bare tremor decoding the files through
//                       the same minute, their ratio, and that ratio beside
//                       tremor decoding as much of the files as the player
//                       did (the crossfades overlap them); the host's write
//                       calls a second, the busiest thread's share of a
//                       core and the requests the back end got a minute;
//   BM_RealtimePaused   the process paused for a minute: its share of a
//                       core, the busiest thread's and the requests;
//   BM_RealtimeMemory   run only with VANTREL_BENCH_MEMORY_MINUTES set (its
//                       minutes of play, 10 when not a number over 1): RSS
//                       minute by minute, its slope after the first minute
//                       and the peak (the requests uncounted: fetching the
//                       back end's growing journal would grow this process).
// The back end runs in its own process and is not counted.
// VANTREL_BENCH_CROSSFADE=off plays the tones without their 5 s crossfades,
// which otherwise have the player decode 1.5 minutes of the files a minute.

#include "bench/bare_tremor.h"
#include "bench/realtime_player.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qarn::bench;

constexpr double MEASURED_SECONDS = 60;
constexpr double WARM_UP_SECONDS = 60;

std::vector<std::vector<uint8_t>> tone_files(const std::filesystem::path &dir)
{
	std::vector<std::vector<uint8_t>> out;
	std::error_code ec;
	for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
		if (entry.path().extension() != ".ogg")
			continue;
		std::ifstream in(entry.path(), std::ios::binary);
		out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}
	return out;
}

// Bare tremor decoding the tones, a whole file at a time, on the
// benchmark's thread between the player's turns through the measured
// minute: the machine's pace in that minute moves both figures alike, where
// passes after it measured another minute's machine.
class tremor_peer {
public:
	explicit tremor_peer(std::vector<std::vector<uint8_t>> files) : files_(std::move(files)) {}

	void decode_next()
	{
		if (files_.empty() || failed_)
			return;
		const std::vector<uint8_t> &file = files_[next_++ % files_.size()];
		int32_t per_second = 0;
		const double start = this_thread_cpu_seconds();
		const int64_t values =
			decode_with_tremor(file, [&](std::span<const int16_t> pcm, int channels, int32_t rate) {
				per_second = channels * rate;
				benchmark::DoNotOptimize(pcm.data());
			});
		cpu_seconds_ += this_thread_cpu_seconds() - start;
		if (values <= 0 || per_second <= 0) {
			failed_ = true;
			return;
		}
		music_seconds_ += static_cast<double>(values) / per_second;
		++decoded_;
	}

	// -1 when tremor refused a file or decoded none.
	double cpu_per_music_minute() const
	{
		return failed_ || music_seconds_ <= 0 ? -1 : cpu_seconds_ / (music_seconds_ / 60);
	}
	double mean_file_seconds() const { return decoded_ > 0 ? music_seconds_ / decoded_ : 0; }

private:
	std::vector<std::vector<uint8_t>> files_;
	size_t next_ = 0;
	int decoded_ = 0;
	bool failed_ = false;
	double cpu_seconds_ = 0;
	double music_seconds_ = 0;
};

// Made by the first benchmark that plays, freed by main.
std::unique_ptr<realtime_player> &player_slot()
{
	static std::unique_ptr<realtime_player> player;
	return player;
}

realtime_player *shared_player(benchmark::State &state)
{
	// Sign-in, the first fetches and the first TLS handshakes land in the
	// first minute; the measured spans are the steady play the box spends
	// its days in.
	static const bool started = [] {
		player_slot() = std::make_unique<realtime_player>();
		if (!player_slot()->start())
			return false;
		(void)player_slot()->play_for(WARM_UP_SECONDS, false);
		return true;
	}();
	if (!started) {
		state.SkipWithError("the player did not start playing (is sox there? see scripts/setup.sh)");
		return nullptr;
	}
	return player_slot().get();
}

// A measured minute, playing or paused, with the counters both report;
// false (the state told why) when the player did not get there.
bool measure_minute(benchmark::State &state, bool paused, play_span &span, bool count_requests = true,
		    const std::function<void()> &beside = {})
{
	realtime_player *player = shared_player(state);
	if (player == nullptr)
		return false;
	if (!player->set_paused(paused)) {
		state.SkipWithError(paused ? "the player did not pause" : "the player did not resume");
		return false;
	}
	span = player->play_for(MEASURED_SECONDS, count_requests, beside);
	state.SetIterationTime(span.wall_seconds);
	state.counters["music_s"] = span.music_seconds;
	state.counters["host_writes_per_s"] = span.writes / span.wall_seconds;
	state.counters["busiest_thread_pct"] = 100 * span.busiest_thread_cpu / span.wall_seconds;
	if (count_requests)
		state.counters["backend_requests_per_min"] = span.requests * 60 / span.wall_seconds;
	return true;
}

void BM_RealtimePlay(benchmark::State &state)
{
	for (auto _ : state) {
		if (shared_player(state) == nullptr)
			return;
		tremor_peer tremor(tone_files(player_slot()->audio_dir()));
		play_span span;
		if (!measure_minute(state, false, span, true, [&] { tremor.decode_next(); }))
			return;
		const double tremor_per_minute = tremor.cpu_per_music_minute();
		const double file_s = tremor.mean_file_seconds();
		const double crossfade_s = realtime_player::crossfade_seconds();
		if (span.music_seconds <= 0 || tremor_per_minute <= 0 || file_s <= crossfade_s) {
			state.SkipWithError("no music played, tremor refused the files, or they are no longer than the crossfade");
			return;
		}
		const double player_per_minute = span.cpu_seconds / (span.music_seconds / 60);
		// Each tone overlaps the next by the crossfade, so a minute of music
		// holds this many minutes of the files, each decoded once.
		const double files_per_music = file_s / (file_s - crossfade_s);
		state.counters["cpu_s_per_music_min"] = player_per_minute;
		state.counters["tremor_cpu_s_per_music_min"] = tremor_per_minute;
		state.counters["cpu_x_tremor"] = player_per_minute / tremor_per_minute;
		state.counters["file_min_per_music_min"] = files_per_music;
		state.counters["cpu_x_tremor_same_decode"] = player_per_minute / (tremor_per_minute * files_per_music);
	}
}
BENCHMARK(BM_RealtimePlay)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_RealtimePaused(benchmark::State &state)
{
	for (auto _ : state) {
		play_span span;
		if (!measure_minute(state, true, span))
			return;
		state.counters["core_pct"] = 100 * span.cpu_seconds / span.wall_seconds;
		(void)player_slot()->set_paused(false);
	}
}
BENCHMARK(BM_RealtimePaused)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int memory_minutes()
{
	const char *text = std::getenv("VANTREL_BENCH_MEMORY_MINUTES");
	const int minutes = text != nullptr ? std::atoi(text) : 10;
	return minutes >= 2 ? minutes : 10;
}

// Least-squares slope of the samples after the first, in KiB a minute.
double slope_after_first(const std::vector<double> &kib)
{
	const size_t n = kib.size() > 1 ? kib.size() - 1 : 0;
	if (n < 2)
		return 0;
	double sx = 0, sy = 0, sxx = 0, sxy = 0;
	for (size_t i = 0; i < n; ++i) {
		const double x = static_cast<double>(i + 1);
		const double y = kib[i + 1];
		sx += x;
		sy += y;
		sxx += x * x;
		sxy += x * y;
	}
	return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

void BM_RealtimeMemory(benchmark::State &state)
{
	for (auto _ : state) {
		std::vector<double> kib;
		double cpu = 0, music = 0;
		for (int minute = 0; minute < memory_minutes(); ++minute) {
			play_span span;
			if (!measure_minute(state, false, span, false))
				return;
			cpu += span.cpu_seconds;
			music += span.music_seconds;
			kib.push_back(resident_kib());
			state.counters["rss_kib_min" + std::to_string(minute + 1)] = kib.back();
		}
		// Each minute added its own time.
		state.counters["rss_slope_kib_per_min"] = slope_after_first(kib);
		state.counters["peak_rss_mib"] = peak_resident_kib() / 1024;
		state.counters["cpu_s_per_music_min"] = music > 0 ? cpu / (music / 60) : 0;
	}
}

// Ten minutes: only when asked for.
const bool memory_registered = std::getenv("VANTREL_BENCH_MEMORY_MINUTES") != nullptr &&
			       benchmark::RegisterBenchmark("BM_RealtimeMemory", BM_RealtimeMemory)
				       ->Iterations(1)
				       ->UseManualTime()
				       ->Unit(benchmark::kSecond) != nullptr;

} // namespace


// The player is freed before the program's static objects go: its free
// still logs and joins its threads.
int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	player_slot().reset();
	benchmark::Shutdown();
	return 0;
}
