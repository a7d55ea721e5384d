// The loop's hand-over costs and timer precision: jobs posted from another
// thread, a blocking call's round trip, and how late a 10 ms interval timer
// fires.

#include "bench/running_loop.h"
#include "qarn/socket/interval_timer.h"
#include "qarn/socket/select.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace qarn;

using bench::running_loop;

void BM_PostThroughput(benchmark::State &state)
{
	running_loop r;
	const int64_t batch = state.range(0);
	std::atomic<int64_t> ran{0};
	int64_t posted = 0;
	for (auto _ : state) {
		for (int64_t i = 0; i < batch; ++i) {
			if (ret_t posted = r.loop.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); }, QARN_FFL)) {
				state.SkipWithError(ret_to_string(posted).c_str());
				return;
			}
		}
		posted += batch;
		// Both counters run on across passes, so the wait is for the total: with a batch of 100,
		// the third pass ends when ran reaches 300. Waiting here puts the running of the jobs into
		// the measured time, not just the posting.
		while (ran.load(std::memory_order_relaxed) < posted)
			std::this_thread::yield();
	}
	state.SetItemsProcessed(posted);
}
BENCHMARK(BM_PostThroughput)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

void BM_PostAndWaitRoundTrip(benchmark::State &state)
{
	running_loop r;
	for (auto _ : state) {
		ret_t result = r.loop.post_and_wait([] { return ret_t{}; }, QARN_FFL);
		benchmark::DoNotOptimize(result);
	}
}
// Real time, because the calling thread is blocked while the loop's thread runs the job, and its
// CPU time would leave that wait out.
BENCHMARK(BM_PostAndWaitRoundTrip)->UseRealTime();

// Each period counts from the end of the previous handler, so the lateness
// of a firing is the time between two handler starts minus the interval.
void BM_IntervalTimerJitter(benchmark::State &state)
{
	constexpr duration_ns interval = 10 * NS_PER_MS;
	constexpr int firings = 50;
	std::vector<duration_ns> lateness;
	for (auto _ : state) {
		running_loop r;
		std::promise<void> finished;
		std::vector<time_point_ns> starts;
		// Reserved up front so that no push_back reallocates inside the handler.
		starts.reserve(firings);
		std::shared_ptr<qarn_interval_timer> timer;
		const ret_t started = r.loop.post_and_wait(
			[&] {
				timer = qarn_interval_timer::create(r.loop, "jitter", QARN_FFL);
				timer->async_wait_interval(interval, [&](const ret_t &) {
					starts.push_back(steady_now());
					if (static_cast<int>(starts.size()) == firings) {
						timer->cancel();
						finished.set_value();
					}
				});
				return ret_t{};
			},
			QARN_FFL);
		if (started) {
			state.SkipWithError(ret_to_string(started).c_str());
			return;
		}
		// The promise is set after the last push_back, so once the wait returns this thread can
		// read starts without a lock.
		finished.get_future().wait();
		// The first firing has no predecessor, so 50 firings give 49 samples; starts 10.2 ms apart
		// count as 200 us late.
		for (size_t i = 1; i < starts.size(); ++i)
			lateness.push_back(starts[i] - starts[i - 1] - interval);
		const ret_t released = r.loop.post_and_wait(
			[&] {
				timer.reset();
				return ret_t{};
			},
			QARN_FFL);
		if (released) {
			state.SkipWithError(ret_to_string(released).c_str());
			return;
		}
	}
	std::sort(lateness.begin(), lateness.end());
	// Indexes the sorted samples, rounding down: four passes of 49 give 196, so 0.5 reads index
	// 97, 0.99 index 193 and 1.0 the last, 195.
	const auto at = [&](double q) {
		return static_cast<double>(lateness[static_cast<size_t>(q * static_cast<double>(lateness.size() - 1))]) /
		       static_cast<double>(NS_PER_US);
	};
	state.counters["late_p50_us"] = at(0.5);
	state.counters["late_p99_us"] = at(0.99);
	state.counters["late_max_us"] = at(1.0);
}
BENCHMARK(BM_IntervalTimerJitter)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
