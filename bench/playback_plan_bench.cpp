// The future made from a playback plan of 1,000 items: the whole generation
// (the walk and the write into the future), and the part of it that holds
// the future's lock, which the playback thread waits on.

#include "qarn/playback_plan/plan_future_generator.h"

#include <benchmark/benchmark.h>

#include <string>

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

} // namespace
