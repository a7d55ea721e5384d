#pragma once

// A player made through the public header, playing the loopback back end's
// demo zone into vantrel-host's sound-card audio, and what a span of its
// play cost the process.
// Threads: the benchmark's thread alone calls it; the audio record is
// written on the player's playback thread and read here by atomic loads.
// The span's figures leave out the calling thread's own CPU: what it runs
// beside the player (bare tremor) is not the player's.

#include "tests/support/backend.h"
#include "tests/support/proc_stat.h"
#include "tools/host/host_audio.h"
#include "vantrelapi/vantrel.h"

#include "util/nlohmann_json.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace qarn::bench {

inline double process_cpu_seconds()
{
	rusage usage{};
	::getrusage(RUSAGE_SELF, &usage);
	const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
	return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double this_thread_cpu_seconds()
{
	timespec now{};
	::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Each thread's CPU-seconds so far, by thread id.
inline std::map<int, double> thread_cpu_seconds()
{
	std::map<int, double> out;
	DIR *tasks = ::opendir("/proc/self/task");
	if (tasks == nullptr)
		return out;
	while (const dirent *entry = ::readdir(tasks)) {
		if (entry->d_name[0] == '.')
			continue;
		std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/stat");
		const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		if (const std::optional<double> cpu = qarn::test::stat_cpu_seconds(text))
			out[std::atoi(entry->d_name)] = *cpu;
	}
	::closedir(tasks);
	return out;
}

inline double status_kib(const char *key)
{
	std::ifstream in("/proc/self/status");
	for (std::string line; std::getline(in, line);)
		if (line.starts_with(key))
			return std::atof(line.c_str() + std::strlen(key));
	return 0;
}

inline double resident_kib()
{
	return status_kib("VmRSS:");
}

inline double peak_resident_kib()
{
	return status_kib("VmHWM:");
}

// What a span of time cost and carried.
struct play_span {
	double wall_seconds = 0;
	double cpu_seconds = 0;
	// The CPU-seconds of the thread that used the most.
	double busiest_thread_cpu = 0;
	// Music the host took, and its write calls.
	double music_seconds = 0;
	double writes = 0;
	// Requests the back end received meanwhile.
	double requests = 0;
};

class realtime_player {
public:
	// The host's sound-card buffer, as the host tests run it.
	static constexpr int32_t BUFFER_MS = 250;

	realtime_player() : peer_(scenario())
	{
		host_audio_init(&audio_);
		audio_.realtime = 1;
		audio_.buffer_ms = BUFFER_MS;
	}

	~realtime_player()
	{
		if (context_ != nullptr)
			VANTREL_API_43YL0Z.free(context_);
	}

	realtime_player(const realtime_player &) = delete;
	realtime_player &operator=(const realtime_player &) = delete;

	// Makes the player and waits until the host hears it; false when it
	// did not within two minutes.
	bool start()
	{
		::setenv("VANTREL_DEVELOPMENT_BACKEND", development_file().c_str(), 1);
		const std::string cache = (peer_.dir() / "cache").string();
		vantrel_config_v4_t record{};
		record.sdk_version = {4, 0};
		record.audio_api_callbacks = &audio_.callbacks;
		record.diskcache_dir = cache.c_str();
		record.diskcache_max_mb = 100;
		record.output_sample_channels = 2;
		record.output_sample_rate = 44100;
		record.vendor_hardware_id = HARDWARE_ID;
		record.vendor_product_name = "Shop box";
		record.vendor_secret = SECRET;
		record.app_version = "12.3";
		record.disable_exception_handler = 1;
		if (VANTREL_API_43YL0Z.create(record, &context_) != VANTREL_CREATE_OK)
			return false;
		return wait_for([this] { return load(audio_.samples) > 0; }, 120);
	}

	// Pauses or resumes, and waits until the controls say so.
	bool set_paused(bool paused)
	{
		const vantrel_controls_api_v3 *controls = VANTREL_API_43YL0Z.get_controls_api();
		if (controls->is_paused(context_) == (paused ? 1 : 0))
			return true;
		(void)(paused ? controls->pause(context_) : controls->play(context_));
		return wait_for([&] { return controls->is_paused(context_) == (paused ? 1 : 0); }, 30);
	}

	// Counting the requests fetches the back end's whole journal, which
	// grows all run: a span measuring memory leaves them uncounted, or it
	// would measure that copy's growth in this process. beside, when given,
	// runs on this thread every BESIDE_EVERY_S seconds of the span.
	play_span play_for(double seconds, bool count_requests = true, const std::function<void()> &beside = {})
	{
		const auto wall0 = std::chrono::steady_clock::now();
		const double cpu0 = process_cpu_seconds();
		const double own0 = this_thread_cpu_seconds();
		const std::map<int, double> threads0 = thread_cpu_seconds();
		const uint64_t samples0 = load(audio_.samples);
		const uint64_t writes0 = load(audio_.writes);
		const size_t requests0 = count_requests ? peer_.requests().size() : 0;
		const auto end = wall0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
						 std::chrono::duration<double>(seconds));
		for (auto next = wall0; beside && next < end; next += std::chrono::seconds(BESIDE_EVERY_S)) {
			std::this_thread::sleep_until(next);
			beside();
		}
		std::this_thread::sleep_until(end);
		play_span span;
		span.cpu_seconds = process_cpu_seconds() - cpu0 - (this_thread_cpu_seconds() - own0);
		const int own_tid = static_cast<int>(::gettid());
		for (const auto &[tid, cpu] : thread_cpu_seconds()) {
			if (tid == own_tid)
				continue;
			const auto before = threads0.find(tid);
			span.busiest_thread_cpu = std::max(span.busiest_thread_cpu,
							   cpu - (before != threads0.end() ? before->second : 0));
		}
		span.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
		const double per_second = 44100.0 * 2;
		span.music_seconds = static_cast<double>(load(audio_.samples) - samples0) / per_second;
		span.writes = static_cast<double>(load(audio_.writes) - writes0);
		if (count_requests)
			span.requests = static_cast<double>(peer_.requests().size() - requests0);
		return span;
	}

	// The crossfade the player was set to play with, in seconds (0: none).
	static int32_t crossfade_seconds() { return crossfade_off() ? 0 : CROSSFADE_S; }

	// The tones the back end serves.
	std::filesystem::path audio_dir() const { return peer_.dir() / "audio"; }

private:
	static constexpr const char *HARDWARE_ID = "hw-0001";
	static constexpr const char *SECRET = "vendor-secret-0001";
	static constexpr int32_t CROSSFADE_S = 5;
	static constexpr int BESIDE_EVERY_S = 2;

	static bool crossfade_off()
	{
		const char *crossfade = std::getenv("VANTREL_BENCH_CROSSFADE");
		return crossfade != nullptr && std::string_view(crossfade) == "off";
	}

	static uint64_t load(const uint64_t &value) { return __atomic_load_n(&value, __ATOMIC_RELAXED); }

	template <class Done>
	static bool wait_for(Done done, int seconds)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
		while (!done()) {
			if (std::chrono::steady_clock::now() > end)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		return true;
	}

	// The demo world, with this device in the demo zone.
	static nlohmann::json scenario()
	{
		std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tools/backend/scenario.json");
		nlohmann::json world = nlohmann::json::parse(in);
		world["identity"]["devices"][HARDWARE_ID] = {{"secret", SECRET},
							      {"zone", "demo-zone"},
							      {"location", "demo-location"},
							      {"account", "demo-account"}};
		world["devices"][HARDWARE_ID] = world["devices"]["paired-demo-zone"];
		return world;
	}

	// The file that points the player at the back end, with the crossfade
	// set as a host would set it at its start. VANTREL_BENCH_CROSSFADE set
	// to "off" plays the tones one after the other: what the overlap costs
	// shows beside the run with it.
	std::string development_file() const
	{
		nlohmann::json hosts;
		for (const char *service : {"api", "auth", "content", "log", "radio", "vesk", "build", "ws"})
			hosts[std::string(service) + "_host"] = peer_.url(service);
		hosts["prometheus_host"] = peer_.url("metrics");
		nlohmann::json file{{"hosts", hosts},
				    {"ca_file", (peer_.dir() / "ca.crt").string()},
				    {"connectivity_url", peer_.url("connectivity")}};
		file["settings"] = crossfade_off() ? nlohmann::json{{"crossfade", false}}
						   : nlohmann::json{{"crossfade", true}, {"crossfade_length", CROSSFADE_S}};
		const std::string path = (peer_.dir() / "backend.json").string();
		std::ofstream(path) << file.dump();
		::chmod(path.c_str(), 0600);
		return path;
	}

	qarn::test::backend peer_;
	host_audio audio_{};
	vantrel *context_ = nullptr;
};

} // namespace qarn::bench
