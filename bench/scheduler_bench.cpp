// One step of a scheduling run as the application thread takes it, under the
// timeline and future locks: a weighted-shuffle pick over a 10,000-track
// collection with 1,000 blocked tracks, measured against a cache built from a
// 500-entry timeline. The playback thread waits at most 10 ms for the lock,
// so the goal is a step under 1 ms, and a whole future (cache and five
// steps) under 5 ms.

#include "qarn/collection/schedulable_collection_interface.h"
#include "qarn/collection/schedulable_source_interface.h"
#include "qarn/config.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/play_order.h"
#include "qarn/timeline/schedule_builder.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/scheduling_session.h"
#include "qarn/timeline/shuffle.h"
#include "qarn/track/track.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/string.h"

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

class bench_track_db final : public qarn_track_db_interface {
public:
	bench_track_db() : qarn_track_db_interface(MODULE_TRACK_DB, "track_db")
	{
		for (int32_t i = 0; i < num_tracks; ++i) {
			qarn_track track;
			track.id = qarn_track_id(track_name(i));
			track.num_artists = 2;
			track.artist_hashes[0] = static_cast<uint32_t>(i % 2000 + 1);
			track.artist_hashes[1] = static_cast<uint32_t>(i % 37 + 5000);
			track.album_hash = static_cast<uint32_t>(i % 3000 + 1);
			track.duration_ms = 180000;
			track.flags = i % 3 == 0 ? track_flag::OFFLINE : 0;
			tracks.emplace(track.id.get_hash(), track);
		}
	}
	ret_t get(const qarn_track_id &id, qarn_track **out) override
	{
		const auto found = tracks.find(id.get_hash());
		*out = found == tracks.end() ? nullptr : &found->second;
		return *out ? ret_t{} : qarn_make_ret(FAIL_NOT_FOUND, QARN_FFL);
	}
	json_ptr track_to_json(const qarn_track *, int32_t) override { return {}; }
	ret_t set_offline(const qarn_track_id &, const qarn_track_full_resource_key &, int32_t, int32_t, int32_t,
			  content_type_t) override
	{
		return {};
	}
	ret_t clear_offline(const qarn_track_id &, const qarn_track_full_resource_key &, int32_t) override { return {}; }
	double offline_duration_secs() override { return 0; }
	ret_t get_track_flags(const qarn_track_id &, uint64_t *) override { return qarn_make_ret(FAIL_NOT_FOUND, QARN_FFL); }
	ret_t change_flags(const qarn_track_id &, uint64_t, uint64_t, qarn_ffl) override
	{
		return qarn_make_ret(FAIL_NOT_FOUND, QARN_FFL);
	}
	ret_t load_track_full(qarn_track *, qarn_track_full &) override { return qarn_make_ret(FAIL_NOT_FOUND, QARN_FFL); }
	bool is_read_only() override { return true; }
	int32_t get_track_count() override { return static_cast<int32_t>(tracks.size()); }
	qarn_track *get_track_by_index(int32_t) override { return nullptr; }

	std::unordered_map<uint32_t, qarn_track> tracks;
};

class bench_scheduler final : public qarn_scheduler_interface {
public:
	bench_scheduler() : qarn_scheduler_interface(MODULE_SCHEDULER, "scheduler")
	{
		for (int32_t i = 0; i < num_blocked; ++i)
			blocked.insert(qarn_track_id(track_name(i * (num_tracks / num_blocked))).get_hash());
	}
	std::string get_last_result_text() override { return {}; }
	int32_t get_num_rewinds() override { return 0; }
	channel_state get_channel_state_now() override { return channel_state::active_slot; }
	std::string get_channel_id() override { return {}; }
	ret_t abort_and_reschedule(qarn_ffl) override { return {}; }
	bool is_schedulable(const qarn_track &track) override { return !blocked.contains(track.id.get_hash()); }
	void set_schedule_step_delay(duration_ns) override {}
	void set_entry_decorator(std::unique_ptr<qarn_timeline_entry_decorator>) override {}
	qarn_timeline_entries &get_future() override { return unused; }
	bool is_future_ready() override { return true; }
	bool is_future_applicable(int32_t) override { return true; }
	ret_t request_new_future(qarn_ffl, double) override { return {}; }

	std::unordered_set<uint32_t> blocked;
	qarn_timeline_entries unused{0, "unused"};
};

class bench_collection final : public qarn_schedulable_collection_interface {
public:
	bench_collection()
	{
		for (int32_t i = 0; i < num_tracks; ++i)
			entries.push_back({qarn_track_id(track_name(i)), false});
	}
	const std::string &get_id() const override { return id_; }
	uint32_t get_id_hash() const override { return fnv1a_32_cstr(id_.c_str()); }
	std::string get_collection_type() const override { return "playlist"; }
	play_order_t get_play_order() const override { return play_order_t::shuffled; }
	int32_t get_num_tracks() const override { return num_tracks; }
	ret_t get_track_entry(int32_t index, const collection_entry **out) const override
	{
		*out = &entries[static_cast<size_t>(index)];
		return {};
	}
	bool is_ready() const override { return true; }

	std::vector<collection_entry> entries;

private:
	std::string id_ = "catalogue:playlist:bench";
};

// Plays its collection in weighted shuffle, as a collection channel does.
class shuffle_source final : public qarn_schedulable_source_interface {
public:
	shuffle_source(bench_collection &collection, bench_track_db &track_db)
		: collection_(collection), track_db_(track_db)
	{
	}
	const std::string &get_id() const override { return collection_.get_id(); }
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
						     int32_t pos, play_mode_setting, int64_t,
						     qarn_timeline_entry &entry) override
	{
		qarn_shuffle_score score;
		int32_t index = -1;
		const int32_t before = context.position;
		if (ret_t ret = qarn_shuffle_collection_one(session.shuffle_settings, session, collection_, context, pos,
							    start, &score, &index))
			return {qarn_track_choice::NOT_FOUND, ret};
		qarn_track *track = nullptr;
		(void)track_db_.get(collection_.entries[static_cast<size_t>(index)].track_id, &track);
		entry.set_track(*track, content_provider_id::NONE, bitrate_t::NA);
		entry.playback_start = start;
		entry.collection_id_hash = collection_.get_id_hash();
		entry.collection_index = index;
		entry.score = score;
		entry.rewind_ctx = {collection_.get_id_hash(), 0, context.change_id, before};
		return {qarn_track_choice::FOUND, {}};
	}
	ret_t prepare_schedule() override { return {}; }

	qarn_play_context context;

private:
	bench_collection &collection_;
	bench_track_db &track_db_;
};

struct bench_world {
	bench_world()
	{
		timeline.reset(timeline_size);
		for (int32_t i = 0; i < timeline_size; ++i) {
			qarn_timeline_entry entry(radio_entry);
			qarn_track *track = nullptr;
			(void)track_db.get(qarn_track_id(track_name((i * 7919) % num_tracks)), &track);
			entry.set_track(*track, content_provider_id::NONE, bitrate_t::NA);
			entry.collection_id_hash = collection.get_id_hash();
			entry.playback_start = t0 + i * track_length;
			entry.flags = i + 1 < timeline_size ? timeline_flag::Played | timeline_flag::Stopped
							   : timeline_flag::Started;
			(void)timeline.append_entry(entry);
		}
	}

	void start_session()
	{
		session.shuffle_settings = qarn_shuffle_settings(config, &track_db, &scheduler);
		session.shuffle_cache.init(timeline);
		session.play_pos = timeline.get_last_play_pos();
		session.start_pos = session.play_pos;
		session.schedule_time = t0 + timeline_size * track_length;
		session.done = false;
		(void)builder.prime_future(future_length);
	}

	qarn_config config;
	bench_track_db track_db;
	bench_scheduler scheduler;
	bench_collection collection;
	shuffle_source source{collection, track_db};
	qarn_timeline_entries timeline{timeline_size, "timeline"};
	qarn_timeline_entries future{0, "future_timeline"};
	qarn_schedule_builder builder{{&timeline, &future, &track_db, nullptr}};
	qarn_scheduling_session session;
};

void BM_schedule_step(benchmark::State &state)
{
	bench_world world;
	world.start_session();
	for (auto _ : state) {
		// Each step fills the same position again, as a rerun does.
		world.session.play_pos = world.session.start_pos;
		auto placed = world.builder.schedule_track(world.session, world.source);
		benchmark::DoNotOptimize(placed);
	}
}
BENCHMARK(BM_schedule_step)->Unit(benchmark::kMicrosecond);

void BM_full_future(benchmark::State &state)
{
	bench_world world;
	for (auto _ : state) {
		world.start_session();
		for (int32_t i = 0; i < future_length; ++i) {
			auto placed = world.builder.schedule_track(world.session, world.source);
			benchmark::DoNotOptimize(placed);
		}
	}
}
BENCHMARK(BM_full_future)->Unit(benchmark::kMillisecond);

} // namespace
