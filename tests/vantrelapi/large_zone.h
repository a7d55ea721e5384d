#pragma once

// A shop's zone of many collections: the loopback back end's generated zone
// (tools/backend/large_zone.py), played by vantrel-host over the built
// library in real time, and watched from outside the player's process: when
// the host first hears music, when the push service holds a subscription
// of every collection on one connection, and what the application loop's
// thread ("corvo") has used. The host takes its commands through a pipe as
// the run goes, so a test or a benchmark ends it when what it waits for has
// happened, or at its own bound.
// Not thread-safe: one thread drives it.

#include "tests/support/backend.h"
#include "tests/support/proc_stat.h"
#include "tests/vantrelapi/host_backend.h"

#include "util/nlohmann_json.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace qarn::test {

struct large_zone_options {
	// The demo scenario the zone is made in (tools/backend/scenario.json).
	std::string scenario_file;
	size_t collections = 1000;
	// 5 pairs with the zone's code; 2 to 4 sign in with factory credentials.
	int table = 5;
	// Start settings beside the back end's hosts.
	nlohmann::json settings = nlohmann::json::object();
};

// What the watch has seen, in seconds since the host was started.
struct large_zone_watch {
	// -1 until it happened.
	double first_audio_s = -1;
	double all_subscribed_s = -1;
	// The most collections subscribed on one connection.
	size_t most_subscribed = 0;
	// The application loop's CPU-seconds and the whole process's.
	double loop_cpu_s = 0;
	double process_cpu_s = 0;
	double elapsed_s = 0;
};

class large_zone_player {
public:
	static constexpr const char *PAIRING_CODE = "246810";
	static constexpr const char *HARDWARE_ID = "hw-0001";
	static constexpr const char *SECRET = "vendor-secret-0001";

	explicit large_zone_player(const large_zone_options &options)
		: options_(options), peer_(scenario(options))
	{
	}

	~large_zone_player()
	{
		if (pid_ > 0) {
			::kill(pid_, SIGKILL);
			::waitpid(pid_, nullptr, 0);
		}
		if (commands_ >= 0)
			::close(commands_);
	}

	large_zone_player(const large_zone_player &) = delete;
	large_zone_player &operator=(const large_zone_player &) = delete;

	// Starts the host, creates the player and, on table 5, pairs it.
	bool start()
	{
		nlohmann::json record = good_record(dir_);
		if (options_.table == 5) {
			record.erase("vendor_hardware_id");
			record.erase("vendor_secret");
		}
		std::ofstream(dir_.file("record.json")) << record.dump();
		const std::string backend_file = write_development_file(peer_, dir_, options_.settings);
		if (!spawn(backend_file))
			return false;
		started_ = std::chrono::steady_clock::now();
		return command("create") && (options_.table != 5 || command(std::string("pair ") + PAIRING_CODE));
	}

	// One line to the host.
	bool command(const std::string &line)
	{
		const std::string text = line + "\n";
		return ::write(commands_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	}

	// Watches every half second until done says so or bound_s seconds have
	// passed since the start; whether done did.
	bool watch_until(const std::function<bool(const large_zone_watch &)> &done, double bound_s)
	{
		for (;;) {
			look();
			if (done(seen_))
				return true;
			if (seen_.elapsed_s >= bound_s || !running())
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(500));
		}
	}

	// Asks the player to exit and the host to free it and quit; the host's
	// exit code, or -1 when it did not end within bound_s seconds (it is
	// killed then).
	int finish(double bound_s)
	{
		for (const char *c : {"exit normal", "wait_exited 60000", "free", "quit"})
			command(c);
		::close(commands_);
		commands_ = -1;
		const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound_s);
		for (;;) {
			int status = 0;
			if (::waitpid(pid_, &status, WNOHANG) == pid_) {
				pid_ = -1;
				return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
			}
			if (std::chrono::steady_clock::now() > end)
				return -1;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
	}

	const large_zone_watch &seen() const { return seen_; }
	// The host's replies and the player's log lines so far.
	std::string output() const { return read_text(dir_.file("output.txt")); }
	backend &peer() { return peer_; }
	size_t collections() const { return options_.collections; }

	// The collection channels the push service holds on its connection.
	size_t subscribed() const
	{
		size_t count = 0;
		const nlohmann::json uris = peer_.push_control("GET", "/subscriptions");
		for (const nlohmann::json &uri : uris.is_array() ? uris : nlohmann::json::array())
			if (uri.is_string() && uri.get<std::string>().starts_with("/collections/zc-") &&
			    uri.get<std::string>().ends_with("/collectionchange"))
				++count;
		return count;
	}

private:
	static std::string read_text(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	}

	static nlohmann::json scenario(const large_zone_options &options)
	{
		std::ifstream in(options.scenario_file);
		nlohmann::json world = nlohmann::json::parse(in);
		world["identity"]["devices"][HARDWARE_ID] = {
			{"secret", SECRET}, {"zone", "demo-zone"}, {"location", "demo-location"}, {"account", "demo-account"}};
		world["devices"][HARDWARE_ID] = world["devices"]["paired-demo-zone"];
		world["generated_zone"] = {{"zone", "demo-zone"}, {"collections", options.collections}};
		return world;
	}

	bool spawn(const std::string &backend_file)
	{
		int fds[2];
		if (::pipe2(fds, O_CLOEXEC) != 0)
			return false;
		const int out = ::open(dir_.file("output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		const std::vector<std::string> argv{VANTREL_HOST_PROGRAM, "--library", VANTREL_LIBRARY_FILE,
						    "--table", std::to_string(options_.table), "--config",
						    dir_.file("record.json"), "--wav", dir_.file("out.wav"),
						    "--realtime", "250"};
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		pid_ = ::fork();
		if (pid_ == 0) {
			::prctl(PR_SET_PDEATHSIG, SIGKILL);
			::setenv("VANTREL_DEVELOPMENT_BACKEND", backend_file.c_str(), 1);
			::dup2(fds[0], 0);
			::dup2(out, 1);
			::dup2(out, 2);
			::execv(args[0], args.data());
			::_exit(127);
		}
		::close(fds[0]);
		::close(out);
		commands_ = fds[1];
		return pid_ > 0 && out >= 0;
	}

	bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

	void look()
	{
		seen_.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
		seen_.process_cpu_s = cpu_of("/proc/" + std::to_string(pid_) + "/stat");
		seen_.loop_cpu_s = loop_cpu();
		if (seen_.first_audio_s < 0 && heard_music())
			seen_.first_audio_s = seen_.elapsed_s;
		if (seen_.all_subscribed_s < 0) {
			const size_t now = subscribed();
			seen_.most_subscribed = std::max(seen_.most_subscribed, now);
			if (now == options_.collections)
				seen_.all_subscribed_s = seen_.elapsed_s;
		}
	}

	// Whether the WAV has grown by a sample that is not silence since the
	// last look.
	bool heard_music()
	{
		constexpr size_t WAV_HEADER = 44;
		const size_t from = std::max(wav_read_, WAV_HEADER);
		std::ifstream in(dir_.file("out.wav"), std::ios::binary);
		in.seekg(static_cast<std::streamoff>(from));
		std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		bytes.resize(bytes.size() & ~size_t{1});
		wav_read_ = from + bytes.size();
		return bytes.find_first_not_of('\0') != std::string::npos;
	}

	// User and system CPU-seconds from a /proc stat file.
	static double cpu_of(const std::string &stat_path) { return stat_cpu_seconds(read_text(stat_path)).value_or(0); }

	double loop_cpu() const
	{
		const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
		DIR *dir = ::opendir(tasks.c_str());
		if (dir == nullptr)
			return seen_.loop_cpu_s;
		double cpu = 0;
		while (const dirent *entry = ::readdir(dir))
			if (entry->d_name[0] != '.' &&
			    read_text(tasks + "/" + entry->d_name + "/comm").starts_with("corvo\n"))
				cpu += cpu_of(tasks + "/" + entry->d_name + "/stat");
		::closedir(dir);
		return std::max(cpu, seen_.loop_cpu_s);
	}

	large_zone_options options_;
	host_dir dir_;
	backend peer_;
	pid_t pid_ = -1;
	int commands_ = -1;
	std::chrono::steady_clock::time_point started_{};
	size_t wav_read_ = 0;
	large_zone_watch seen_;
};

} // namespace qarn::test
