// Cost of the metrics the playback thread updates (a fixed counter series and
// a histogram observation, which allocate nothing) and of the whole text
// exposition with every family of the catalogue holding series.

#include "qarn/util/metrics.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Constant-initialised, so allocations made during static initialisation, before main, are counted
// correctly too.
std::atomic<size_t> allocations{0};

// Built on the first call and never deleted, so references taken from it stay valid until the
// program exits. The benchmarks share this one object: what one adds to a counter shows up in the
// text another serializes.
qarn::qarn_metrics &filled_metrics()
{
	static qarn::qarn_metrics *metrics = [] {
		auto *m = new qarn::qarn_metrics([] { return qarn::metric_build_facts{"omdal", "1.0", ""}; });
		qarn::qarn_metric_families &f = m->families();
		// Each host gets its own series in four families, 32 series for the 8 hosts.
		for (int host = 0; host < 8; ++host) {
			const std::string name = "host" + std::to_string(host) + ".example.invalid";
			f.network_transmit_bytes_total.Add({{"host", name}}).Increment(100);
			f.network_receive_bytes_total.Add({{"host", name}}).Increment(1000);
			f.http_request_duration_seconds
				.Add({{"host", name}, {"path_pattern", "/v1/x"}, {"method", "GET"}, {"status", "200"},
				      {"error", "T_OK"}},
				     qarn::request_duration_buckets())
				.Observe(0.2);
			f.http_request_ttfb_seconds
				.Add({{"host", name}, {"path_pattern", "/v1/x"}, {"method", "GET"}, {"status", "200"}},
				     qarn::request_duration_buckets())
				.Observe(0.1);
		}
		f.graphql_documents_duration_seconds
			.Add({{"host", "api"}, {"operation_name", "Q"}, {"error", "T_OK"}}, qarn::request_duration_buckets())
			.Observe(0.3);
		f.graphql_document_errors_total.Add({{"code", "X"}}).Increment();
		for (const char *reason : {"Natural", "SkippedByUser", "SkippedByChannel"})
			f.playback_item_ended.Add({{"source", "corvo"}, {"reason", reason}}).Increment();
		f.playback_item_error.Add({{"source", "corvo"}, {"reason", "Error"}}).Increment();
		auto &tasks = m->add_histogram_family("corvo_task_time_histogram", "execution times for corvo tasks");
		auto &failures = m->add_counter_family("corvo_task_failures_total", "number of times a task fails");
		for (int task = 0; task < 60; ++task) {
			const std::string name = "module::task" + std::to_string(task);
			tasks.Add({{"task", name}}, prometheus::Histogram::BucketBoundaries{1, 5, 10}).Observe(0.5);
			// Adding the labels without an increment still creates the series, so it is written
			// out with the value 0.
			failures.Add({{"task", name}});
		}
		return m;
	}();
	return *metrics;
}

void BM_CounterIncrement(benchmark::State &state)
{
	prometheus::Counter &counter = filled_metrics().families().playback_item_started;
	// Read after filled_metrics() has returned, so the allocations of the first fill stay out of
	// the difference.
	const size_t before = allocations.load();
	for (auto _ : state)
		counter.Increment();
	state.counters["allocations"] = static_cast<double>(allocations.load() - before);
}
BENCHMARK(BM_CounterIncrement);

void BM_HistogramObserve(benchmark::State &state)
{
	// These labels repeat those of host 0 in filled_metrics(), so Add returns the existing
	// histogram. Changing them on one side only would add a series here.
	prometheus::Histogram &histogram = filled_metrics().families().http_request_duration_seconds.Add(
		{{"host", "host0.example.invalid"}, {"path_pattern", "/v1/x"}, {"method", "GET"}, {"status", "200"},
		 {"error", "T_OK"}},
		qarn::request_duration_buckets());
	const size_t before = allocations.load();
	double value = 0;
	for (auto _ : state) {
		histogram.Observe(value);
		// Sweeps the buckets instead of hitting the same one: 0, 0.37, 0.74 and so on up to 30.34,
		// the first value not below 30, then 0 again, a cycle of 83 observations.
		value = value < 30 ? value + 0.37 : 0;
	}
	state.counters["allocations"] = static_cast<double>(allocations.load() - before);
}
BENCHMARK(BM_HistogramObserve);

void BM_SerializeEveryFamily(benchmark::State &state)
{
	qarn::qarn_metrics &metrics = filled_metrics();
	size_t bytes = 0;
	for (auto _ : state) {
		const std::string text = metrics.serialize();
		bytes = text.size();
		benchmark::DoNotOptimize(text.data());
	}
	state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerializeEveryFamily)->Unit(benchmark::kMicrosecond);

} // namespace

// Counts every allocation of the program, so the update benchmarks can show
// they make none.
void *operator new(size_t size)
{
	// Relaxed order is enough, as no other data is published through the counter.
	allocations.fetch_add(1, std::memory_order_relaxed);
	// malloc(0) may return null without having failed, while operator new must return a distinct
	// pointer, so a size of 0 asks for 1 byte.
	if (void *p = std::malloc(size != 0 ? size : 1))
		return p;
	throw std::bad_alloc();
}

// Has to be replaced along with operator new, since the memory comes from malloc and must go back
// through free.
void operator delete(void *p) noexcept
{
	std::free(p);
}

void operator delete(void *p, size_t) noexcept
{
	std::free(p);
}
