// Render cost of the whole player (vantrel-render's path: cache writing,
// scheduler, playback thread, engine, DSP chain, WAV file) in seconds of
// audio per second of the process's CPU time, beside two peers in the same
// run: bare tremor decoding of the same files with the WAV written, and
// ffmpeg decoding them, crossfading them as the render does and limiting
// the result (skipped with a message where ffmpeg is missing). The tracks
// are four 60 s tones with a 2 s crossfade. The render's counters give its
// cost against each peer, and BM_RenderPeakMemory the peak RSS of renders
// of 4 and 64 tracks.

#include "bench/bare_tremor.h"
#include "tools/render/render_player.h"
#include "tools/render/track_file.h"
#include "tools/render/wav_writer.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace qarn;
using namespace qarn::render;

constexpr double TRACK_SECONDS = 60;
constexpr int CROSSFADE_SECONDS = 2;

// The tracks and the output, removed when the program ends.
struct scratch {
	scratch() { std::filesystem::create_directories(path); }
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

// count tones of distinct pitch, seconds long; empty when sox failed.
std::vector<track_file> make_tones(const std::string &prefix, int count, double seconds)
{
	std::vector<track_file> out;
	for (int i = 0; i < count; ++i) {
		const std::string path = (bench_dir() / (prefix + std::to_string(i) + ".ogg")).string();
		const std::string command = "sox -n -r 44100 -c 2 --comment LOUDNESS=-15 " + path + " synth " +
					    std::to_string(seconds) + " sine " + std::to_string(440 + 55 * (i % 16)) +
					    " vol 0.5 2>/dev/null";
		track_file t;
		if (std::system(command.c_str()) != 0 || read_track_file(path, t))
			return {};
		out.push_back(std::move(t));
	}
	return out;
}

const std::vector<track_file> &tracks()
{
	static const std::vector<track_file> files = make_tones("tone", 4, TRACK_SECONDS);
	return files;
}

std::vector<uint8_t> file_bytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double cpu_seconds(int who)
{
	rusage usage{};
	::getrusage(who, &usage);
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

// Seconds of audio per CPU second of each peer, as measured in this run.
struct peer_speeds {
	double tremor = 0;
	double ffmpeg = 0;
};

peer_speeds &peers()
{
	static peer_speeds speeds;
	return speeds;
}

void BM_BareTremorWritingTheWav(benchmark::State &state)
{
	if (tracks().empty()) {
		state.SkipWithError("sox could not make the tracks");
		return;
	}
	std::vector<std::vector<uint8_t>> files;
	for (const track_file &t : tracks())
		files.push_back(file_bytes(t.path));
	double cpu = 0;
	for (auto _ : state) {
		const double before = cpu_seconds(RUSAGE_SELF);
		wav_writer wav;
		ret_t written = wav.open((bench_dir() / "tremor.wav").string());
		for (const std::vector<uint8_t> &bytes : files)
			if (bench::decode_with_tremor(bytes, [&](std::span<const int16_t> pcm, int channels, int32_t rate) {
				    if (!written)
					    written = wav.write(pcm, channels, rate);
			    }) < 0) {
				state.SkipWithError("tremor refused the track");
				return;
			}
		written = ret_chain(written, wav.finish(2, 44100));
		if (written) {
			state.SkipWithError(written->get_message().c_str());
			return;
		}
		cpu += cpu_seconds(RUSAGE_SELF) - before;
	}
	peers().tremor = audio_seconds() * static_cast<double>(state.iterations()) / cpu;
	state.counters["audio_s_per_cpu_s"] = peers().tremor;
}
BENCHMARK(BM_BareTremorWritingTheWav)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same crossfades one after the other, each track's level brought
// within full scale by a limiter, into a 16-bit WAV file.
std::string ffmpeg_command()
{
	std::string command = "ffmpeg -nostdin -v error -y";
	for (const track_file &t : tracks())
		command += " -i " + t.path;
	command += " -filter_complex '";
	std::string last = "[0:a]";
	for (size_t i = 1; i < tracks().size(); ++i) {
		const std::string out = "[x" + std::to_string(i) + "]";
		command += last + "[" + std::to_string(i) + ":a]acrossfade=d=" + std::to_string(CROSSFADE_SECONDS) +
			   ":c1=tri:c2=tri" + out + ";";
		last = out;
	}
	command += last + "alimiter' -c:a pcm_s16le " + (bench_dir() / "ffmpeg.wav").string();
	return command;
}

void BM_FfmpegCrossfadeAndLimiter(benchmark::State &state)
{
	if (tracks().empty()) {
		state.SkipWithError("sox could not make the tracks");
		return;
	}
	if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
		state.SkipWithError("ffmpeg is not installed (scripts/packages.d/bench.txt): no ffmpeg peer");
		return;
	}
	const std::string command = ffmpeg_command();
	double cpu = 0;
	for (auto _ : state) {
		const double before = cpu_seconds(RUSAGE_CHILDREN);
		if (std::system(command.c_str()) != 0) {
			state.SkipWithError("ffmpeg failed");
			return;
		}
		cpu += cpu_seconds(RUSAGE_CHILDREN) - before;
	}
	peers().ffmpeg = audio_seconds() * static_cast<double>(state.iterations()) / cpu;
	state.counters["audio_s_per_cpu_s"] = peers().ffmpeg;
}
BENCHMARK(BM_FfmpegCrossfadeAndLimiter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

render_options options_for(const std::vector<track_file> &files, const std::string &output)
{
	render_options options;
	options.output = (bench_dir() / output).string();
	options.settings = {{"crossfade", "true"}, {"crossfade_length", std::to_string(CROSSFADE_SECONDS)}};
	for (const track_file &t : files)
		options.tracks.push_back(t.path);
	return options;
}

void BM_Render(benchmark::State &state)
{
	if (tracks().empty()) {
		state.SkipWithError("sox could not make the tracks");
		return;
	}
	const render_options options = options_for(tracks(), "out.wav");
	double cpu = 0;
	for (auto _ : state) {
		const double before = cpu_seconds(RUSAGE_SELF);
		std::vector<played_entry> report;
		if (ret_t r = qarn::render::render(options, tracks(), report)) {
			state.SkipWithError(r->get_message().c_str());
			return;
		}
		cpu += cpu_seconds(RUSAGE_SELF) - before;
	}
	const double speed = audio_seconds() * static_cast<double>(state.iterations()) / cpu;
	state.counters["audio_s_per_cpu_s"] = speed;
	// How many times the CPU of each peer the render takes; the goals are
	// at most 1.5 against tremor with the WAV and below 1 against ffmpeg.
	if (peers().tremor > 0)
		state.counters["cpu_x_tremor_wav"] = peers().tremor / speed;
	if (peers().ffmpeg > 0)
		state.counters["cpu_x_ffmpeg"] = peers().ffmpeg / speed;
}
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The peak RSS of vantrel-render playing files, in MiB; negative on failure.
double render_peak_mib(const std::vector<track_file> &files)
{
	std::vector<std::string> args{VANTREL_RENDER_PROGRAM, "-o", (bench_dir() / "peak.wav").string(), "--set",
				      "crossfade=true", "--set", "crossfade_length=" + std::to_string(CROSSFADE_SECONDS)};
	for (const track_file &t : files)
		args.push_back(t.path);
	std::vector<char *> argv;
	for (std::string &arg : args)
		argv.push_back(arg.data());
	argv.push_back(nullptr);
	const pid_t child = ::fork();
	if (child == 0) {
		::execv(argv[0], argv.data());
		std::_Exit(127);
	}
	int status = 0;
	rusage usage{};
	if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return -1;
	return static_cast<double>(usage.ru_maxrss) / 1024;
}

// Real time from starting vantrel-render on one short track to its first
// samples in the output file (the first buffer of them written out), and
// to its end.
void BM_RenderFirstSample(benchmark::State &state)
{
	static const std::vector<track_file> one = make_tones("first", 1, 1);
	if (one.empty()) {
		state.SkipWithError("sox could not make the tracks");
		return;
	}
	const std::string output = (bench_dir() / "first.wav").string();
	double first_ms = 0;
	double total_ms = 0;
	for (auto _ : state) {
		std::filesystem::remove(output);
		std::string args[] = {VANTREL_RENDER_PROGRAM, "-o", output, one[0].path};
		char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
		const auto start = std::chrono::steady_clock::now();
		const pid_t child = ::fork();
		if (child == 0) {
			::execv(argv[0], argv);
			std::_Exit(127);
		}
		double first = -1;
		int status = 0;
		for (;;) {
			std::error_code ec;
			if (first < 0 && std::filesystem::file_size(output, ec) > 44 && !ec)
				first = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
			if (::waitpid(child, &status, WNOHANG) == child)
				break;
			::usleep(200);
		}
		total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || first < 0) {
			state.SkipWithError("the render failed or wrote no sample");
			return;
		}
		first_ms += first;
	}
	state.counters["first_sample_ms"] = first_ms / static_cast<double>(state.iterations());
	state.counters["whole_run_ms"] = total_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RenderFirstSample)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Peak RSS of renders of 4 and of 64 tracks (of 5 s each): flat in the
// number of tracks when no track is held for the whole run.
void BM_RenderPeakMemory(benchmark::State &state)
{
	static const std::vector<track_file> many = make_tones("short", 64, 5);
	if (many.empty()) {
		state.SkipWithError("sox could not make the tracks");
		return;
	}
	const std::vector<track_file> few(many.begin(), many.begin() + 4);
	for (auto _ : state) {
		const double at_4 = render_peak_mib(few);
		const double at_64 = render_peak_mib(many);
		if (at_4 < 0 || at_64 < 0) {
			state.SkipWithError("a render failed");
			return;
		}
		state.counters["peak_mib_4_tracks"] = at_4;
		state.counters["peak_mib_64_tracks"] = at_64;
		state.counters["mib_per_extra_track"] = (at_64 - at_4) / 60;
	}
}
BENCHMARK(BM_RenderPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
