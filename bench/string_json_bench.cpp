// The string and JSON helpers that run while log records are built: copies
// into record buffers, key hashes, byte sizes, bounded JSON texts and getters.

#include "util/json.h"
#include "qarn/log/json_log.h"
#include "util/string.h"

#include <benchmark/benchmark.h>
#include "util/nlohmann_json.h"

#include <string>

using namespace qarn;

namespace {

void BM_qarn_cpy_real(benchmark::State &state)
{
	const std::string source(static_cast<size_t>(state.range(0)), 'x');
	char buffer[256];
	for (auto _ : state) {
		benchmark::DoNotOptimize(qarn_cpy_real(buffer, source, sizeof buffer, QARN_FFL));
		// Makes the compiler treat memory as read here, so the stores into buffer can't be dropped
		// as unused.
		benchmark::ClobberMemory();
	}
}
BENCHMARK(BM_qarn_cpy_real)->Arg(16)->Arg(200);

void BM_fnv1a_32(benchmark::State &state)
{
	const std::string key(static_cast<size_t>(state.range(0)), 'k');
	for (auto _ : state)
		benchmark::DoNotOptimize(fnv1a_32(key.data(), key.size()));
	// Passes times key length, so the report also gives bytes per second and the two key sizes can
	// be compared.
	state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_fnv1a_32)->Arg(36)->Arg(1024);

void BM_format_byte_size(benchmark::State &state)
{
	int64_t bytes = 123456789;
	for (auto _ : state) {
		benchmark::DoNotOptimize(format_byte_size(bytes));
		// A new value each pass, 123456789 and then 123460886, so the result can't be computed
		// once and reused.
		bytes += 4097;
	}
}
BENCHMARK(BM_format_byte_size);

void BM_truncate_for_log(benchmark::State &state)
{
	const std::string text(static_cast<size_t>(state.range(0)), 't');
	for (auto _ : state)
		benchmark::DoNotOptimize(truncate_for_log(text));
}
BENCHMARK(BM_truncate_for_log)->Arg(200)->Arg(64 * 1024);

nlohmann::json make_body(size_t items)
{
	nlohmann::json body = nlohmann::json::object();
	// The assignment yields a reference to the stored array, so the push_back calls below fill
	// body itself. Each row's inner pairs start with a string, which makes nlohmann build an
	// object from them, not an array.
	auto &tracks = body["tracks"] = nlohmann::json::array();
	for (size_t i = 0; i < items; ++i)
		tracks.push_back({{"id", "track-" + std::to_string(i)}, {"duration_ms", 215000 + i},
				  {"title", "Some title \xC3\xA9"}, {"explicit", false}});
	return body;
}

void BM_json_dump_for_log(benchmark::State &state)
{
	const nlohmann::json body = make_body(static_cast<size_t>(state.range(0)));
	for (auto _ : state)
		benchmark::DoNotOptimize(json_dump_for_log(body));
}
BENCHMARK(BM_json_dump_for_log)->Arg(2)->Arg(1000);

void BM_json_getters(benchmark::State &state)
{
	// Here enabled holds the string "true", not a JSON boolean, so json_get_bool is timed on a
	// text value. The reported time is the sum of the four lookups.
	json_ptr obj = json_parse_string(
		R"({"id":"zone-1","volume":42,"enabled":"true","gain":-3.5,"name":"Shop floor"})");
	for (auto _ : state) {
		benchmark::DoNotOptimize(json_get_int(obj.get(), "volume", 0));
		benchmark::DoNotOptimize(json_get_bool(obj.get(), "enabled", false));
		benchmark::DoNotOptimize(json_get_double(obj.get(), "gain", 0.0));
		benchmark::DoNotOptimize(json_get_cstr(obj.get(), "name"));
	}
}
BENCHMARK(BM_json_getters);

void BM_json_get_string(benchmark::State &state)
{
	// The name has 35 characters, more than the usual std::string keeps inline, so a std::string
	// made from it needs a heap allocation.
	json_ptr obj = json_parse_string(R"({"name":"A name longer than the small buffer"})");
	for (auto _ : state)
		benchmark::DoNotOptimize(json_get_string(obj.get(), "name"));
}
BENCHMARK(BM_json_get_string);

} // namespace
