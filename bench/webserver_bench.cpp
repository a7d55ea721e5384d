// Latency of "/progress.json" as a page polls it, with two clients asking at
// once: each request crosses from a server thread to the application loop
// and back. Reported as p50 and p99 in microseconds.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/session/session_modules.h"
#include "qarn/webserver/webserver.h"
#include "qarn/webserver_handlers/handlers.h"
#include "util/unique_fd.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qarn::bench {
namespace {

int free_port()
{
	const unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
	    ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
		std::abort();
	return ntohs(a.sin_port);
}

// One GET over a fresh connection; false when it failed.
bool get_once(int port, const std::string &path)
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
	return reply.rfind("HTTP/1.1 200", 0) == 0;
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
			app->get_config().set_int(config_level::ARGUMENT, port, "webserver_port", nullptr);
			if (app->start())
				std::abort();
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

	const int port = free_port();

private:
	std::string dir_;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

void BM_progress_two_clients(benchmark::State &state)
{
	web_app web;
	constexpr int PER_CLIENT = 200;
	std::vector<double> micros;
	std::mutex mutex;
	int failures = 0;
	for (auto _ : state) {
		const auto client = [&] {
			for (int i = 0; i < PER_CLIENT; ++i) {
				const auto start = std::chrono::steady_clock::now();
				const bool ok = get_once(web.port, "/progress.json");
				const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
				const std::lock_guard lock(mutex);
				micros.push_back(us);
				failures += ok ? 0 : 1;
			}
		};
		std::thread a(client);
		std::thread b(client);
		a.join();
		b.join();
	}
	std::sort(micros.begin(), micros.end());
	const auto at = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<size_t>(q * (micros.size() - 1))]; };
	state.counters["p50_us"] = at(0.50);
	state.counters["p99_us"] = at(0.99);
	state.counters["failures"] = failures;
}
BENCHMARK(BM_progress_two_clients)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace qarn::bench
