// The future made from a playback plan of 1,000 items: the whole generation
// (the walk and the write into the future), and the part of it that holds
// the future's lock, which the playback thread waits on. Then the same plan
// posted to the module as the service's answer leaves it, among the player's
// own modules (the track database its decorator asks, the log module with
// the player's default filters): the whole post on the application thread,
// and the longest a second thread, standing in for the playback thread,
// waited on the future's lock meanwhile.

#include "bench/scratch_app.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/playback_plan/plan_entry_decorator.h"
#include "qarn/playback_plan/plan_future_generator.h"
#include "qarn/playback_plan/playback_plan.h"
#include "qarn/session/session_modules.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track_db_module/track_db.h"
#include "util/thread_role.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace qarn;

namespace {

constexpr time_point_ns NOW = 1700000000 * NS_PER_SEC;

playback_plan thousand_items()
{
	playback_plan plan;
	plan.version = 1;
	plan.current_item_index = 0;
	for (int32_t i = 0; i < 1000; ++i) {
		playback_item item;
		item.id = "item-" + std::to_string(i);
		playable_track track;
		track.id = "track-" + std::to_string(i);
		track.duration = 180 * NS_PER_SEC;
		track.title = "Title " + std::to_string(i);
		item.what = track;
		item.resource = http::url("https://media.test/" + track.id + ".ogg");
		item.next_index_options.push_back(next_index_option{(i + 1) % 1000, std::nullopt, std::nullopt});
		plan.items.push_back(std::move(item));
	}
	return plan;
}

void BM_PopulateFuture(benchmark::State &state)
{
	const fetched_playback_plan fetched{thousand_items(), NOW};
	qarn_timeline_entries timeline(50, "timeline");
	qarn_timeline_entries future(0, "future");
	started_id_set started;
	for (int i = 0; i < 20; ++i)
		started.insert("item-" + std::to_string(i * 7));
	for (auto _ : state) {
		ret_t r = populate_future_from_playback_plan(fetched, timeline, future, started, NOW);
		benchmark::DoNotOptimize(r);
	}
	state.counters["entries"] = future.get_count();
}
BENCHMARK(BM_PopulateFuture)->Unit(benchmark::kMillisecond);

// What runs under the future's lock: the entries, made beforehand, moved in.
void BM_FutureLockHeld(benchmark::State &state)
{
	const playback_plan plan = thousand_items();
	qarn_timeline_entries future(0, "future");
	for (auto _ : state) {
		state.PauseTiming();
		std::vector<qarn_timeline_entry> entries = create_entries(plan, 0, NOW, {});
		state.ResumeTiming();
		const timeline_lock_scope lock = future.get_lock_scope(QARN_FFL);
		ret_t r = write_future_entries(future, qarn_timeline_entries::FIRST_PLAY_POS, std::move(entries));
		benchmark::DoNotOptimize(r);
	}
}
BENCHMARK(BM_FutureLockHeld)->Unit(benchmark::kMillisecond);

// The modules the plan module works with, the plan's tracks in the track
// database (a third of them cached).
struct module_world {
	module_world()
		: scratch("playback_plan_bench", modules(),
			  [](qarn_config &config) {
				  config.set_bool(config_level::ARGUMENT, false, "diskcache", "enabled", nullptr);
				  config.set_int(config_level::ARGUMENT, 1, "target_playback_plan_version", nullptr);
			  }),
		  plan(scratch.app->find<qarn_playback_plan>())
	{
		auto *track_db = scratch.app->find<qarn_track_db>();
		if (plan == nullptr || track_db == nullptr || !plan->is_enabled())
			std::abort();
		for (int32_t i = 0; i < 1000; ++i) {
			qarn_track *track = nullptr;
			if (track_db->get_or_add(qarn_track_id("track-" + std::to_string(i)), &track) || track == nullptr)
				std::abort();
			track->duration_ms = 180000;
			track->flags = i % 3 == 0 ? track_flag::OFFLINE : 0;
		}
		track_db->sort_index();
	}

	static qarn_application_setup modules()
	{
		qarn_application_setup setup;
		register_session_modules(setup.modules);
		register_framework_modules(setup.modules);
		register_health_modules(setup.modules);
		qarn_register(setup.modules, log_module_descriptor);
		qarn_register(setup.modules, timezone_module_descriptor);
		qarn_register(setup.modules, timeline_module_descriptor);
		qarn_register(setup.modules, track_db_module_descriptor);
		qarn_register(setup.modules, playback_plan_module_descriptor);
		return setup;
	}

	bench::scratch_app scratch;
	qarn_playback_plan *plan;
};

void BM_PostPlanToModule(benchmark::State &state)
{
	const thread_role_scope role(thread_role::APPLICATION);
	module_world world;
	const playback_plan plan = thousand_items();
	qarn_timeline_entries &future = world.plan->get_future();
	std::atomic<bool> stop{false};
	// The waits that found the lock taken (over a microsecond), in ns.
	std::vector<int64_t> waits;
	// The playback thread's side: it takes the future's lock again and
	// again, as its loop does, and notes each wait.
	std::thread probe([&] {
		const thread_role_scope playback(thread_role::PLAYBACK);
		while (!stop.load(std::memory_order_relaxed)) {
			const auto before = std::chrono::steady_clock::now();
			{
				const timeline_lock_scope lock = future.get_lock_scope(QARN_FFL);
			}
			const int64_t waited =
				std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before)
					.count();
			if (waited > 1000)
				waits.push_back(waited);
			std::this_thread::yield();
		}
	});
	for (auto _ : state) {
		// The same version again is taken: every post rebuilds the future.
		ret_t r = world.plan->post_playback_plan(fetched_playback_plan{plan, qarn_now()}, std::nullopt);
		if (r)
			state.SkipWithError("the plan was not taken");
		benchmark::DoNotOptimize(r);
	}
	stop.store(true);
	probe.join();
	state.counters["entries"] = future.get_count();
	std::ranges::sort(waits);
	const auto quantile_us = [&waits](double q) {
		return waits.empty() ? 0.0
				     : static_cast<double>(waits[static_cast<size_t>(q * static_cast<double>(waits.size() - 1))]) /
					       1000.0;
	};
	state.counters["lock_wait_p50_us"] = quantile_us(0.5);
	state.counters["lock_wait_p99_us"] = quantile_us(0.99);
	state.counters["lock_wait_max_us"] = quantile_us(1.0);
	state.counters["lock_waits"] = static_cast<double>(waits.size());
}
BENCHMARK(BM_PostPlanToModule)->Unit(benchmark::kMillisecond)->UseRealTime();

// The other span under the future's lock: the decoration of the 1,000
// entries, each track looked up in the track database.
void BM_DecorateFutureLockHeld(benchmark::State &state)
{
	const thread_role_scope role(thread_role::APPLICATION);
	module_world world;
	if (world.plan->post_playback_plan(fetched_playback_plan{thousand_items(), qarn_now()}, std::nullopt))
		std::abort();
	qarn_timeline_entries &future = world.plan->get_future();
	const qarn_playback_plan_entry_decorator decorator(world.scratch.app->find<qarn_track_db_interface>(),
							   bitrate_t::HIGH, 2, qarn_jwt_token(),
							   plan_playlist_source{"playlist-1"});
	for (auto _ : state) {
		const timeline_lock_scope lock = future.get_lock_scope(QARN_FFL);
		decorate_entries(&decorator, future);
	}
	state.counters["entries"] = future.get_count();
}
BENCHMARK(BM_DecorateFutureLockHeld)->Unit(benchmark::kMillisecond);

} // namespace
