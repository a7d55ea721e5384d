// The cache path of a streamed track: 4 KB blocks of a 10 MB part written
// and read back through the disk cache's entry points, their jobs running on
// the disk worker of a loop thread of their own (as the playback thread's),
// beside plain pwrite and pread of the same blocks. A 320 kbps stream needs
// 40 KB/s; the cache should sustain a hundred times that (4 MB/s) with room
// to spare. The p99 latency of one block job is reported per block.

#include "bench/running_loop.h"
#include "bench/scratch_app.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/socket/select.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

using namespace qarn;

constexpr int32_t BLOCK = 4096;
constexpr int32_t PART_SIZE = 10 * 1000 * 1000;
constexpr int32_t BLOCKS = (PART_SIZE + BLOCK - 1) / BLOCK;

int32_t block_size_at(int32_t block)
{
	return std::min(BLOCK, PART_SIZE - block * BLOCK);
}

// Counts completions and wakes the benchmark thread when a count is reached.
class completions {
public:
	void done()
	{
		const std::lock_guard lock(mutex_);
		++count_;
		changed_.notify_all();
	}
	void wait_for(int64_t count)
	{
		std::unique_lock lock(mutex_);
		changed_.wait(lock, [&] { return count_ >= count; });
	}

private:
	std::mutex mutex_;
	std::condition_variable changed_;
	int64_t count_ = 0;
};

// An application with the disk cache on a scratch directory; resource 0
// served by its own loop thread.
class cache_setup {
public:
	cache_setup() : scratch_("diskcache_bench", bench::cache_modules())
	{
		// Production runs without the per-block DEBUG records.
		global_log_state.enabled_tags[static_cast<size_t>(log_severity::DEBUG)].store(0);
		cache = scratch_.app->find<qarn_diskcache_interface>();
		if (cache->register_resource(0, &worker_.loop))
			std::abort();
		entry.resource_key = {resource_type::AUDIO_DATA, content_provider_id::ZIDU_ZODADODI, bitrate_t::HIGH,
				      "bench"};
		entry.track_id = qarn_track_id("bench:track");
		entry.item_id = "PART0000";
		data.resize(PART_SIZE);
		for (size_t i = 0; i < data.size(); ++i)
			data[i] = static_cast<uint8_t>(i * 131);
	}
	~cache_setup()
	{
		close_resource();
	}

	// Runs fn on the resource's loop, as the engine calls the cache.
	void on_loop(select_job fn)
	{
		if (ret_t posted = worker_.loop.post(std::move(fn), QARN_FFL))
			QARN_LOG_RET(posted, LOG_DISKCACHE, log_severity::ERROR);
	}

	void close_resource()
	{
		completions closed;
		on_loop([this, &closed] { cache->diskcache_close(0, [&closed](const ret_t &) { closed.done(); }); });
		closed.wait_for(1);
	}

	qarn_diskcache_interface *cache = nullptr;
	track_entry entry;
	std::vector<uint8_t> data;

private:
	// Serves the resource, as the playback thread does.
	bench::running_loop worker_;
	// Shut down before the resource's loop stops.
	bench::scratch_app scratch_;
};

void BM_CacheWrite10MB(benchmark::State &state)
{
	cache_setup setup;
	int64_t done = 0;
	completions written;
	for (auto _ : state) {
		setup.on_loop([&setup, &written] {
			for (int32_t block = 0; block < BLOCKS; ++block)
				setup.cache->diskcache_write_cache(setup.entry, BLOCK, PART_SIZE, block * BLOCK,
								   setup.data.data() + block * BLOCK, block_size_at(block),
								   [&written](const ret_t &, int32_t) { written.done(); });
		});
		done += BLOCKS;
		written.wait_for(done);
	}
	state.SetBytesProcessed(state.iterations() * PART_SIZE);
}
BENCHMARK(BM_CacheWrite10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheRead10MB(benchmark::State &state)
{
	cache_setup setup;
	completions written;
	setup.on_loop([&setup, &written] {
		for (int32_t block = 0; block < BLOCKS; ++block)
			setup.cache->diskcache_write_cache(setup.entry, BLOCK, PART_SIZE, block * BLOCK,
							   setup.data.data() + block * BLOCK, block_size_at(block),
							   [&written](const ret_t &, int32_t) { written.done(); });
	});
	written.wait_for(BLOCKS);
	std::vector<uint8_t> back(PART_SIZE);
	int64_t done = 0;
	completions read;
	for (auto _ : state) {
		setup.on_loop([&setup, &back, &read] {
			for (int32_t block = 0; block < BLOCKS; ++block)
				setup.cache->diskcache_read_cache(setup.entry, BLOCK, block * BLOCK, back.data() + block * BLOCK,
								  block_size_at(block),
								  [&read](const ret_t &, int32_t) { read.done(); });
		});
		done += BLOCKS;
		read.wait_for(done);
	}
	if (back != setup.data)
		state.SkipWithError("read back other bytes");
	state.SetBytesProcessed(state.iterations() * PART_SIZE);
}
BENCHMARK(BM_CacheRead10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// One block at a time, from the request on the loop to its completion there.
void BM_CacheBlockJobLatency(benchmark::State &state)
{
	cache_setup setup;
	std::vector<int64_t> latencies;
	latencies.reserve(1 << 16);
	int32_t block = 0;
	for (auto _ : state) {
		completions written;
		const time_point_ns start = steady_now();
		setup.on_loop([&setup, &written, block] {
			setup.cache->diskcache_write_cache(setup.entry, BLOCK, PART_SIZE, block * BLOCK,
							   setup.data.data() + block * BLOCK, block_size_at(block),
							   [&written](const ret_t &, int32_t) { written.done(); });
		});
		written.wait_for(1);
		latencies.push_back(steady_now() - start);
		block = (block + 1) % BLOCKS;
	}
	std::sort(latencies.begin(), latencies.end());
	state.counters["p50_us"] = static_cast<double>(latencies[latencies.size() / 2]) / NS_PER_US;
	state.counters["p99_us"] = static_cast<double>(latencies[latencies.size() * 99 / 100]) / NS_PER_US;
	state.SetBytesProcessed(state.iterations() * BLOCK);
}
BENCHMARK(BM_CacheBlockJobLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The peer: the same blocks with plain pwrite and pread on one descriptor.
void BM_PlainPwritePread10MB(benchmark::State &state)
{
	const std::string path = (std::filesystem::temp_directory_path() / "diskcache_bench_plain").string();
	const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	std::vector<uint8_t> data(PART_SIZE, 7);
	std::vector<uint8_t> back(PART_SIZE);
	for (auto _ : state) {
		for (int32_t block = 0; block < BLOCKS; ++block)
			benchmark::DoNotOptimize(
				::pwrite(fd, data.data() + block * BLOCK, block_size_at(block), block * BLOCK));
		for (int32_t block = 0; block < BLOCKS; ++block)
			benchmark::DoNotOptimize(::pread(fd, back.data() + block * BLOCK, block_size_at(block), block * BLOCK));
	}
	::close(fd);
	::unlink(path.c_str());
	state.SetBytesProcessed(state.iterations() * 2 * PART_SIZE);
}
BENCHMARK(BM_PlainPwritePread10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
