#pragma once

// An application with the real disk cache, timeline, task manager and
// command registry, the cleaner module, a fake playback module whose play
// position the test sets, and an in-memory track database that knows the
// flags, parts and sizes of the test's tracks. The cache directory is real.

#include "qarn/diskcache_cleaner/clean_module.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/session/session_modules.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "tests/qarn/diskcache_cleaner/clean_track_db.h"
#include "tests/qarn/fake_modules.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qarn::test {

class clean_fixture : public app_fixture {
protected:
	static inline const qarn_track_full_resource_key KEY{resource_type::AUDIO_DATA, content_provider_id::KELVANE,
							     bitrate_t::HIGH, "key1"};

	void SetUp() override
	{
		app_fixture::SetUp();
		qarn_module_table modules = make_module_table();
		register_session_modules(modules);
		register_framework_modules(modules);
		register_health_modules(modules);
		qarn_register(modules, timezone_module_descriptor);
		qarn_register(modules, timeline_module_descriptor);
		qarn_register(modules, fake_descriptor<MODULE_PLAYBACK>);
		qarn_register(modules, clean_track_db_descriptor);
		qarn_register(modules, diskcache_module_descriptor);
		qarn_register(modules, clean_module_descriptor);
		app = make_app(std::move(modules));
		app->get_config().set_int64(config_level::ARGUMENT, 100, "diskcache_max_mb_hard", nullptr);
		app->get_config().set_int(config_level::ARGUMENT, 0, "diskcache_remain_mb", nullptr);
		app->get_config().set_int(config_level::ARGUMENT, 500, "diskcache_delete_log_size", nullptr);
		cache = app->find<qarn_diskcache>();
		cache->set_disk_info_source([](const std::string &, disk_info &out) {
			out = {100 * DISKCACHE_MB, 1000 * DISKCACHE_MB, 10 * 1024 * DISKCACHE_MB};
			return ret_t{};
		});
		ASSERT_FALSE(app->start());
		track_db = app->find<clean_track_db>();
		timeline = app->find<qarn_timeline>();
		cleaner = app->find<qarn_clean_mod>();
		ASSERT_NE(cleaner, nullptr);
		track_db->flagged = KEY;
		ASSERT_FALSE(cache->create_cache_directories());
		drain();
	}

	void TearDown() override
	{
		if (app)
			quit_and_shut_down(*app);
		app.reset();
		app_fixture::TearDown();
	}

	void drain()
	{
		for (int i = 0; i < 200 && app->get_loop().get_runnable_count() > 0; ++i)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	}

	clean_peers peers() const
	{
		clean_peers p;
		p.app = app.get();
		p.diskcache = cache;
		p.track_db = track_db;
		p.timeline = timeline;
		p.playback = app->find<qarn_playback_interface>();
		return p;
	}

	// Writes a file of a few bytes at the cache's place for the name.
	std::string put(const std::string &track, const qarn_track_full_resource_key &key = KEY, int32_t part = 0)
	{
		const diskcache_name name(qarn_track_id(track), key, part, diskcache_part_name(part));
		const std::string path = name.path(cache->get_diskcache_dir());
		std::ofstream(path) << "data of " << track;
		return path;
	}

	// A stored track: its file and its record of size bytes.
	std::string stored(const std::string &track, int32_t size, uint64_t flags = 0, time_point_ns played = 0)
	{
		track_db->add(track, KEY, size, flags, played);
		return put(track);
	}

	void append_timeline(const std::string &track)
	{
		qarn_timeline_entry entry(radio_entry);
		entry.track_id = qarn_track_id(track);
		entry.config_data = radio_data("scrobble-" + track);
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		ASSERT_FALSE(timeline->get_entries().append_entry(entry));
	}

	void set_play_pos(int32_t pos) { world->behaviour[MODULE_PLAYBACK].current_play_pos = pos; }

	// Runs a whole job the way the module's slices do, without the pauses.
	static void run_job(qarn_clean &job)
	{
		job.load_targets();
		ASSERT_FALSE(job.parse_file_tree());
		job.hand_over_counts();
		for (int i = 0; i < 1000 && !job.iterate_instant_removals(); ++i) {
		}
		for (int i = 0; i < 1000 && !job.iterate_purge_list(); ++i) {
		}
		if (!job.dry_run())
			job.hand_over_counts();
	}

	std::unique_ptr<qarn_application> app;
	qarn_diskcache *cache = nullptr;
	clean_track_db *track_db = nullptr;
	qarn_timeline *timeline = nullptr;
	qarn_clean_mod *cleaner = nullptr;
};

} // namespace qarn::test
