// Download throughput and CPU time per megabyte of the HTTP client handle
// against openssl s_server on loopback, plain and gzip-encoded, each beside
// curl fetching the same body from the same server in the same run.

#include "bench/running_loop.h"
#include "qarn/log/log.h"
#include "qarn/request/request_tinyhttp.h"
#include "qarn/socket/select.h"
#include "qarn/socket/ssl_context.h"
#include "tests/support/socket_peers.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

using namespace qarn;

namespace {

// Below the 16 MiB a buffered reply may hold.
constexpr size_t body_bytes = 8 * 1024 * 1024;

// Text much like the back end's JSON replies, so gzip has realistic work.
std::string make_body()
{
	// The ids look scattered but are the same on each run: i = 1 gives 7919, and i = 127 gives
	// 1005713 % 1000003 = 5710.
	std::string body;
	body.reserve(body_bytes + 128);
	for (size_t i = 0; body.size() < body_bytes; ++i)
		body += "{\"id\": " + std::to_string(i * 7919 % 1000003) + ", \"title\": \"track-" + std::to_string(i) +
			"\", \"duration_ms\": " + std::to_string(120000 + i % 90000) + "},\n";
	// The loop overshoots by part of a record, which the extra 128 reserved bytes absorb. Cutting
	// back to the exact size may split the last record, which does no harm as the downloads are
	// checked by length alone.
	body.resize(body_bytes);
	return body;
}

// Compresses in a single call. Adding 16 to the window bits makes zlib write a gzip header and
// trailer instead of its own.
std::string gzip(const std::string &in)
{
	z_stream z{};
	if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
		throw std::runtime_error("deflateInit2");
	// deflateBound needs the initialised stream, and a buffer of that size lets one Z_FINISH call
	// complete.
	std::string out(deflateBound(&z, in.size()), '\0');
	z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
	z.avail_in = static_cast<uInt>(in.size());
	z.next_out = reinterpret_cast<Bytef *>(out.data());
	z.avail_out = static_cast<uInt>(out.size());
	const int r = deflate(&z, Z_FINISH);
	// The result is kept and the stream freed before the check, so a failed deflate does not leak
	// zlib's state when it throws.
	out.resize(z.total_out);
	deflateEnd(&z);
	if (r != Z_STREAM_END)
		throw std::runtime_error("deflate");
	return out;
}

// Adds user and system time. With RUSAGE_CHILDREN the kernel counts children that have ended and
// been waited for, so a process still running is not in the figure.
double cpu_seconds(int who)
{
	rusage usage{};
	getrusage(who, &usage);
	return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
	       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// s_server -HTTP sends each file as a complete response, headers included.
struct bench_env {
	// The directory is declared before the PKI, which needs its path. Both replies are written
	// before the server starts, and the test CA is trusted before the first download, whose TLS
	// handshake depends on it.
	bench_env() : pki(dir.path())
	{
		const std::string body = make_body();
		const std::string packed = gzip(body);
		wire_gzip_bytes = packed.size();
		test::write_text(dir / "plain.http", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
							       std::to_string(body.size()) + "\r\n\r\n" + body);
		// Content-Length is the packed size, because HTTP counts the bytes as encoded, not as they
		// are after unpacking.
		test::write_text(dir / "gzip.http",
				 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
				 "Content-Length: " +
					 std::to_string(packed.size()) + "\r\n\r\n" + packed);
		set_extra_trusted_pem(pki.ca_pem());
		server.emplace(pki, "good.crt", std::vector<std::string>{"-HTTP"});
		loop.init();
	}
	~bench_env()
	{
		// Gives what is left on the loop up to 100 steps to finish before it is disposed of.
		for (int i = 0; i < 100 && !loop.is_empty(); ++i)
			bench::run_step(loop);
		loop.dispose();
	}

	std::string url(const char *file) const
	{
		return "https://localhost:" + std::to_string(server->port()) + "/" + file;
	}

	// One download to its end; empty when the whole body arrived, else why not.
	std::string download(const char *file)
	{
		// Starts the request and steps the loop on this thread until the completion callback has
		// stored a result. The callback writes to a local variable, so the function must not
		// return before then.
		auto request = std::make_shared<qarn_request>(url(file));
		// Set for both files; the server sends the plain one unencoded regardless, as it returns
		// the file as it stands.
		request->req.flags |= REQUEST_FLAG_GZIP;
		request->req.timeout = 60 * NS_PER_SEC;
		std::optional<ret_t> result;
		request->req.completion_callback = [&](const request_ptr &, ret_t r) {
			result = std::move(r);
			return ret_t{};
		};
		request_handle_ptr handle = make_tinyhttp_request_creator(loop, {})(request);
		handle->perform();
		while (!result)
			bench::run_step(loop);
		if (*result)
			return ret_to_string(*result);
		// For the gzip file this is the size after decoding, so a body left packed is reported as
		// short.
		if (request->resp.response_buf.size() != body_bytes)
			return "short body: " + std::to_string(request->resp.response_buf.size());
		return {};
	}

	// Runs in the scratch directory because ca.crt is a relative path. The -f option turns an HTTP
	// error into a failed command, and the output's size is read only after success, when the file
	// exists.
	bool curl(const char *file, bool compressed) const
	{
		const std::string out = (dir / "curl.out").string();
		const std::string command = std::string("curl -sf --cacert ca.crt ") + (compressed ? "--compressed " : "") +
					    "-o " + out + " " + url(file);
		return test::run_shell(dir.path(), command) && std::filesystem::file_size(out) == body_bytes;
	}

	test::scratch_dir dir;
	test::test_pki pki;
	std::optional<test::tls_server> server;
	qarn_select loop;
	size_t wire_gzip_bytes = 0;
};

// Benchmark functions get no pointer to the environment, so main sets this before running them.
bench_env *env = nullptr;

// Both cases are measured per megabyte of decoded body, which keeps plain and gzip comparable. Ten
// iterations are 80 MB, so 0.4 s of CPU gives 5 ms per MB.
void report(benchmark::State &state, double cpu)
{
	const double megabytes = static_cast<double>(state.iterations() * body_bytes) / (1024.0 * 1024.0);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_bytes));
	state.counters["cpu_ms_per_MB"] = cpu * 1000.0 / megabytes;
}

void BM_download_vantrel(benchmark::State &state, const char *file)
{
	// This covers the whole process, so the client's work counts on whichever thread it runs.
	const double cpu_before = cpu_seconds(RUSAGE_SELF);
	for (auto _ : state) {
		if (const std::string error = env->download(file); !error.empty()) {
			state.SkipWithError(error.c_str());
			return;
		}
	}
	report(state, cpu_seconds(RUSAGE_SELF) - cpu_before);
}

// curl in a fresh process per download, as a shell user runs it; its CPU
// time includes starting the process.
void BM_download_curl(benchmark::State &state, const char *file, bool compressed)
{
	const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
	for (auto _ : state) {
		if (!env->curl(file, compressed)) {
			state.SkipWithError("curl failed");
			return;
		}
	}
	report(state, cpu_seconds(RUSAGE_CHILDREN) - cpu_before);
}

// Wall-clock time is used because much of a download is waiting, and curl's work is not in this
// process's CPU time. The second argument is just the case's name, so gzip here is not the
// function above.
BENCHMARK_CAPTURE(BM_download_vantrel, plain, "plain.http")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_download_curl, plain, "plain.http", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_download_vantrel, gzip, "gzip.http")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_download_curl, gzip, "gzip.http", true)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	// As on a device: no DEBUG or INFO records.
	global_log_state.enabled_tags[static_cast<size_t>(log_severity::DEBUG)].store(0);
	global_log_state.enabled_tags[static_cast<size_t>(log_severity::INFO)].store(0);
	// Lives until main returns, so the pointer stays good for the whole run. It must be built
	// before the context line, which reports the packed size that the throughput figures leave
	// out.
	bench_env environment;
	env = &environment;
	benchmark::AddCustomContext("gzip_wire_bytes", std::to_string(environment.wire_gzip_bytes));
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
