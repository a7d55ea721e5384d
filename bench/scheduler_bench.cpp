// One step of a scheduling run as the application thread takes it, under the
// timeline and future locks: a weighted-shuffle pick over a 10,000-track
// collection with 1,000 blocked tracks, measured against a cache built from a
// 500-entry timeline. The modules are the player's own: the track database
// with its files in a scratch directory, its tracks synced as a fetch leaves
// them (so the legal check measures each against the clock), the
// blocked-tracks module its playability check asks, the scheduler that rules
// on every candidate, and a collection as a complete fetch leaves it, picked
// from by the pick every source shares, and the log module with the
// player's default filters, which build no DEBUG record (such as the one of
// each blocked track). The playback thread waits at most 10 ms for the lock,
// so the goal is a step under 0.5 ms, and a whole future (cache and five
// steps) under 5 ms.

#include "bench/scratch_app.h"
#include "qarn/blocked_track/blocked_track.h"
#include "qarn/collection_db/collection.h"
#include "qarn/config.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/session/session_modules.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/schedulable_source.h"
#include "qarn/timeline/schedule_builder.h"
#include "qarn/timeline/scheduler.h"
#include "qarn/timeline/scheduling_session.h"
#include "qarn/timeline/shuffle.h"
#include "qarn/track/track.h"
#include "qarn/track_db_module/track_db.h"
#include "tests/qarn/collection_db/collection_peers_of.h"
#include "util/json.h"

#include <benchmark/benchmark.h>
#include "util/nlohmann_json.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <stdlib.h>

using namespace qarn;

namespace {

constexpr int32_t num_tracks = 10000;
constexpr int32_t num_blocked = 1000;
constexpr int32_t timeline_size = 500;
constexpr int32_t future_length = 5;
constexpr time_point_ns t0 = 1'790'000'000 * NS_PER_SEC;
constexpr duration_ns track_length = 180 * NS_PER_SEC;

std::string track_name(int32_t i)
{
	return "catalogue:track:" + std::to_string(1000000 + i);
}

void check(const ret_t &ret)
{
	if (ret) {
		std::fprintf(stderr, "bench setup failed: %s\n", ret_to_string(ret).c_str());
		std::abort();
	}
}

// Plays its collection in weighted shuffle, as a collection channel does.
class shuffle_source final : public qarn_schedulable_source {
public:
	shuffle_source(qarn_application *app, std::shared_ptr<qarn_collection> collection)
		: qarn_schedulable_source({app, app->find<qarn_track_db_interface>(), app->find<qarn_scheduler_interface>()},
					  qarn_source_type::collection),
		  collection_(std::move(collection))
	{
	}
	const std::string &get_id() const override { return collection_->get_id(); }
	std::string get_name() const override { return "bench"; }
	bool has_ondemand() const override { return false; }
	void clear_ondemand() override {}
	qarn_play_context *get_play_context_for_rewind(const qarn_rewind_context &) override { return &context; }
	ret_t get_track_to_prefetch(const std::string &, qarn_prefetch_entry *, int32_t *, play_mode_setting,
				    time_point_ns) override
	{
		return {};
	}
	qarn_track_choice calculate_track_to_play_at(qarn_scheduling_session &session, time_point_ns start,
						     int32_t pos, play_mode_setting mode, int64_t,
						     qarn_timeline_entry &entry) override
	{
		const qarn_collection_pick_context pick{collection_, &context, collection_->get_id_hash(), 0,
							context.change_id, context.position};
		return calculate_track_to_play_from_collection_at(*this, pick, session, start, pos, mode, entry);
	}
	ret_t prepare_schedule() override { return {}; }

	qarn_play_context context;

private:
	std::shared_ptr<qarn_collection> collection_;
};

// The modules in an application of the framework's, over a scratch
// directory removed at the end.
struct bench_world {
	bench_world()
		: scratch("scheduler_bench", modules(),
			  [](qarn_config &config) { config.set_bool(config_level::ARGUMENT, false, "diskcache", "enabled", nullptr); }),
		  app(scratch.app.get())
	{
		track_db = app->find<qarn_track_db>();
		blocked = app->find<qarn_blocked_track>();
		scheduler = app->find<qarn_scheduler>();
		track_db->set_neighbours({{}, {}, {}, [this](const qarn_track_id &id) { return blocked->is_blocked(id); }});

		std::vector<fetched_track> listed;
		for (int32_t i = 0; i < num_tracks; ++i) {
			qarn_track *track = nullptr;
			check(track_db->get_or_add(qarn_track_id(track_name(i)), &track));
			track->num_artists = 2;
			track->artist_hashes[0] = static_cast<uint32_t>(i % 2000 + 1);
			track->artist_hashes[1] = static_cast<uint32_t>(i % 37 + 5000);
			track->album_hash = static_cast<uint32_t>(i % 3000 + 1);
			track->duration_ms = 180000;
			track->flags = i % 3 == 0 ? track_flag::OFFLINE : 0;
			// As a fetch leaves it: its legal window runs from the sync.
			track->mark_synced(qarn_now());
			qarn_track_full full;
			std::snprintf(full.title, sizeof(full.title), "Title %d", i);
			full.index_record = track;
			check(track_db->save_track_full(full));
			listed.push_back({{track->id, false}, track_length});
		}
		track_db->sort_index();
		for (int32_t i = 0; i < num_blocked; ++i) {
			json_ptr change = json_make_object();
			json_add_string(change.get(), "track_id", track_name(i * (num_tracks / num_blocked)));
			json_add_bool(change.get(), "blocked", true);
			check(blocked->apply_json(change.get()));
		}

		collection = qarn_collection::create(test::collection_peers_of(app), "catalogue:playlist:bench", {});
		nlohmann::json playlist{{"id", "catalogue:playlist:bench"}, {"name", "Bench"}, {"snapshot", "s1"}};
		playlist["presets"]["playbackMode"] = "shuffle";
		check(collection->load_json(playlist));
		check(collection->set_tracks(listed, false, t0));
		source = std::make_unique<shuffle_source>(app, collection);

		timeline.reset(timeline_size);
		for (int32_t i = 0; i < timeline_size; ++i) {
			qarn_timeline_entry entry(radio_entry);
			qarn_track *track = nullptr;
			check(track_db->get(qarn_track_id(track_name((i * 7919) % num_tracks)), &track));
			entry.set_track(*track, content_provider_id::NONE, bitrate_t::NA);
			entry.collection_id_hash = collection->get_id_hash();
			entry.playback_start = t0 + i * track_length;
			entry.flags = i + 1 < timeline_size ? timeline_flag::Played | timeline_flag::Stopped
							   : timeline_flag::Started;
			check(timeline.append_entry(entry));
		}
	}
	~bench_world()
	{
		source.reset();
		collection.reset();
	}

	static qarn_application_setup modules()
	{
		qarn_application_setup setup;
		register_session_modules(setup.modules);
		register_framework_modules(setup.modules);
		register_health_modules(setup.modules);
		qarn_register(setup.modules, log_module_descriptor);
		qarn_register(setup.modules, track_db_module_descriptor);
		qarn_register(setup.modules, blocked_track_module_descriptor);
		qarn_register(setup.modules, scheduler_module_descriptor);
		return setup;
	}

	void start_session()
	{
		session.shuffle_settings = qarn_shuffle_settings(app->get_config(), track_db, scheduler);
		session.shuffle_cache.init(timeline);
		session.play_pos = timeline.get_last_play_pos();
		session.start_pos = session.play_pos;
		session.schedule_time = t0 + timeline_size * track_length;
		session.play_mode = PLAY_MODE_SHUFFLE;
		session.done = false;
		check(builder.prime_future(future_length));
	}

	bench::scratch_app scratch;
	qarn_application *app;
	qarn_track_db *track_db = nullptr;
	qarn_blocked_track *blocked = nullptr;
	qarn_scheduler *scheduler = nullptr;
	std::shared_ptr<qarn_collection> collection;
	std::unique_ptr<shuffle_source> source;
	qarn_timeline_entries timeline{timeline_size, "timeline"};
	qarn_timeline_entries future{0, "future_timeline"};
	qarn_schedule_builder builder{{&timeline, &future, nullptr, nullptr}};
	qarn_scheduling_session session;
};

bench_world &world()
{
	static bench_world made;
	return made;
}

void BM_schedule_step(benchmark::State &state)
{
	bench_world &w = world();
	w.start_session();
	for (auto _ : state) {
		// Each step fills the same position again, as a rerun does.
		w.session.play_pos = w.session.start_pos;
		auto placed = w.builder.schedule_track(w.session, *w.source);
		if (placed.first == track_search_result::NO_TRACK_FOUND)
			state.SkipWithError("no track placed");
		benchmark::DoNotOptimize(placed);
	}
}
BENCHMARK(BM_schedule_step)->Unit(benchmark::kMicrosecond);

void BM_full_future(benchmark::State &state)
{
	bench_world &w = world();
	for (auto _ : state) {
		w.start_session();
		for (int32_t i = 0; i < future_length; ++i) {
			auto placed = w.builder.schedule_track(w.session, *w.source);
			benchmark::DoNotOptimize(placed);
		}
	}
}
BENCHMARK(BM_full_future)->Unit(benchmark::kMillisecond);

} // namespace
