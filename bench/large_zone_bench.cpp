// What a shop's zone of many collections costs the player's start: the
// release library in vantrel-host, paired by the zone's code, against the
// loopback back end's zone of 300, 1,000, 3,000 and 5,000 collections of
// two 15 s tones each (one schedule slot holding them all). For each: the
// application loop's CPU per collection over the start (from the create
// until the host hears music, every collection is subscribed on the push
// connection and the loop has gone quiet), the time to the first audio and
// to every collection subscribed. Each zone is bounded in time
// (VANTREL_BENCH_ZONE_SECONDS, 300 by default): one that has not played or
// subscribed by then says so (played 0, subscribed_all 0) with what the
// loop used within the bound.

#include "tests/vantrelapi/large_zone.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <utility>

namespace {

using qarn::test::large_zone_player;
using qarn::test::large_zone_watch;

// The loop is quiet once it has used less than this share of a core over
// the last QUIET_SPAN_S seconds: what it uses while the music plays on.
constexpr double QUIET_SHARE = 0.03;
constexpr double QUIET_SPAN_S = 10;

double zone_bound_seconds()
{
	const char *given = std::getenv("VANTREL_BENCH_ZONE_SECONDS");
	return given != nullptr && std::atof(given) > 0 ? std::atof(given) : 300;
}

size_t lines_with(const std::string &text, const std::string &first, const std::string &second = {})
{
	size_t count = 0;
	for (size_t at = 0; (at = text.find(first, at)) != std::string::npos; ++at) {
		const size_t begin = text.rfind('\n', at);
		const size_t end = text.find('\n', at);
		const std::string line = text.substr(begin == std::string::npos ? 0 : begin,
						     end == std::string::npos ? std::string::npos : end - begin);
		count += second.empty() || line.find(second) != std::string::npos;
		at = end == std::string::npos ? text.size() : end;
	}
	return count;
}

void BM_LargeZoneStart(benchmark::State &state)
{
	const auto collections = static_cast<size_t>(state.range(0));
	large_zone_watch seen;
	double settled_s = -1;
	std::string output;
	for (auto _ : state) {
		large_zone_player player({std::string(VANTREL_SOURCE_DIR) + "/tools/backend/scenario.json",
					  collections, 5, nlohmann::json::object()});
		if (!player.start()) {
			state.SkipWithError("vantrel-host did not start");
			return;
		}
		// (elapsed, loop CPU) of the looks within the last span.
		std::deque<std::pair<double, double>> recent;
		const bool settled = player.watch_until(
			[&](const large_zone_watch &w) {
				recent.emplace_back(w.elapsed_s, w.loop_cpu_s);
				while (recent.size() > 1 && recent[1].first <= w.elapsed_s - QUIET_SPAN_S)
					recent.pop_front();
				const bool quiet = w.elapsed_s - recent.front().first >= QUIET_SPAN_S &&
						   w.loop_cpu_s - recent.front().second < QUIET_SHARE * QUIET_SPAN_S;
				return w.first_audio_s >= 0 && w.all_subscribed_s >= 0 && quiet;
			},
			zone_bound_seconds());
		seen = player.seen();
		settled_s = settled ? seen.elapsed_s : -1;
		state.SetIterationTime(seen.elapsed_s);
		output = player.output();
	}
	const double n = static_cast<double>(collections);
	state.counters["loop_cpu_s"] = seen.loop_cpu_s;
	state.counters["loop_cpu_ms_per_collection"] = seen.loop_cpu_s * 1000 / n;
	state.counters["process_cpu_s"] = seen.process_cpu_s;
	state.counters["first_audio_s"] = seen.first_audio_s;
	state.counters["all_subscribed_s"] = seen.all_subscribed_s;
	state.counters["settled_s"] = settled_s;
	state.counters["played"] = seen.first_audio_s >= 0 ? 1 : 0;
	state.counters["subscribed_all"] = seen.all_subscribed_s >= 0 ? 1 : 0;
	state.counters["most_subscribed"] = static_cast<double>(seen.most_subscribed);
	state.counters["checks_queue_full"] =
		static_cast<double>(lines_with(output, "FAIL_REQUEST_QUEUE_FULL", "monitor"));
	state.counters["slow_timers"] = static_cast<double>(lines_with(output, "Slow timer"));
	state.counters["paired"] = output.find("pair: 1|") != std::string::npos ? 1 : 0;
}

BENCHMARK(BM_LargeZoneStart)
	->Arg(300)
	->Arg(1000)
	->Arg(3000)
	->Arg(5000)
	->Iterations(1)
	->UseManualTime()
	->Unit(benchmark::kSecond);

} // namespace
