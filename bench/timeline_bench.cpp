// The timeline window as the playback and application threads use it: each
// operation runs under the timeline lock, so its time is the time the lock is
// held and a 10 ms try of the playback thread may wait. Window of 500
// entries (the built-in timeline.size), entries of a realistic size.
//
// BM_timeline_append_rotating_peer is the reference for the append: the same
// window kept as a plain vector whose oldest entry is rotated to the back on
// each append, the straightforward layout.

#include "protos/module-data/module_data.pb.h"
#include "qarn/timeline/timeline_entries.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/log/log.h"
#include "qarn/timeline/validator.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace qarn;

namespace {

constexpr int32_t window_size = 500;
constexpr time_point_ns t0 = 1'700'000'000 * NS_PER_SEC;
constexpr duration_ns track_length = 200 * NS_PER_SEC;

qarn_timeline_entry bench_entry(int i)
{
	qarn_timeline_entry entry(radio_entry);
	entry.track_id = qarn_track_id("catalogue:track:" + std::to_string(100000 + i % 700));
	std::strcpy(entry.collection_id, "catalogue:playlist:0123456789abcdef");
	std::strcpy(entry.channel_name, "Afternoon mix");
	std::strcpy(entry.channel_id, "channel:0123456789abcdef");
	entry.channel_type = qarn_channel_type::SCHEDULE;
	entry.artist_hashes = {static_cast<uint32_t>(i % 40 + 1), 7};
	entry.album_hash = static_cast<uint32_t>(i % 90 + 1);
	entry.duration = track_length;
	entry.playback_start = t0 + i * track_length;
	entry.player_version = "3.14.0-1234-0123abcd";
	std::strcpy(entry.content_type, "audio/ogg");
	entry.config_data = radio_data("scrobble:0123456789abcdef0123456789abcdef");
	entry.playback_events.add(std::make_unique<qarn_playback_event_start>(entry.playback_start, 0, std::nullopt));
	entry.playback_events.add(
		std::make_unique<qarn_playback_event_stop>(entry.playback_start + track_length, track_length, 3, std::nullopt));
	entry.flags = timeline_flag::Started | timeline_flag::Stopped | timeline_flag::Played | timeline_flag::Cached;
	return entry;
}

// A full window; dropped entries are handed over as the timeline's window
// hands them to its store.
struct full_window {
	explicit full_window(int32_t size = window_size)
		: window(size, "timeline", [](std::vector<qarn_timeline_entry> dropped) {
			  benchmark::DoNotOptimize(dropped.data());
		  })
	{
		for (int i = 0; i < size; ++i)
			(void)window.append_entry(bench_entry(i));
	}
	qarn_timeline_entries window;
};

} // namespace

static void BM_timeline_append_full(benchmark::State &state)
{
	full_window w;
	const qarn_timeline_entry next = bench_entry(window_size);
	for (auto _ : state) {
		const timeline_lock_scope scope = w.window.get_lock_scope(QARN_FFL);
		benchmark::DoNotOptimize(w.window.append_entry(next));
	}
}
BENCHMARK(BM_timeline_append_full);

static void BM_timeline_append_rotating_peer(benchmark::State &state)
{
	std::vector<qarn_timeline_entry> slots;
	for (int i = 0; i < window_size; ++i)
		slots.push_back(bench_entry(i));
	const qarn_timeline_entry next = bench_entry(window_size);
	for (auto _ : state) {
		std::vector<qarn_timeline_entry> dropped{std::move(slots.front())};
		std::rotate(slots.begin(), slots.begin() + 1, slots.end());
		slots.back() = next;
		benchmark::DoNotOptimize(dropped.data());
	}
}
BENCHMARK(BM_timeline_append_rotating_peer);

// Trimming 100 of 500 entries (a smaller timeline.size); the refill is not timed.
static void BM_timeline_trim_100(benchmark::State &state)
{
	full_window w;
	for (auto _ : state) {
		{
			const timeline_lock_scope scope = w.window.get_lock_scope(QARN_FFL);
			benchmark::DoNotOptimize(w.window.resize_if_needed(window_size - 100));
		}
		state.PauseTiming();
		w.window.resize_if_needed(window_size);
		for (int i = 0; i < 100; ++i)
			(void)w.window.append_entry(bench_entry(i));
		state.ResumeTiming();
	}
}
BENCHMARK(BM_timeline_trim_100);

// Which entry plays now. Argument: entries not yet consumed; the search
// starts at the last consumed entry, so a long future is the slow case.
static void BM_timeline_find_entry_to_play_at(benchmark::State &state)
{
	full_window w;
	const auto upcoming = static_cast<int32_t>(state.range(0));
	const int32_t first_upcoming = w.window.get_last_play_pos() - upcoming;
	for (int32_t pos = first_upcoming; pos < w.window.get_last_play_pos(); ++pos)
		w.window.get(pos)->reset_flags();
	const time_point_ns near_end = w.window.get(w.window.get_last_play_pos() - 1)->playback_start + 1;
	for (auto _ : state) {
		const timeline_lock_scope scope = w.window.get_lock_scope(QARN_FFL);
		benchmark::DoNotOptimize(w.window.find_entry_to_play_at(near_end, false));
	}
}
BENCHMARK(BM_timeline_find_entry_to_play_at)->Arg(5)->Arg(50)->Arg(500);

// The session save packs the whole window under the lock.
static void BM_timeline_pack(benchmark::State &state)
{
	full_window w;
	for (auto _ : state) {
		google::protobuf::RepeatedPtrField<timeline_entry_data> out;
		benchmark::DoNotOptimize(w.window.pack_data(out));
	}
}
BENCHMARK(BM_timeline_pack)->Unit(benchmark::kMicrosecond);

// The web interface's view of the window, also under the lock.
static void BM_timeline_json(benchmark::State &state)
{
	full_window w;
	const qarn_timezone utc;
	for (auto _ : state)
		benchmark::DoNotOptimize(w.window.get_json(utc, nullptr));
}
BENCHMARK(BM_timeline_json)->Unit(benchmark::kMicrosecond);

// One validation step: the content rules of the newest entry, DMCA rules on.
static void BM_timeline_validate(benchmark::State &state)
{
	full_window w;
	const int32_t last = w.window.get_last_play_pos() - 1;
	for (auto _ : state) {
		const timeline_lock_scope scope = w.window.get_lock_scope(QARN_FFL);
		benchmark::DoNotOptimize(validate_timeline(w.window, last, true));
	}
}
BENCHMARK(BM_timeline_validate);

// Copying one entry, as every append and every read for a report does.
static void BM_timeline_entry_copy(benchmark::State &state)
{
	const qarn_timeline_entry entry = bench_entry(1);
	for (auto _ : state) {
		qarn_timeline_entry copy = entry;
		benchmark::DoNotOptimize(copy);
	}
	state.counters["entry_bytes"] = sizeof(qarn_timeline_entry);
}
BENCHMARK(BM_timeline_entry_copy);

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	// As on a device: no DEBUG or INFO records (the lock's records are DEBUG).
	global_log_state.enabled_tags[static_cast<size_t>(log_severity::DEBUG)].store(0);
	global_log_state.enabled_tags[static_cast<size_t>(log_severity::INFO)].store(0);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
