// Picking from a collection of 10,000 tracks: the seeded download order, the
// download walk over a collection partly cached already, and one pick in
// list order. The track database is an index in memory.

#include "qarn/timeline/linear.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/schedulable_source.h"
#include "qarn/track_db/prefetch_entry.h"
#include "qarn/track_db/track_db_interface.h"
#include "tests/qarn/timeline/fake_sources.h"
#include "tests/qarn/timeline/inert_source.h"
#include "util/json.h"

#include <benchmark/benchmark.h>

#include <unordered_map>
#include <vector>

using namespace qarn;

namespace {

constexpr int32_t track_count = 10000;
// Long after any prefetch the records remember.
constexpr time_point_ns now = 1'790'000'000 * NS_PER_SEC;

// A track database reduced to a map. Only get and get_track_count consult it; the other overrides
// return fixed answers and change no record, so set_offline cannot shift the cached share between
// iterations.
class pick_bench_track_db final : public qarn_track_db_interface {
public:
	pick_bench_track_db() : qarn_track_db_interface(MODULE_TRACK_DB, "track_db") {}
	ret_t get(const qarn_track_id &id, qarn_track **out) override
	{
		// The map is keyed by std::string, so each lookup builds one from the view, and that cost
		// is part of the measured picks. The pointer handed out stays valid while other tracks are
		// inserted, as unordered_map does not move its elements.
		const auto it = tracks.find(std::string(id.view()));
		*out = it == tracks.end() ? nullptr : &it->second;
		// An unknown id yields both a null pointer and an error.
		if (*out == nullptr)
			return QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.view());
		return {};
	}
	json_ptr track_to_json(const qarn_track *, int32_t) override { return json_make_object(); }
	ret_t set_offline(const qarn_track_id &, const qarn_track_full_resource_key &, int32_t, int32_t, int32_t,
			  content_type_t) override
	{
		return {};
	}
	ret_t clear_offline(const qarn_track_id &, const qarn_track_full_resource_key &, int32_t) override { return {}; }
	double offline_duration_secs() override { return 0; }
	ret_t get_track_flags(const qarn_track_id &, uint64_t *) override { return {}; }
	ret_t change_flags(const qarn_track_id &, uint64_t, uint64_t, qarn_ffl) override { return {}; }
	ret_t load_track_full(qarn_track *, qarn_track_full &) override { return {}; }
	bool is_read_only() override { return false; }
	int32_t get_track_count() override { return static_cast<int32_t>(tracks.size()); }
	qarn_track *get_track_by_index(int32_t) override { return nullptr; }

	std::unordered_map<std::string, qarn_track> tracks;
};

// The first cached_share of the download order is cached already, so a walk
// passes over that many tracks before it finds one.
struct pick_world {
	// cached_share must lie between 0 and 1, as it sets how far the loop below reads into the
	// order.
	explicit pick_world(double cached_share)
	{
		for (int32_t i = 0; i < track_count; ++i) {
			const std::string id = "track-" + std::to_string(i);
			qarn_track &track = db.tracks[id];
			track.id = qarn_track_id(id);
			collection.entries.push_back({track.id, false});
		}
		// The context and the permutation must share this seed. With two different seeds the
		// flagged tracks would be scattered over the walk instead of standing at its front.
		context.rand_seed = 99;
		const std::vector<int32_t> order = seeded_permutation(track_count, 99);
		// A share of 0.5 flags the first 5,000 tracks of the order, and 0.99 the first 9,900,
		// leaving 100 to be found.
		const auto cached = static_cast<size_t>(cached_share * track_count);
		for (size_t i = 0; i < cached; ++i)
			db.tracks["track-" + std::to_string(order[i])].flags |= track_flag::OFFLINE;
		// The source points at this object's own db, so a copied pick_world would still refer to
		// the original's.
		source.track_db = &db;
	}

	pick_bench_track_db db;
	test::fake_collection collection{"bench"};
	test::inert_source source{nullptr, qarn_source_type::schedule, "bench", "bench"};
	qarn_play_context context;
};

void BM_SeededPermutation(benchmark::State &state)
{
	// The seed moves on with each iteration, so the figure covers many permutations and not a
	// single one.
	uint32_t seed = 1;
	for (auto _ : state)
		benchmark::DoNotOptimize(seeded_permutation(track_count, seed++));
}
BENCHMARK(BM_SeededPermutation);

// The argument is the cached share in percent. At 0 the first track of the order is still
// uncached, while at 99 the walk passes over 9,900 flagged ones first.
void BM_PrefetchWalk(benchmark::State &state)
{
	pick_world world(static_cast<double>(state.range(0)) / 100.0);
	for (auto _ : state) {
		// The entry and the status are made anew for each walk, so nothing found by one reaches
		// the next.
		qarn_prefetch_entry entry;
		int32_t status = 0;
		benchmark::DoNotOptimize(get_track_to_prefetch_from_collection(
			world.source, "", world.collection, world.context, &entry, &status, PLAY_MODE_AUTO, now));
	}
	state.SetLabel(std::to_string(state.range(0)) + "% cached");
}
BENCHMARK(BM_PrefetchWalk)->Arg(0)->Arg(50)->Arg(99);

void BM_LinearPick(benchmark::State &state)
{
	pick_world world(0);
	// Of the three pointers the linear pick can be given, only the track database is set.
	const linear_context context{nullptr, &world.db, nullptr};
	for (auto _ : state) {
		int32_t index = -1;
		benchmark::DoNotOptimize(
			qarn_linear_collection_one(context, false, world.collection, world.context, &index));
	}
}
BENCHMARK(BM_LinearPick);

} // namespace
