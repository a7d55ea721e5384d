// TLS handshake time and bulk download throughput of the socket stack
// against openssl s_server on loopback, each beside openssl's own client
// doing the same against the same server in the same run.

#include "bench/running_loop.h"
#include "qarn/log/log.h"
#include "qarn/socket/select.h"
#include "qarn/socket/socket_factory.h"
#include "qarn/socket/ssl_context.h"
#include "tests/support/socket_peers.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>

using namespace qarn;

namespace {

constexpr size_t bulk_bytes = 32 * 1024 * 1024;

// One server for the whole run, serving files from the scratch directory.
struct bench_env {
	bench_env() : pki(dir.path())
	{
		std::string block(1 << 20, 'z');
		std::FILE *f = std::fopen((dir / "bulk.bin").c_str(), "wb");
		for (size_t i = 0; i < bulk_bytes / block.size(); ++i)
			std::fwrite(block.data(), 1, block.size(), f);
		std::fclose(f);
		test::write_text(dir / "get.txt", "GET /bulk.bin HTTP/1.0\r\n\r\n");
		set_extra_trusted_pem(pki.ca_pem());
		server.emplace(pki, "good.crt", std::vector<std::string>{"-WWW"});
		loop.init();
	}
	~bench_env()
	{
		for (int i = 0; i < 100 && !loop.is_empty(); ++i)
			bench::run_step(loop);
		loop.dispose();
	}

	// Runs the loop until done() holds.
	void run_until(const std::function<bool()> &done)
	{
		while (!done())
			bench::run_step(loop);
	}

	std::shared_ptr<qarn_socket_interface> connect()
	{
		auto stack = create_socket(loop, true, {});
		std::optional<ret_t> result;
		stack->connect_to("localhost", server->port(), [&](ret_t r) { result = std::move(r); });
		run_until([&] { return result.has_value(); });
		if (*result) {
			stack->close();
			return nullptr;
		}
		return stack;
	}

	// With wait_for_server the client stays until the server closes; without,
	// it leaves when its input ends.
	std::string openssl_client(const std::string &input, bool wait_for_server) const
	{
		return "openssl s_client -connect 127.0.0.1:" + std::to_string(server->port()) +
		       " -servername localhost -verify_return_error -CAfile ca.crt" +
		       (wait_for_server ? " -quiet" : "") + " < " + input;
	}

	test::scratch_dir dir;
	test::test_pki pki;
	std::optional<test::tls_server> server;
	qarn_select loop;
};

bench_env *env = nullptr;

double seconds_of(const std::function<bool()> &work, bool &ok)
{
	const auto start = std::chrono::steady_clock::now();
	ok = work();
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_handshake_vantrel(benchmark::State &state)
{
	for (auto _ : state) {
		auto stack = env->connect();
		if (!stack) {
			state.SkipWithError("handshake failed");
			return;
		}
		stack->close();
	}
}
BENCHMARK(BM_handshake_vantrel)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// openssl's client in a fresh process per handshake, as a shell user runs it;
// includes starting the process.
void BM_handshake_openssl_s_client(benchmark::State &state)
{
	for (auto _ : state) {
		if (!test::run_shell(env->dir.path(), env->openssl_client("/dev/null", false))) {
			state.SkipWithError("s_client failed");
			return;
		}
	}
}
BENCHMARK(BM_handshake_openssl_s_client)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// openssl's handshake loop in one process (s_time -new): handshakes alone.
void BM_handshake_openssl_s_time(benchmark::State &state)
{
	for (auto _ : state) {
		const std::string out_path = (env->dir / "s_time.out").string();
		const std::string command = "openssl s_time -connect 127.0.0.1:" + std::to_string(env->server->port()) +
					    " -new -time 2 -CAfile ca.crt > " + out_path;
		bool ok = false;
		const double seconds = seconds_of([&] { return test::run_shell(env->dir.path(), command); }, ok);
		std::smatch match;
		const std::string out = test::read_text(out_path);
		if (!ok || !std::regex_search(out, match, std::regex("(\\d+) connections in"))) {
			state.SkipWithError("s_time failed");
			return;
		}
		const double handshakes = std::stod(match[1]);
		state.SetIterationTime(seconds / handshakes);
		state.counters["handshakes"] = handshakes;
	}
}
BENCHMARK(BM_handshake_openssl_s_time)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_bulk_vantrel(benchmark::State &state)
{
	std::vector<char> buffer(16384);
	for (auto _ : state) {
		auto stack = env->connect();
		if (!stack) {
			state.SkipWithError("handshake failed");
			return;
		}
		const std::string request = test::read_text(env->dir / "get.txt");
		bool sent = false;
		stack->send(request.data(), request.size(), [&](ret_t, size_t) { sent = true; });
		env->run_until([&] { return sent; });
		size_t received = 0;
		bool ended = false;
		while (!ended) {
			bool done = false;
			stack->recv(buffer.data(), buffer.size(), [&](ret_t r, size_t n) {
				received += n;
				ended = r != nullptr;
				done = true;
			});
			env->run_until([&] { return done; });
		}
		stack->close();
		if (received < bulk_bytes) {
			state.SkipWithError("short download");
			return;
		}
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulk_bytes));
}
BENCHMARK(BM_bulk_vantrel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_bulk_openssl_s_client(benchmark::State &state)
{
	const std::string command = env->openssl_client("get.txt", true) + " > bulk.out";
	for (auto _ : state) {
		if (!test::run_shell(env->dir.path(), command) ||
		    std::filesystem::file_size(env->dir / "bulk.out") < bulk_bytes) {
			state.SkipWithError("s_client download failed");
			return;
		}
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulk_bytes));
}
BENCHMARK(BM_bulk_openssl_s_client)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	// As on a device: no DEBUG or INFO records, so the engine formats no
	// debug text either (its threshold is taken at the first loop start).
	global_log_state.enabled_tags[static_cast<size_t>(log_severity::DEBUG)].store(0);
	global_log_state.enabled_tags[static_cast<size_t>(log_severity::INFO)].store(0);
	bench_env environment;
	env = &environment;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
