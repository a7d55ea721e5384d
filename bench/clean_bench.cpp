// A clean run over a cache of 10,000 files (8,000 stored tracks, 1,500 cut
// downloads nobody wants, 500 of another device's key), driven step by step
// as the cleaner's slices drive it. Reported: the longest step, which is one
// turn of the application loop, and the longest wait of a thread that takes
// the timeline lock over and over meanwhile, as the playback thread does:
// the hold time the cleaner imposes on it. The timeline holds 500 entries.

#include "bench/scratch_app.h"
#include "qarn/diskcache_cleaner/clean_job.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/log/log.h"
#include "qarn/session/session_modules.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "tests/qarn/diskcache_cleaner/clean_track_db.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <unistd.h>

namespace {

using namespace qarn;

// Stored tracks and cut downloads are both named with this key, and the database gets it as
// flagged; only the foreign files carry a different one.
const qarn_track_full_resource_key KEY{resource_type::AUDIO_DATA, content_provider_id::KELVANE, bitrate_t::HIGH,
				       "benchkey"};

void BM_CleanRunOverTenThousandFiles(benchmark::State &state)
{
	// DEBUG and INFO records are turned off before the application is built, so that writing log
	// lines does not lengthen the timed steps.
	global_log_state.enabled_tags[static_cast<size_t>(log_severity::DEBUG)].store(0);
	global_log_state.enabled_tags[static_cast<size_t>(log_severity::INFO)].store(0);
	qarn_application_setup setup;
	register_session_modules(setup.modules);
	register_framework_modules(setup.modules);
	register_health_modules(setup.modules);
	qarn_register(setup.modules, timezone_module_descriptor);
	qarn_register(setup.modules, timeline_module_descriptor);
	qarn_register(setup.modules, test::clean_track_db_descriptor);
	qarn_register(setup.modules, diskcache_module_descriptor);
	const bench::scratch_app scratch("clean_bench", setup, [](qarn_config &config) {
		config.set_int(config_level::ARGUMENT, 0, "shutdown_wait_time_ms", nullptr);
	});
	qarn_application *app = scratch.app.get();
	auto *cache = app->find<qarn_diskcache_interface>();
	auto *db = app->find<test::clean_track_db>();
	db->flagged = KEY;
	auto *timeline = app->find<qarn_timeline>();
	(void)cache->create_cache_directories();
	for (int i = 0; i < 500; ++i) {
		qarn_timeline_entry entry(radio_entry);
		entry.track_id = qarn_track_id("timeline-" + std::to_string(i));
		entry.config_data = radio_data(fmt::format("s{}", i));
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		(void)timeline->get_entries().append_entry(entry);
	}
	clean_peers peers{app, cache, db, timeline};
	// A throwaway cleaner is built just to learn the target size, from which the record sizes
	// below are derived.
	const int64_t target = [&] {
		qarn_clean probe(peers, true);
		probe.load_targets();
		return probe.target_size_bytes();
	}();
	// 8,000 records of a 7,900th of the target each overshoot it by about 1.3%. With a target of
	// 7,900,000 bytes a record claims 1,000, which makes 8,000,000 in all, or 100 tracks too many.
	// A target below 7,900 would divide to 0, hence the floor of 1.
	const auto size = static_cast<int32_t>(std::max<int64_t>(target / 7900, 1));
	// Each file holds one byte whatever size its record claims, which keeps the refill cheap. The
	// stream makes no directories, so create_cache_directories has to run first.
	const auto put = [&](const std::string &track, const qarn_track_full_resource_key &key) {
		std::ofstream(diskcache_name(qarn_track_id(track), key, 0, "PART0000").path(cache->get_diskcache_dir())) << "x";
	};
	const qarn_track_full_resource_key other{resource_type::AUDIO_DATA, content_provider_id::KELVANE,
						 bitrate_t::HIGH, "otherkey"};

	duration_ns longest_step = 0;
	duration_ns longest_wait = 0;
	int64_t steps = 0;
	for (auto _ : state) {
		state.PauseTiming();
		for (int i = 0; i < 8000; ++i) {
			const std::string id = "stored-" + std::to_string(i);
			db->add(id, KEY, size, 0, (1 + i) * NS_PER_SEC);
			put(id, KEY);
		}
		// No record is added for these, which is what sets them apart from the stored tracks.
		for (int i = 0; i < 1500; ++i)
			put("cut-" + std::to_string(i), KEY);
		for (int i = 0; i < 500; ++i)
			put("foreign-" + std::to_string(i), other);
		std::atomic<bool> stop{false};
		// The thread writes longest_wait without a lock, so the value may be read elsewhere only
		// after the join. It starts while the timer is paused and runs through every phase of the
		// clean.
		std::thread playback([&] {
			qarn_timeline_entries &entries = timeline->get_entries();
			while (!stop.load(std::memory_order_relaxed)) {
				const time_point_ns before = steady_now();
				entries.lock(QARN_FFL);
				const duration_ns waited = steady_now() - before;
				entries.unlock(QARN_FFL);
				longest_wait = std::max(longest_wait, waited);
				std::this_thread::yield();
			}
		});
		state.ResumeTiming();
		qarn_clean job(peers, false);
		// Times one slice and passes on whether its phase is finished. The maximum and the count
		// run on across all iterations.
		const auto step = [&](auto &&fn) {
			const time_point_ns start = steady_now();
			const bool finished = fn();
			longest_step = std::max(longest_step, steady_now() - start);
			++steps;
			return finished;
		};
		job.load_targets();
		while (!step([&] {
			bool done = false;
			(void)job.parse_file_tree_step(done);
			return done;
		})) {
		}
		// The counts are handed over once the whole tree is parsed and before anything is removed.
		// Like load_targets, this call adds to the iteration's time but not to longest_step or
		// steps.
		job.hand_over_counts();
		while (!step([&] { return job.iterate_instant_removals(); })) {
		}
		while (!step([&] { return job.iterate_purge_list(); })) {
		}
		// Joining the thread is kept out of the measured time. The timer must run again
		// afterwards, because the next iteration begins by pausing it.
		state.PauseTiming();
		stop = true;
		playback.join();
		state.ResumeTiming();
	}
	state.counters["longest_loop_turn_ms"] = static_cast<double>(longest_step) / 1e6;
	state.counters["longest_timeline_lock_wait_us"] = static_cast<double>(longest_wait) / 1e3;
	state.counters["steps"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
}
// The fixed count stops the library from adding iterations to fill its minimum time, each of which
// would write 10,000 files untimed.
BENCHMARK(BM_CleanRunOverTenThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
