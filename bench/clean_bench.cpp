// A clean run over a cache of 10,000 files (8,000 stored tracks, 1,500 cut
// downloads nobody wants, 500 of another device's key), driven step by step
// as the cleaner's slices drive it. Reported: the longest step, which is one
// turn of the application loop, and the longest wait of a thread that takes
// the timeline lock over and over meanwhile, as the playback thread does:
// the hold time the cleaner imposes on it. The timeline holds 500 entries.

#include "qarn/app.h"
#include "qarn/diskcache/cleaner/clean_job.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/framework_modules.h"
#include "qarn/log/log.h"
#include "qarn/session.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track_db/track_db_interface.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <unistd.h>

namespace {

using namespace qarn;

const qarn_track_full_resource_key KEY{resource_type::AUDIO_DATA, content_provider_id::KELVANE, bitrate_t::HIGH,
				       "benchkey"};

class bench_track_db final : public qarn_track_db_interface {
public:
	bench_track_db() : qarn_track_db_interface(MODULE_TRACK_DB, "track_db") {}

	void add(const std::string &id, int32_t size, time_point_ns played)
	{
		qarn_track &track = tracks[id];
		track.id = qarn_track_id(id);
		track.time_played = played;
		qarn_track_full &full = fulls[id];
		full.id = track.id;
		qarn_track_full_resource_value &value = full.resources[KEY];
		value.total_parts = 1;
		value.part_size[0] = size;
		value.part_content_type[0] = content_type_t::OGG_VORBIS;
		value.update_hash();
	}

	ret_t get(const qarn_track_id &id, qarn_track **out) override
	{
		const auto found = tracks.find(std::string(id.view()));
		*out = found != tracks.end() ? &found->second : nullptr;
		return *out ? ret_t{} : QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.c_str());
	}
	json_ptr track_to_json(const qarn_track *, int32_t) override { return json_make_object(); }
	ret_t set_offline(const qarn_track_id &, const qarn_track_full_resource_key &, int32_t, int32_t, int32_t,
			  content_type_t) override
	{
		return {};
	}
	ret_t clear_offline(const qarn_track_id &, const qarn_track_full_resource_key &, int32_t) override { return {}; }
	double offline_duration_secs() override { return 0.0; }
	ret_t get_track_flags(const qarn_track_id &, uint64_t *) override { return QARN_RET(FAIL_NOT_FOUND, "none"); }
	ret_t change_flags(const qarn_track_id &, uint64_t, uint64_t, qarn_ffl) override
	{
		return QARN_RET(FAIL_NOT_FOUND, "none");
	}
	ret_t load_track_full(qarn_track *track, qarn_track_full &out) override
	{
		out = fulls.at(std::string(track->id.view()));
		return {};
	}
	bool is_read_only() override { return false; }
	int32_t get_track_count() override { return static_cast<int32_t>(tracks.size()); }
	qarn_track *get_track_by_index(int32_t) override { return nullptr; }
	qarn_track_full_resource_key get_flagged_resource_key() override { return KEY; }

	std::map<std::string, qarn_track> tracks;
	std::map<std::string, qarn_track_full> fulls;
};

ret_t make_bench_track_db(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<bench_track_db>();
	return {};
}

const qarn_module_descriptor bench_track_db_descriptor{"track_db", MODULE_TRACK_DB, make_bench_track_db};

void BM_CleanRunOverTenThousandFiles(benchmark::State &state)
{
	global_log_state.enabled_tags[static_cast<size_t>(log_severity::DEBUG)].store(0);
	global_log_state.enabled_tags[static_cast<size_t>(log_severity::INFO)].store(0);
	std::string directory = (std::filesystem::temp_directory_path() / "clean_bench_XXXXXX").string();
	if (::mkdtemp(directory.data()) == nullptr) {
		state.SkipWithError("no scratch directory");
		return;
	}
	qarn_application_setup setup;
	register_framework_modules(setup.modules);
	qarn_register(setup.modules, timezone_module_descriptor);
	qarn_register(setup.modules, timeline_module_descriptor);
	qarn_register(setup.modules, bench_track_db_descriptor);
	qarn_register(setup.modules, diskcache_module_descriptor);
	std::unique_ptr<qarn_application> app = new_application(setup);
	app->get_config().set_string(config_level::ARGUMENT, directory, "diskcache_dir", nullptr);
	app->get_config().set_int(config_level::ARGUMENT, 0, "shutdown_wait_time_ms", nullptr);
	if (app->start()) {
		state.SkipWithError("the application did not start");
		return;
	}
	auto *cache = app->find<qarn_diskcache_interface>();
	auto *db = app->find<bench_track_db>();
	auto *timeline = app->find<qarn_timeline>();
	(void)cache->create_cache_directories();
	for (int i = 0; i < 500; ++i) {
		qarn_timeline_entry entry(radio_entry);
		entry.track_id = qarn_track_id("timeline-" + std::to_string(i));
		entry.config_data = radio_data("s" + std::to_string(i));
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		(void)timeline->get_entries().append_entry(entry);
	}
	clean_peers peers{app.get(), cache, db, timeline};
	const int64_t target = [&] {
		qarn_clean probe(peers, true);
		probe.load_targets();
		return probe.target_size_bytes();
	}();
	const auto size = static_cast<int32_t>(std::max<int64_t>(target / 7900, 1));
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
			db->add(id, size, (1 + i) * NS_PER_SEC);
			put(id, KEY);
		}
		for (int i = 0; i < 1500; ++i)
			put("cut-" + std::to_string(i), KEY);
		for (int i = 0; i < 500; ++i)
			put("foreign-" + std::to_string(i), other);
		std::atomic<bool> stop{false};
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
		const auto step = [&](auto &&fn) {
			const time_point_ns start = steady_now();
			const bool finished = fn();
			longest_step = std::max(longest_step, steady_now() - start);
			++steps;
			return finished;
		};
		step([&] {
			job.load_targets();
			(void)job.parse_file_tree();
			job.hand_over_counts();
			return true;
		});
		while (!step([&] { return job.iterate_instant_removals(); })) {
		}
		while (!step([&] { return job.iterate_purge_list(); })) {
		}
		state.PauseTiming();
		stop = true;
		playback.join();
		state.ResumeTiming();
	}
	state.counters["longest_loop_turn_ms"] = static_cast<double>(longest_step) / 1e6;
	state.counters["longest_timeline_lock_wait_us"] = static_cast<double>(longest_wait) / 1e3;
	state.counters["steps"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
	app->get_session()->request_quit("bench", QARN_FFL);
	for (int i = 0; i < 1000 && app->loop_iteration(qarn_now(), 10 * NS_PER_MS); ++i) {
	}
	app->shutdown_modules();
	app.reset();
	std::filesystem::remove_all(directory);
}
BENCHMARK(BM_CleanRunOverTenThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
