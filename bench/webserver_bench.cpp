// Latency of "/progress.json" as a page polls it, with two clients asking at
// once: each request crosses from a server thread to the application loop
// and back. Reported as p50 and p99 in microseconds: first with the
// player's framework alone, then with the render host's whole player
// playing, where the view takes the timeline's lock the playback thread
// needs each tick; the playback thread's failed tries to take it meanwhile
// are counted and should stay at 0. Last, what a flood of connections from
// one address costs the server, alone and while slow headers keep the
// server beyond its share of unread headers.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/playback/playback.h"
#include "qarn/session/session_modules.h"
#include "qarn/webserver/webserver.h"
#include "qarn/webserver_handlers/handlers.h"
#include "tools/render/render_player.h"
#include "tests/support/socket_peers.h"
#include "tools/render/track_file.h"
#include "util/unique_fd.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qarn::bench {
namespace {

// One GET over a fresh connection; false when it failed. The whole reply
// goes to reply when given.
bool get_once(int port, const std::string &path, std::string *whole = nullptr)
{
	const unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
		return false;
	const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
	if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
		return false;
	std::string reply;
	char buffer[4096];
	for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof(buffer), 0)) > 0;)
		reply.append(buffer, static_cast<size_t>(n));
	const bool ok = reply.rfind("HTTP/1.1 200", 0) == 0;
	if (whole != nullptr)
		*whole = std::move(reply);
	return ok;
}

// The player's framework with the web interface, run by a thread of its own.
class web_app {
public:
	web_app()
	{
		std::promise<void> ready;
		thread_ = std::thread([this, &ready] {
			std::string pattern = (std::filesystem::temp_directory_path() / "bench_web_XXXXXX").string();
			if (::mkdtemp(pattern.data()) == nullptr)
				std::abort();
			dir_ = pattern;
			qarn_application_setup setup;
			register_session_modules(setup.modules);
			register_framework_modules(setup.modules);
			register_health_modules(setup.modules);
			qarn_register(setup.modules, webserver_module_descriptor);
			qarn_register(setup.modules, webserver_handlers_module_descriptor);
			auto app = new_application(setup);
			app->get_config().set_string(config_level::ARGUMENT, dir_, "diskcache_dir", nullptr);
			app->get_config().set_bool(config_level::ARGUMENT, true, "webserver", nullptr);
			app->get_config().set_int(config_level::ARGUMENT, 0, "webserver_port", nullptr);
			if (app->start())
				std::abort();
			port = app->find<qarn_webserver>()->port();
			ready.set_value();
			while (!stop_.load())
				(void)app->loop_iteration(qarn_now(), 10 * NS_PER_MS);
			app->get_session()->request_quit("bench", QARN_FFL);
			for (int i = 0; i < 1000 && app->loop_iteration(qarn_now(), 10 * NS_PER_MS); ++i) {
			}
			app->shutdown_modules();
			app.reset();
			std::filesystem::remove_all(dir_);
		});
		ready.get_future().wait();
	}
	~web_app()
	{
		stop_ = true;
		thread_.join();
	}

	// The kernel's choice, set before the constructor returns.
	int port = 0;

private:
	std::string dir_;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

// Latencies of the requests and how many failed.
struct poll_result {
	std::vector<double> micros;
	int failures = 0;
};

// Two clients, each polling up to per_client times while keep_on() holds.
void poll_two_clients(int port, int per_client, const std::function<bool()> &keep_on, poll_result &out)
{
	std::mutex mutex;
	const auto client = [&] {
		for (int i = 0; i < per_client && keep_on(); ++i) {
			const auto start = std::chrono::steady_clock::now();
			const bool ok = get_once(port, "/progress.json");
			const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
			const std::lock_guard lock(mutex);
			out.micros.push_back(us);
			out.failures += ok ? 0 : 1;
		}
	};
	std::thread a(client);
	std::thread b(client);
	a.join();
	b.join();
}

void report(benchmark::State &state, poll_result &result)
{
	std::vector<double> &micros = result.micros;
	std::sort(micros.begin(), micros.end());
	const auto at = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<size_t>(q * (micros.size() - 1))]; };
	state.counters["p50_us"] = at(0.50);
	state.counters["p99_us"] = at(0.99);
	state.counters["requests"] = static_cast<double>(micros.size());
	state.counters["failures"] = result.failures;
}

void BM_progress_two_clients(benchmark::State &state)
{
	web_app web;
	poll_result result;
	for (auto _ : state)
		poll_two_clients(web.port, 200, [] { return true; }, result);
	report(state, result);
}
BENCHMARK(BM_progress_two_clients)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU-s of this process so far.
double process_cpu_seconds()
{
	timespec t{};
	::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double thread_cpu_seconds()
{
	timespec t{};
	::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One round of the flood below: each client's requests over fresh
// connections, answered 404; the CPU the clients' threads spent is told so
// that the server's can be told from it.
struct flood_round {
	double seconds = 0;
	double clients_cpu = 0;
	int64_t answered = 0;
};

flood_round run_flood_round(int port)
{
	constexpr int CLIENTS = 4;
	constexpr int PER_CLIENT = 1000;
	std::atomic<int64_t> answered{0};
	std::mutex mutex;
	flood_round round;
	const auto start = std::chrono::steady_clock::now();
	std::vector<std::thread> clients;
	for (int c = 0; c < CLIENTS; ++c)
		clients.emplace_back([&] {
			std::string reply;
			for (int i = 0; i < PER_CLIENT; ++i) {
				(void)get_once(port, "/nothing", &reply);
				answered += reply.rfind("HTTP/1.1 404", 0) == 0 ? 1 : 0;
			}
			const std::lock_guard lock(mutex);
			round.clients_cpu += thread_cpu_seconds();
		});
	for (std::thread &t : clients)
		t.join();
	round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	round.answered = answered.load();
	return round;
}

void set_flood_counters(benchmark::State &state, double seconds, double server_cpu, int64_t connections)
{
	state.counters["connections_per_s"] = static_cast<double>(connections) / seconds;
	state.counters["server_cpu_ms_per_1000"] = server_cpu * 1e6 / static_cast<double>(std::max<int64_t>(connections, 1));
	state.counters["answered"] = static_cast<double>(connections);
}

// The descriptors a playing player holds beside its sockets.
std::vector<unique_fd> other_descriptors(int64_t count)
{
	std::vector<unique_fd> others;
	for (int64_t i = 0; i < count; ++i)
		others.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
	return others;
}

// A flood of short connections from one address, as a script on the shop's
// network could send: each a whole request for a page the server does not
// serve, answered 404 at once. Reported as connections per second and the
// CPU the server spent per thousand of them (the process's CPU less the
// clients'), beside the argument's number of other open descriptors, as a
// playing player holds (cache files, sockets, logs).
void BM_connection_flood_one_address(benchmark::State &state)
{
	web_app web;
	const std::vector<unique_fd> others = other_descriptors(state.range(0));
	double seconds = 0;
	double server_cpu = 0;
	int64_t connections = 0;
	for (auto _ : state) {
		const double cpu_before = process_cpu_seconds();
		const flood_round round = run_flood_round(web.port);
		seconds += round.seconds;
		server_cpu += process_cpu_seconds() - cpu_before - round.clients_cpu;
		connections += round.answered;
	}
	set_flood_counters(state, seconds, server_cpu, connections);
}
BENCHMARK(BM_connection_flood_one_address)->Arg(0)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A connection to port from a loopback address of its own; invalid when it
// cannot be made.
unique_fd connect_from(const std::string &address, int port)
{
	unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	sockaddr_in local{};
	local.sin_family = AF_INET;
	::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
	sockaddr_in server{};
	server.sin_family = AF_INET;
	server.sin_port = htons(static_cast<uint16_t>(port));
	server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
	    ::connect(fd.get(), reinterpret_cast<sockaddr *>(&server), sizeof(server)) != 0)
		return unique_fd();
	return fd;
}

// Request headers that never end from two addresses, each connection opened
// again as soon as the server ends it, on a thread of their own while the
// object lives.
class slow_headers {
public:
	slow_headers(int port, size_t per_address) : open_(2 * per_address)
	{
		thread_ = std::thread([this, port] { run(port); });
	}
	~slow_headers() { stop(); }
	slow_headers(const slow_headers &) = delete;
	slow_headers &operator=(const slow_headers &) = delete;

	// Closes them all; the thread's own CPU-s.
	double stop()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
		open_.clear();
		return cpu_seconds_;
	}
	int64_t ended() const { return ended_.load(); }

private:
	void run(int port)
	{
		const std::string header = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n";
		while (!stop_.load()) {
			std::vector<pollfd> ends;
			for (size_t i = 0; i < open_.size(); ++i) {
				if (!open_[i].is_valid()) {
					open_[i] = connect_from(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3", port);
					(void)::send(open_[i].get(), header.data(), header.size(), MSG_NOSIGNAL);
				}
				ends.push_back({open_[i].get(), POLLIN, 0});
			}
			if (::poll(ends.data(), ends.size(), 20) <= 0)
				continue;
			for (size_t i = 0; i < open_.size(); ++i)
				if (ends[i].revents != 0) {
					open_[i].close();
					++ended_;
				}
		}
		cpu_seconds_ = thread_cpu_seconds();
	}

	std::vector<unique_fd> open_;
	std::atomic<bool> stop_{false};
	std::atomic<int64_t> ended_{0};
	double cpu_seconds_ = 0;
	std::thread thread_;
};

// The same flood while slow headers of two other addresses keep the unread
// headers beyond the share of all, so that every connection the server
// takes passes it. Reported as the flood above, beside how many of the
// slow headers the server ended.
void BM_connection_flood_beyond_the_share(benchmark::State &state)
{
	web_app web;
	const std::vector<unique_fd> others = other_descriptors(state.range(0));
	double seconds = 0;
	double server_cpu = 0;
	int64_t connections = 0;
	int64_t slow_ended = 0;
	for (auto _ : state) {
		const double cpu_before = process_cpu_seconds();
		// Six of each address: twelve, one beyond the share of all.
		slow_headers slow(web.port, 6);
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		const flood_round round = run_flood_round(web.port);
		seconds += round.seconds;
		slow_ended += slow.ended();
		const double slow_cpu = slow.stop();
		server_cpu += process_cpu_seconds() - cpu_before - round.clients_cpu - slow_cpu;
		connections += round.answered;
	}
	set_flood_counters(state, seconds, server_cpu, connections);
	state.counters["slow_ended"] = static_cast<double>(slow_ended);
}
BENCHMARK(BM_connection_flood_beyond_the_share)->Arg(0)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Long tones for the render host, removed with the object; empty when sox
// failed.
class tone_files {
public:
	static constexpr int COUNT = 3;
	static constexpr int SECONDS = 120;

	tone_files()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "bench_web_play_XXXXXX").string();
		if (::mkdtemp(pattern.data()) == nullptr)
			std::abort();
		dir_ = pattern;
		for (int i = 0; i < COUNT; ++i) {
			const std::string path = (dir_ / ("tone" + std::to_string(i) + ".ogg")).string();
			const std::string command = "sox -n -r 44100 -c 2 " + path + " synth " + std::to_string(SECONDS) +
						    " sine " + std::to_string(440 + 110 * i) + " vol 0.5 2>/dev/null";
			render::track_file t;
			if (std::system(command.c_str()) != 0 || render::read_track_file(path, t)) {
				tracks.clear();
				return;
			}
			tracks.push_back(std::move(t));
		}
	}
	~tone_files()
	{
		std::error_code ec;
		std::filesystem::remove_all(dir_, ec);
	}
	tone_files(const tone_files &) = delete;
	tone_files &operator=(const tone_files &) = delete;

	std::filesystem::path dir() const { return dir_; }
	std::vector<render::track_file> tracks;

private:
	std::filesystem::path dir_;
};

// The render host's player with its web interface on, playing the tones
// on a thread of its own until they have all played.
class playing_player {
public:
	playing_player(const tone_files &tones, int port)
	{
		render::render_options options;
		options.output = (tones.dir() / "out.wav").string();
		options.settings = {{"webserver", "true"}, {"webserver_port", std::to_string(port)}};
		thread_ = std::thread([this, options = std::move(options), &tones] {
			std::vector<render::played_entry> played;
			// A render that fails ends early, and the clients stop with it.
			(void)render::render(options, tones.tracks, played);
			done_ = true;
		});
	}
	~playing_player() { thread_.join(); }
	playing_player(const playing_player &) = delete;
	playing_player &operator=(const playing_player &) = delete;

	bool done() const { return done_.load(); }

private:
	std::atomic<bool> done_{false};
	std::thread thread_;
};

void BM_progress_two_clients_playing(benchmark::State &state)
{
	const tone_files tones;
	if (tones.tracks.empty()) {
		state.SkipWithError("sox could not make the tones (scripts/packages.d)");
		return;
	}
	poll_result result;
	int64_t failed_lock_tries = 0;
	int late = 0;
	for (auto _ : state) {
		// The render host's player is out of reach and cannot say which port
		// it took: it is given one no connection takes for its own end.
		const int port = test::unclaimed_port(0);
		const playing_player player(tones, port);
		// The interface comes up before the tones are in the cache; a playing
		// entry shows in the view once they play.
		std::string reply;
		while (!player.done() && !(get_once(port, "/progress.json", &reply) &&
					   reply.find("\"track_id\"") != std::string::npos))
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		const int64_t before = qarn_playback::lock_fail_total();
		poll_two_clients(port, 500, [&] { return !player.done(); }, result);
		failed_lock_tries += qarn_playback::lock_fail_total() - before;
		// Requests cut short because the tones ran out leave fewer samples.
		late += player.done() ? 1 : 0;
	}
	report(state, result);
	state.counters["failed_lock_tries"] = static_cast<double>(failed_lock_tries);
	state.counters["ended_early"] = late;
}
BENCHMARK(BM_progress_two_clients_playing)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace qarn::bench
