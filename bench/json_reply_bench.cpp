// What one JSON reply costs the heap, read as the request layer reads it
// and handed to a module as nlohmann's value: a zone reply gone wide (a
// million keys), a 15 MB string, a real catalogue page and the widest
// replies (of numbers, of small objects, of keys) the bounds of
// qarn_request_handle_base let through; each once as it was read before the
// bounds ("unbounded") and once as it is now.
// peak_heap_mib is the heap in use at the read's fullest (the body, json-c's
// values, the text between the libraries, nlohmann's values), from
// mallinfo2; refused is 1 for a reply the bounds refuse.
//
//   ./bench_json_reply --benchmark_counters_tabular=true

#include "qarn/request/request_handle_base.h"
#include "util/json.h"

#include <benchmark/benchmark.h>
#include "util/nlohmann_json.h"

#include <malloc.h>

#include <string>

namespace {

using qarn::qarn_request_handle_base;

std::string zone_keys(size_t count)
{
	std::string body = "{";
	for (size_t i = 0; i < count; ++i)
		body += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
	return body + "}";
}

std::string zeros(size_t count)
{
	std::string body = "[0";
	for (size_t i = 1; i < count; ++i)
		body += ",0";
	return body + "]";
}

// As many small objects in an array as count members hold (each is two
// braces and a comma): the shape of a page's edges, whose read once cost
// the square of its length.
std::string small_objects(size_t count)
{
	std::string body = "[";
	for (size_t i = 0; i < count / 3; ++i)
		body += (i ? "," : "") + std::string(R"({"node":{"id":"x"}})");
	return body + "]";
}

std::string one_string(size_t bytes)
{
	return R"({"s":")" + std::string(bytes - 8, 'x') + R"("})";
}

// A page of the collection query: 100 tracks with every field it asks for.
std::string catalogue_page()
{
	std::string edges;
	for (int i = 0; i < 100; ++i) {
		const std::string n = std::to_string(i);
		edges += (i ? "," : "") + std::string(R"({"node":{"id":"VHJhY2s6)") + n +
			 R"(","title":"A title of some length )" + n +
			 R"(","album":{"id":"QWxidW06)" + n + R"(","title":"The album's title"},)"
			 R"("display":{"colors":{"primary":{"hex":"#1a2b3c"},"secondary":{"hex":"#4d5e6f"}},)"
			 R"("image":{"size":"https://images.example/covers/0123456789abcdef0123456789abcdef/300x300.jpg"}},)"
			 R"("artists":[{"id":"QXJ0aXN0OjE)" + n + R"(","name":"First Artist"},{"id":"QXJ0aXN0OjI","name":"Second"}],)"
			 R"("durationMs":215000,"explicit":false,"isAvailable":true,"recognizability":0.62,"isrc":"SEXYZ1234567"}})";
	}
	return R"({"data":{"playlist":{"id":"UGxheWxpc3Q6MQ","name":"Morning","presentAs":"playlist","snapshot":"s1",)"
	       R"("presets":{"playbackMode":"shuffle"},"display":{"image":{"sizes":{"teaser":"https://images.example/t.jpg"}}},)"
	       R"("trackStatistics":{"total":1200},"tracks":{"pageInfo":{"hasNextPage":true,"endCursor":"MTAw"},"edges":[)" +
	       edges + "]}}}}";
}

size_t heap_in_use()
{
	const struct mallinfo2 info = mallinfo2();
	return info.uordblks + info.hblkhd;
}

void read_reply(benchmark::State &state, const std::string &body, bool bounded)
{
	size_t peak = 0;
	bool refused = false;
	for (auto _ : state) {
		const size_t before = heap_in_use();
		// Past the byte bound the request layer stops taking the body.
		std::string held = bounded ? body.substr(0, qarn_request_handle_base::MAX_JSON_REPLY_BYTES + 1) : body;
		refused = bounded && qarn_request_handle_base::check_json_reply(held);
		peak = heap_in_use() - before;
		if (!refused) {
			qarn::json_ptr value = qarn::json_parse_string(held);
			peak = std::max(peak, heap_in_use() - before);
			// Now the text goes once it is read; before, it stayed with the
			// request.
			if (bounded)
				std::string().swap(held);
			const nlohmann::json converted = qarn::json_c_to_nlohmann(value.get());
			benchmark::DoNotOptimize(converted);
			peak = std::max(peak, heap_in_use() - before);
		}
	}
	state.counters["body_mb"] = static_cast<double>(body.size()) / 1e6;
	state.counters["peak_heap_mib"] = static_cast<double>(peak) / (1 << 20);
	state.counters["refused"] = refused;
}

void BM_json_reply(benchmark::State &state, const std::string &(*make)(), bool bounded)
{
	read_reply(state, make(), bounded);
}

const std::string &zone_million_keys()
{
	static const std::string body = zone_keys(1000000);
	return body;
}
const std::string &string_15_mb()
{
	static const std::string body = one_string(15000000);
	return body;
}
const std::string &page_of_100_tracks()
{
	static const std::string body = catalogue_page();
	return body;
}
const std::string &widest_array()
{
	static const std::string body = zeros(qarn_request_handle_base::MAX_JSON_REPLY_MEMBERS);
	return body;
}
const std::string &widest_array_of_objects()
{
	static const std::string body = small_objects(qarn_request_handle_base::MAX_JSON_REPLY_MEMBERS - 1);
	return body;
}
const std::string &widest_object()
{
	static const std::string body = zone_keys(qarn_request_handle_base::MAX_JSON_REPLY_MEMBERS);
	return body;
}
const std::string &longest_string()
{
	static const std::string body = one_string(qarn_request_handle_base::MAX_JSON_REPLY_BYTES);
	return body;
}

#define JSON_REPLY_CASE(name)                                                                        \
	BENCHMARK_CAPTURE(BM_json_reply, name##_unbounded, &name, false)->Unit(benchmark::kMillisecond); \
	BENCHMARK_CAPTURE(BM_json_reply, name, &name, true)->Unit(benchmark::kMillisecond)

JSON_REPLY_CASE(zone_million_keys);
JSON_REPLY_CASE(string_15_mb);
JSON_REPLY_CASE(page_of_100_tracks);
JSON_REPLY_CASE(widest_array);
JSON_REPLY_CASE(widest_array_of_objects);
JSON_REPLY_CASE(widest_object);
JSON_REPLY_CASE(longest_string);

} // namespace
