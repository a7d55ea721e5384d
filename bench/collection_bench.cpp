// A collection of 10,000 tracks: reading its track file into the track list
// (each id looked up in the track database, here an index in memory) and
// recomputing its statistics over the track database's records; the
// counters give the memory the collection reports per track.

#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/collection_db/collection.h"
#include "qarn/config.h"
#include "qarn/framework_modules.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/json.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <unordered_map>

using namespace qarn;

namespace {

constexpr int32_t track_count = 10000;

// The index as a hash map by id text.
class bench_track_db final : public qarn_track_db_interface {
public:
	bench_track_db() : qarn_track_db_interface(MODULE_TRACK_DB, "track_db") {}
	ret_t get(const qarn_track_id &id, qarn_track **out) override
	{
		const auto it = tracks.find(std::string(id.view()));
		if (it == tracks.end())
			return QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.view());
		*out = &it->second;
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
	ret_t get_track_flags(const qarn_track_id &id, uint64_t *flags) override
	{
		qarn_track *track = nullptr;
		if (ret_t ret = get(id, &track))
			return ret;
		*flags = track->flags;
		return {};
	}
	ret_t change_flags(const qarn_track_id &id, uint64_t set, uint64_t clear, qarn_ffl) override
	{
		qarn_track *track = nullptr;
		if (ret_t ret = get(id, &track))
			return ret;
		track->flags = (track->flags | set) & ~clear;
		return {};
	}
	ret_t load_track_full(qarn_track *, qarn_track_full &) override
	{
		return QARN_RET(FAIL_NOT_FOUND, "Track was not found on disk");
	}
	bool is_read_only() override { return false; }
	int32_t get_track_count() override { return static_cast<int32_t>(tracks.size()); }
	qarn_track *get_track_by_index(int32_t) override { return nullptr; }

	std::unordered_map<std::string, qarn_track> tracks;
};

ret_t make_bench_track_db(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<bench_track_db>();
	return {};
}
const qarn_module_descriptor bench_track_db_descriptor{"track_db", MODULE_TRACK_DB, make_bench_track_db};

struct bench_collection {
	bench_collection()
	{
		qarn_application_setup setup;
		register_framework_modules(setup.modules);
		qarn_register(setup.modules, bench_track_db_descriptor);
		app = new_application(setup);
		dir = std::filesystem::temp_directory_path() / "collection_bench";
		std::filesystem::create_directories(dir);
		app->get_config().set_string(config_level::ARGUMENT, dir.string(), "diskcache_dir", nullptr);
		auto *db = app->find<bench_track_db>();
		collection = qarn_collection::create(app.get(), "catalogue:playlist:0123456789abcdef", {});
		(void)collection->load_json({{"id", collection->get_id()}, {"name", "Bench"}, {"snapshot", "s1"}});
		std::vector<fetched_track> list;
		for (int32_t i = 0; i < track_count; ++i) {
			const std::string id = "catalogue:track:" + std::to_string(1000000 + i);
			qarn_track &track = db->tracks[id];
			track.id = qarn_track_id(id);
			track.duration_ms = 200000;
			track.flags = i % 3 == 0 ? track_flag::OFFLINE : 0;
			list.push_back({{track.id, false}, 200 * NS_PER_SEC});
		}
		(void)collection->set_tracks(list, false, qarn_now());
		(void)collection->pack_data(saved);
	}
	~bench_collection() { std::filesystem::remove_all(dir); }

	std::unique_ptr<qarn_application> app;
	std::filesystem::path dir;
	std::shared_ptr<qarn_collection> collection;
	collection_data saved;
};

void BM_collection_load_data(benchmark::State &state)
{
	bench_collection b;
	for (auto _ : state) {
		// Restoring the saved header forgets the list, as a restart does.
		(void)b.collection->unpack_data(b.saved);
		benchmark::DoNotOptimize(b.collection->load_data(false, QARN_FFL));
	}
	state.counters["tracks"] = b.collection->get_num_tracks();
	state.counters["bytes_per_track"] =
		static_cast<double>(b.collection->get_memory_usage()) / b.collection->get_num_tracks();
	state.SetItemsProcessed(state.iterations() * track_count);
}
BENCHMARK(BM_collection_load_data)->Unit(benchmark::kMillisecond);

void BM_collection_recompute_statistics(benchmark::State &state)
{
	bench_collection b;
	const time_point_ns now = qarn_now();
	for (auto _ : state)
		benchmark::DoNotOptimize(b.collection->recompute_playability(now));
	state.counters["offline"] = b.collection->num_offline();
	state.SetItemsProcessed(state.iterations() * track_count);
}
BENCHMARK(BM_collection_recompute_statistics)->Unit(benchmark::kMillisecond);

} // namespace
