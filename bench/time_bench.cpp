#include "util/clock.h"
#include "util/time.h"

#include <benchmark/benchmark.h>

using namespace qarn;

// Every log record is stamped with it.
static void BM_qarn_now(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(qarn_now());
}
BENCHMARK(BM_qarn_now);

// The time column of every line of the gzip log files.
static void BM_format_time_utc_ms(benchmark::State &state)
{
	time_point_ns t = 1406985712123456789;
	for (auto _ : state) {
		benchmark::DoNotOptimize(format_time_utc_ms(t));
		t += 7 * NS_PER_MS;
	}
}
BENCHMARK(BM_format_time_utc_ms);
