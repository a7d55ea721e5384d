// The track database files at 1,000, 10,000 and 50,000 tracks: opening (the
// whole index read into memory), loading a full record, writing the whole
// index back (every record changed: synced temporary file and rename), the
// write-back after one change (its record appended to the journal; the
// application loop's share timed, the disk work's bytes and time as
// counters) and compacting the database file.
// Every track has a full record without resource slots (the disk cache
// disabled), which keeps 50,000 of them near 190 MB. The heap an opened
// index of 20,000 tracks holds is reported as heap_kib. Through the module:
// the lookup by id that the scheduler and the prefetcher make per track, and
// the re-derivation of every track's offline flags after a key change. A
// page of a collection's new tracks sorted into the index.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/session/session_modules.h"
#include "qarn/track_db_module/track_db.h"
#include "qarn/track_db/track_db_files.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <stdlib.h>
#include <unistd.h>

namespace {

using namespace qarn;

// One database per size, made once and removed at exit.
class bench_database {
public:
	explicit bench_database(int32_t tracks)
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "track_db_bench_XXXXXX").string();
		if (::mkdtemp(pattern.data()) == nullptr)
			std::abort();
		dir_ = pattern;
		paths_ = track_db_paths::in_directory(dir_);
		auto files = open_files();
		for (int32_t i = 0; i < tracks; ++i) {
			qarn_track entry;
			entry.id = qarn_track_id("bench:track:" + std::to_string(i));
			entry.etag = "\"etag-" + std::to_string(i) + "\"";
			files->entries().push_back(entry);
			qarn_track_full full;
			std::snprintf(full.title, sizeof(full.title), "Title %d", i);
			full.index_record = &files->entries().back();
			if (files->add(full))
				std::abort();
		}
		files->set_ram_dirty();
		if (files->writeback_index() || files->shutdown())
			std::abort();
	}
	~bench_database() { std::filesystem::remove_all(dir_); }

	const std::string &dir() const noexcept { return dir_; }

	std::unique_ptr<qarn_track_db_files> open_files()
	{
		auto files = std::make_unique<qarn_track_db_files>(paths_, track_db_files_hooks{});
		files->set_disk_cache_enabled(false);
		if (files->open())
			std::abort();
		return files;
	}

private:
	std::string dir_;
	track_db_paths paths_;
};

bench_database &database(int32_t tracks)
{
	static std::map<int32_t, std::unique_ptr<bench_database>> made;
	auto &slot = made[tracks];
	if (!slot)
		slot = std::make_unique<bench_database>(tracks);
	return *slot;
}

// Heap bytes in use: the resident size would hide an index that reuses the
// memory freed by the database's making.
size_t heap_in_use()
{
	return ::mallinfo2().uordblks;
}

void BM_Open(benchmark::State &state)
{
	bench_database &db = database(static_cast<int32_t>(state.range(0)));
	for (auto _ : state) {
		auto files = db.open_files();
		benchmark::DoNotOptimize(files->db_size());
		state.PauseTiming();
		(void)files->shutdown();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LoadFull(benchmark::State &state)
{
	auto files = database(static_cast<int32_t>(state.range(0))).open_files();
	std::mt19937 random(1);
	std::uniform_int_distribution<size_t> pick(0, files->entries().size() - 1);
	for (auto _ : state) {
		qarn_track_full full;
		if (files->load_track_full(&files->entries()[pick(random)], full))
			state.SkipWithError("load failed");
		benchmark::DoNotOptimize(full.title[0]);
	}
	(void)files->shutdown();
}

void BM_WritebackIndex(benchmark::State &state)
{
	auto files = database(static_cast<int32_t>(state.range(0))).open_files();
	const uint64_t before = files->get_writeback_bytes();
	for (auto _ : state) {
		for (qarn_track &entry : files->entries())
			entry.flags |= track_flag::DIRTY;
		files->set_ram_dirty();
		if (files->writeback_index())
			state.SkipWithError("write-back failed");
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
	state.counters["bytes"] = static_cast<double>(files->get_writeback_bytes() - before) /
				  static_cast<double>(state.iterations());
	(void)files->shutdown();
}

// One record changed, then the write-back, as a durable change makes it:
// the loop's share (picking the records, the frame) is the time; the disk
// worker's (syncing the database file, appending and syncing the frame; the
// fold of the journal into the index, amortized) is disk_ms, with the bytes
// it wrote per write-back.
void BM_WritebackOneChange(benchmark::State &state)
{
	auto files = database(static_cast<int32_t>(state.range(0))).open_files();
	std::vector<qarn_track> &entries = files->entries();
	const uint64_t before = files->get_writeback_bytes();
	std::mt19937 random(1);
	std::uniform_int_distribution<size_t> pick(0, entries.size() - 1);
	duration_ns disk = 0;
	for (auto _ : state) {
		qarn_track &entry = entries[pick(random)];
		++entry.time_played;
		entry.flags |= track_flag::DIRTY;
		files->set_ram_dirty();
		std::shared_ptr<qarn_track_db_files::pending_index_writeback> pending;
		if (files->begin_index_writeback(pending) || !pending->has_work()) {
			state.SkipWithError("nothing to write back");
			break;
		}
		state.PauseTiming();
		const time_point_ns start = steady_now();
		const ret_t done = pending->run();
		disk += steady_now() - start;
		state.ResumeTiming();
		if (files->finish_index_writeback(*pending, done))
			state.SkipWithError("write-back failed");
	}
	const auto runs = static_cast<double>(state.iterations());
	state.counters["bytes"] = static_cast<double>(files->get_writeback_bytes() - before) / runs;
	state.counters["disk_ms"] = static_cast<double>(disk) / 1e6 / runs;
	(void)files->shutdown();
}

void BM_Compaction(benchmark::State &state)
{
	auto files = database(static_cast<int32_t>(state.range(0))).open_files();
	for (auto _ : state)
		if (files->garbage_collect_db(true))
			state.SkipWithError("compaction failed");
	state.SetItemsProcessed(state.iterations() * state.range(0));
	(void)files->shutdown();
}

// A page of a collection's tracks new to the index (100 records, appended
// in the catalogue's order) sorted into an index of the given size, as each
// page of a fetch does; the index grows by the pages.
void BM_SortAppendedPage(benchmark::State &state)
{
	constexpr int PAGE = 100;
	auto files = database(static_cast<int32_t>(state.range(0))).open_files();
	std::mt19937 random(1);
	int page = 0;
	for (auto _ : state) {
		state.PauseTiming();
		for (int i = 0; i < PAGE; ++i) {
			qarn_track entry;
			entry.id = qarn_track_id("bench:page:" + std::to_string(random()) + ":" + std::to_string(page));
			files->entries().push_back(entry);
		}
		++page;
		state.ResumeTiming();
		files->sort_index();
	}
	state.SetItemsProcessed(state.iterations() * PAGE);
	// The database is shared with the other benchmarks: the pages go again.
	for (qarn_track &entry : files->entries())
		if (std::string_view(entry.id.c_str()).starts_with("bench:page:"))
			entry.flags |= track_flag::DEL;
	if (files->garbage_collect_index())
		state.SkipWithError("dropping the pages failed");
	(void)files->shutdown();
}

void BM_IndexHeap(benchmark::State &state)
{
	bench_database &db = database(20000);
	for (auto _ : state) {
		const size_t before = heap_in_use();
		auto files = db.open_files();
		state.counters["heap_kib"] = static_cast<double>(heap_in_use() - before) / 1024;
		state.counters["entry_bytes"] = sizeof(qarn_track);
		(void)files->shutdown();
	}
}

// The module over a bench database, in an application of the framework's
// modules; shut down at the end of the benchmark.
class module_setup {
public:
	explicit module_setup(bench_database &db)
	{
		qarn_application_setup setup;
		register_session_modules(setup.modules);
		register_framework_modules(setup.modules);
		register_health_modules(setup.modules);
		qarn_register(setup.modules, track_db_module_descriptor);
		app = new_application(setup);
		app->get_config().set_string(config_level::ARGUMENT, db.dir(), "diskcache_dir", nullptr);
		app->get_config().set_bool(config_level::ARGUMENT, false, "diskcache", "enabled", nullptr);
		if (app->start())
			std::abort();
		track_db = app->find<qarn_track_db>();
	}
	~module_setup()
	{
		app->get_session()->request_quit("bench", QARN_FFL);
		for (int i = 0; i < 1000 && app->loop_iteration(qarn_now(), 10 * NS_PER_MS); ++i) {
		}
		app->shutdown_modules();
	}

	std::unique_ptr<qarn_application> app;
	qarn_track_db *track_db = nullptr;
};

void BM_ModuleLookup(benchmark::State &state)
{
	const auto tracks = static_cast<int32_t>(state.range(0));
	module_setup module(database(tracks));
	std::vector<qarn_track_id> ids;
	for (int32_t i = 0; i < tracks; ++i)
		ids.emplace_back("bench:track:" + std::to_string(i));
	std::mt19937 random(1);
	std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
	for (auto _ : state) {
		qarn_track *track = nullptr;
		if (module.track_db->get(ids[pick(random)], &track))
			state.SkipWithError("lookup failed");
		benchmark::DoNotOptimize(track);
	}
}

void BM_UpdateOfflineFlags(benchmark::State &state)
{
	module_setup module(database(static_cast<int32_t>(state.range(0))));
	const qarn_track_full_resource_key key(resource_type::AUDIO_DATA, content_provider_id::VADURID,
					       bitrate_t::HIGH, "bench");
	for (auto _ : state)
		if (module.track_db->update_offline_flags(key, true))
			state.SkipWithError("update_offline_flags failed");
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_ModuleLookup)->Arg(1000)->Arg(10000)->Arg(50000);
BENCHMARK(BM_UpdateOfflineFlags)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFull)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WritebackIndex)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritebackOneChange)->Arg(1000)->Arg(20000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compaction)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SortAppendedPage)->Arg(1000)->Arg(20000)->Arg(50000)->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_IndexHeap)->Iterations(1);
