// A collection of 10,000 tracks: reading its track file into the track list
// (each id looked up in the track database, here the tests' one in memory) and
// recomputing its statistics over the track database's records; the
// counters give the memory the collection reports per track.

#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/collection_db/collection.h"
#include "qarn/config.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/session/session_modules.h"
#include "tests/qarn/collection_db/collection_peers_of.h"
#include "tests/qarn/track_db/memory_track_db.h"
#include "util/json.h"

#include <benchmark/benchmark.h>
#include "util/nlohmann_json.h"

#include <filesystem>

using namespace qarn;

namespace {

constexpr int32_t track_count = 10000;

// The fixture both benchmarks build before their timed loops. It fills the database and the track
// list from the same ids, so each listed track has a record, then sets the list and packs the
// collection's header into saved.
struct bench_collection {
	bench_collection()
	{
		qarn_application_setup setup;
		register_session_modules(setup.modules);
		register_framework_modules(setup.modules);
		register_health_modules(setup.modules);
		qarn_register(setup.modules, test::memory_track_db_descriptor);
		app = new_application(setup);
		dir = std::filesystem::temp_directory_path() / "collection_bench";
		std::filesystem::create_directories(dir);
		app->get_config().set_string(config_level::ARGUMENT, dir.string(), "diskcache_dir", nullptr);
		auto *db = app->find<test::memory_track_db>();
		db->store_full_records = false;
		collection = qarn_collection::create(test::collection_peers_of(app.get()), "catalogue:playlist:0123456789abcdef", {});
		(void)collection->load_json({{"id", collection->get_id()}, {"name", "Bench"}, {"snapshot", "s1"}});
		std::vector<fetched_track> list;
		for (int32_t i = 0; i < track_count; ++i) {
			// Starting at 1000000 gives each id seven digits, up to 1009999, so all ids have the
			// same length.
			const std::string id = "catalogue:track:" + std::to_string(1000000 + i);
			qarn_track &track = db->tracks[id];
			track.id = qarn_track_id(id);
			track.duration_ms = 200000;
			// Every third track, from 0 to 9999, is flagged offline: 3,334 of the 10,000.
			track.flags = i % 3 == 0 ? track_flag::OFFLINE : 0;
			// The list states the same length as the record, 200 seconds, once in nanoseconds and
			// once in milliseconds.
			list.push_back({{track.id, false}, 200 * NS_PER_SEC});
		}
		(void)collection->set_tracks(list, false, qarn_now());
		(void)collection->pack_data(saved);
	}
	~bench_collection() { std::filesystem::remove_all(dir); }

	// Members are destroyed in reverse order, so the collection is let go before the application
	// its peers were taken from. Keep app declared first.
	std::unique_ptr<qarn_application> app;
	std::filesystem::path dir;
	std::shared_ptr<qarn_collection> collection;
	collection_data saved;
};

// Each timed turn covers both the restoring of the header and the reading of the list, since the
// one has to precede the other.
void BM_collection_load_data(benchmark::State &state)
{
	bench_collection b;
	for (auto _ : state) {
		// Restoring the saved header forgets the list, as a restart does.
		(void)b.collection->unpack_data(b.saved);
		benchmark::DoNotOptimize(b.collection->load_data(false, QARN_FFL));
	}
	state.counters["tracks"] = b.collection->get_num_tracks();
	// Read after the loop, when the last load has put the list back. The cast keeps the fraction
	// that an integer division would drop.
	state.counters["bytes_per_track"] =
		static_cast<double>(b.collection->get_memory_usage()) / b.collection->get_num_tracks();
	state.SetItemsProcessed(state.iterations() * track_count);
}
BENCHMARK(BM_collection_load_data)->Unit(benchmark::kMillisecond);

void BM_collection_recompute_statistics(benchmark::State &state)
{
	bench_collection b;
	// One instant serves all iterations, so that each recomputation judges the same tracks at the
	// same time.
	const time_point_ns now = qarn_now();
	for (auto _ : state)
		benchmark::DoNotOptimize(b.collection->recompute_playability(now));
	state.counters["offline"] = b.collection->num_offline();
	state.SetItemsProcessed(state.iterations() * track_count);
}
BENCHMARK(BM_collection_recompute_statistics)->Unit(benchmark::kMillisecond);

} // namespace
