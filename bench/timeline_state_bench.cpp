// What a recomputation of the sequencing service's timeline window costs,
// for the window of the starting counts (25 entries) and a large one (1,000),
// and how long it holds the timeline lock, which the playback thread shares:
// only the copy of the window's entries is made under it.

#include "corvo-state/sequencing_service.h"
#include "qarn/timeline/timeline_entries.h"
#include "tests/corvo-state/recording_context.h"
#include "tests/qarn/track_db/memory_track_db.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace qarn;

namespace {

void BM_TimelineStateBuild(benchmark::State &state)
{
	const int32_t size = static_cast<int32_t>(state.range(0));
	qarn_timeline_entries entries(size + 10, "bench");
	qarn::test::memory_track_db track_db;
	for (int32_t i = 0; i < size; ++i) {
		const std::string id = "track-" + std::to_string(i);
		track_db.add(id, "https://images.example/" + id);
		qarn_timeline_entry entry(radio_entry);
		entry.track_id = qarn_track_id(id);
		entry.playback_start = static_cast<time_point_ns>(i) * 180 * NS_PER_SEC;
		(void)entries.append_entry(entry);
	}
	// The window reaches from the first entry to the last; the playing
	// entry moves by one at each build, so every build stores its window.
	const int32_t recent = size / 2;
	const int32_t base = qarn_timeline_entries::FIRST_PLAY_POS + recent;
	int32_t playing = base;
	corvo_state::sequencing_service_peers peers;
	peers.timeline = &entries;
	peers.playing_pos = [&playing] { return playing; };
	peers.track_db = &track_db;
	peers.queue_collection_id = [] { return std::string("queue"); };
	corvo_state::sequencing_service service(nullptr, peers);
	corvo_state::test::recorded<corvo_state::SetNumRecentResponse> set_recent;
	corvo_state::SetNumRecentRequest recent_request;
	recent_request.set_num_recent(recent);
	(void)service.SetNumRecent(std::move(recent_request), set_recent.context);
	corvo_state::test::recorded<corvo_state::SetNumUpcomingResponse> set_upcoming;
	corvo_state::SetNumUpcomingRequest upcoming_request;
	upcoming_request.set_num_upcoming(size - recent - 1);
	(void)service.SetNumUpcoming(std::move(upcoming_request), set_upcoming.context);
	if (!set_recent.channel->rejections.empty() || !set_upcoming.channel->rejections.empty()) {
		state.SkipWithError("the counts were refused");
		return;
	}

	duration_ns held = 0;
	int64_t builds = 0;
	for (auto _ : state) {
		playing = playing == base ? base + 1 : base;
		if (service.get_timeline())
			state.SkipWithError("the build failed");
		held += service.last_lock_hold();
		++builds;
	}
	state.counters["lock_hold_us"] =
		benchmark::Counter(static_cast<double>(held) / 1000.0 / static_cast<double>(builds > 0 ? builds : 1));
	state.counters["entries"] = static_cast<double>(size);
}
BENCHMARK(BM_TimelineStateBuild)->Arg(25)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace
