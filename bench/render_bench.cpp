// Render speed of the whole player (vantrel-render's path: cache writing,
// scheduler, playback thread, engine, DSP chain, WAV file) in seconds of
// audio per second of the process's CPU time, beside bare tremor decoding of
// the same files in the same run. The tracks are four 30 s sox-made tones.

#include "bench/bare_tremor.h"
#include "tools/render/render_player.h"
#include "tools/render/track_file.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace qarn;
using namespace qarn::render;

constexpr double TRACK_SECONDS = 30;

// The tracks and the output, removed when the program ends.
struct scratch {
	scratch()
	{
		std::filesystem::create_directories(path);
	}
	~scratch()
	{
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
	const std::filesystem::path path =
		std::filesystem::temp_directory_path() / ("vantrel-render-bench-" + std::to_string(::getpid()));
};

std::filesystem::path bench_dir()
{
	static const scratch dir;
	return dir.path;
}

const std::vector<track_file> &tracks()
{
	static const std::vector<track_file> files = [] {
		std::vector<track_file> out;
		for (int freq : {440, 550, 660, 770}) {
			const std::string path = (bench_dir() / ("tone" + std::to_string(freq) + ".ogg")).string();
			const std::string command = "sox -n -r 44100 -c 2 --comment LOUDNESS=-15 " + path + " synth " +
						    std::to_string(TRACK_SECONDS) + " sine " + std::to_string(freq) +
						    " vol 0.5 2>/dev/null";
			track_file t;
			if (std::system(command.c_str()) != 0 || read_track_file(path, t))
				return std::vector<track_file>{};
			out.push_back(std::move(t));
		}
		return out;
	}();
	return files;
}

double process_cpu_seconds()
{
	rusage usage{};
	::getrusage(RUSAGE_SELF, &usage);
	return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
	       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double audio_seconds()
{
	double total = 0;
	for (const track_file &t : tracks())
		total += to_seconds(t.duration);
	return total;
}

void BM_Render(benchmark::State &state)
{
	if (tracks().empty()) {
		state.SkipWithError("sox could not make the tracks");
		return;
	}
	render_options options;
	options.output = (bench_dir() / "out.wav").string();
	options.settings = {{"crossfade", "true"}, {"crossfade_length", "2"}};
	for (const track_file &t : tracks())
		options.tracks.push_back(t.path);
	double cpu = 0;
	for (auto _ : state) {
		const double before = process_cpu_seconds();
		std::vector<played_entry> report;
		if (ret_t r = qarn::render::render(options, tracks(), report)) {
			state.SkipWithError(r->get_message().c_str());
			return;
		}
		cpu += process_cpu_seconds() - before;
	}
	state.counters["audio_s_per_cpu_s"] = audio_seconds() * static_cast<double>(state.iterations()) / cpu;
}
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BareTremorOfTheSameFiles(benchmark::State &state)
{
	if (tracks().empty()) {
		state.SkipWithError("sox could not make the tracks");
		return;
	}
	double cpu = 0;
	for (auto _ : state) {
		const double before = process_cpu_seconds();
		for (const track_file &t : tracks()) {
			if (bench::decode_with_tremor(t.bytes) < 0) {
				state.SkipWithError("tremor refused the track");
				return;
			}
		}
		cpu += process_cpu_seconds() - before;
	}
	state.counters["audio_s_per_cpu_s"] = audio_seconds() * static_cast<double>(state.iterations()) / cpu;
}
BENCHMARK(BM_BareTremorOfTheSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
