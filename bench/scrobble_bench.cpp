// The unscrobbled-entries store where the two threads meet it.
//
// BM_persist_dropped: what the thread that drops a pending entry from the
// timeline pays (the playback thread among them), under the timeline lock:
// the entry's record serialized in memory and handed to the application
// loop. The append and the flush run on the disk worker and are not in it.
//
// BM_drain_stored: how fast stored entries come back: 15,000 entries (the
// built-in cap) read twenty at a time into the stored window, marked
// reported and purged, the two session saves of the file's turnover
// included. The reports' own round trips to the back end are not.

#include "bench/scratch_app.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

using namespace qarn;

namespace {

constexpr time_point_ns t0 = 1'700'000'000 * NS_PER_SEC;
constexpr duration_ns track_length = 200 * NS_PER_SEC;
constexpr int stored_entries = 15000;

qarn_timeline_entry bench_entry(int i)
{
	qarn_timeline_entry entry(radio_entry);
	entry.track_id = qarn_track_id("catalogue:track:" + std::to_string(100000 + i));
	std::strcpy(entry.collection_id, "catalogue:playlist:0123456789abcdef");
	std::strcpy(entry.channel_name, "Afternoon mix");
	std::strcpy(entry.channel_id, "channel:0123456789abcdef");
	entry.channel_type = qarn_channel_type::SCHEDULE;
	entry.duration = track_length;
	entry.playback_start = t0 + i * track_length;
	entry.played_time = track_length;
	entry.player_version = "3.14.0-1234-0123abcd";
	std::strcpy(entry.content_type, "audio/ogg");
	entry.playback_events.add(std::make_unique<qarn_playback_event_start>(entry.playback_start, 0, std::nullopt));
	entry.playback_events.add(
		std::make_unique<qarn_playback_event_stop>(entry.playback_start + track_length, track_length, 3, std::nullopt));
	entry.flags = timeline_flag::Started | timeline_flag::Stopped | timeline_flag::Played |
		      timeline_flag::ScrobblePending;
	return entry;
}

qarn_application_setup store_modules()
{
	qarn_application_setup setup = bench::cache_modules();
	qarn_register(setup.modules, timezone_module_descriptor);
	qarn_register(setup.modules, timeline_module_descriptor);
	return setup;
}

// Runs the loop until the appends handed over have reached the file.
void settle(qarn_application &app, unscrobbled_entries_storage &store)
{
	for (int i = 0; i < 100000 && (store.is_append_in_flight() || app.get_loop().get_runnable_count() > 0); ++i)
		(void)app.loop_iteration(qarn_now(), NS_PER_MS);
}

void BM_persist_dropped(benchmark::State &state)
{
	bench::scratch_app scratch("bench_scrobble", store_modules());
	auto &timeline = *scratch.app->find<qarn_timeline>();
	unscrobbled_entries_storage &store = timeline.get_unscrobbled_storage();
	const qarn_timeline_entry entry = bench_entry(0);
	int64_t n = 0;
	for (auto _ : state) {
		{
			const timeline_lock_scope scope = timeline.get_entries().get_lock_scope(QARN_FFL);
			store.persist_unscrobbled_entries({entry});
		}
		if (++n % 256 == 0) {
			state.PauseTiming();
			settle(*scratch.app, store);
			state.ResumeTiming();
		}
	}
	settle(*scratch.app, store);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_persist_dropped);

void BM_drain_stored(benchmark::State &state)
{
	bench::scratch_app scratch("bench_scrobble", store_modules());
	auto &timeline = *scratch.app->find<qarn_timeline>();
	unscrobbled_entries_storage &store = timeline.get_unscrobbled_storage();
	int64_t drained = 0;
	for (auto _ : state) {
		state.PauseTiming();
		{
			const timeline_lock_scope scope = timeline.get_entries().get_lock_scope(QARN_FFL);
			std::vector<qarn_timeline_entry> batch;
			for (int i = 0; i < stored_entries; ++i)
				batch.push_back(bench_entry(i));
			store.persist_unscrobbled_entries(std::move(batch));
		}
		settle(*scratch.app, store);
		state.ResumeTiming();
		for (int round = 0; round < stored_entries; ++round) {
			const timeline_lock_scope scope = timeline.get_entries().get_lock_scope(QARN_FFL);
			qarn_timeline_entries &window = timeline.get_unscrobbled_entries();
			if (window.get_count() == 0)
				break;
			window.for_each([&drained](qarn_timeline_entry &e) {
				e.clear_flags(timeline_flag::ScrobblePending);
				++drained;
			});
		}
	}
	state.SetItemsProcessed(drained);
}
BENCHMARK(BM_drain_stored)->Unit(benchmark::kMillisecond);

} // namespace
