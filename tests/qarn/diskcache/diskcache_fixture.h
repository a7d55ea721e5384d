#pragma once

// An application with the real disk cache, error set, task manager and
// metric collector, and a track database that records what it is told, on a
// cache directory of the test's own. Requests go through the module's entry
// points and their disk jobs run on the application loop's real worker.

#include "qarn/diskcache/diskcache.h"
#include "qarn/health/metric_collector.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/session/error_set.h"
#include "qarn/session/session.h"
#include "qarn/socket/diskio.h"
#include "qarn/track_db/track_db_interface.h"
#include "tests/qarn/fake_modules.h"
#include "tests/qarn/socket/loop_test_util.h"
#include "tests/qarn/track_db/memory_track_db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarn::test {

// The shared fake as the disk cache reports to it: it knows no tracks unless
// a test adds them, answers no flag questions and records every report.
class recording_track_db final : public memory_track_db {
public:
	recording_track_db()
	{
		added_duration_ms = 0;
		answers_flags = false;
		lists_tracks = false;
		keeps_parts = false;
		offline_duration = 1800.0;
	}
};

inline ret_t make_recording_track_db(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<recording_track_db>();
	return {};
}

inline const qarn_module_descriptor recording_track_db_descriptor{"track_db", MODULE_TRACK_DB,
								  make_recording_track_db};

// Disk figures the test sets; refreshed samples read them.
struct fake_disk {
	disk_info info{100 * DISKCACHE_MB, 1000 * DISKCACHE_MB, 10 * 1024 * DISKCACHE_MB};
	ret_t result;
	int samples = 0;

	disk_info_source source()
	{
		return [this](const std::string &, disk_info &out) {
			++samples;
			out = info;
			return result;
		};
	}
};

// The outcome of one request as its completion saw it.
struct io_outcome {
	bool done = false;
	ret_t result;
	int32_t bytes = -2;
};

class diskcache_fixture : public app_fixture {
protected:
	void SetUp() override
	{
		app_fixture::SetUp();
		cache_dir = dir;
	}
	void TearDown() override
	{
		stop();
		app_fixture::TearDown();
	}

	// Starts an application on cache_dir; configure runs before the start.
	// What a suite adds to the application's modules.
	virtual void register_more_modules(qarn_module_table &) {}

	void start(const std::function<void(qarn_config &)> &configure = {})
	{
		qarn_module_table table = make_module_table();
		qarn_register(table, session_module_descriptor);
		qarn_register(table, error_module_descriptor);
		qarn_register(table, diskcache_module_descriptor);
		qarn_register(table, recording_track_db_descriptor);
		qarn_register(table, task_manager_module_descriptor);
		qarn_register(table, metric_collector_module_descriptor);
		register_more_modules(table);
		app = make_app(std::move(table));
		app->get_config().set_string(config_level::ARGUMENT, cache_dir, "diskcache_dir", nullptr);
		if (configure)
			configure(app->get_config());
		cache = app->find<qarn_diskcache>();
		cache->set_disk_info_source(disk.source());
		track_db = app->find<recording_track_db>();
		errors = app->find<qarn_error_set_interface>();
		ASSERT_FALSE(app->start());
		drain();
	}

	// Started, with the stream slot served by the application loop.
	void start_with_slot()
	{
		start([](qarn_config &config) {
			config.set_int(config_level::ARGUMENT, 10, "diskcache_delete_log_size", nullptr);
		});
		ASSERT_FALSE(cache->register_resource(0, &app->get_loop()));
	}

	void stop()
	{
		if (!app)
			return;
		quit_and_shut_down(*app);
		app.reset();
		cache = nullptr;
		track_db = nullptr;
	}

	// Runs the application loop until nothing is left to run now.
	void drain()
	{
		for (int i = 0; i < 1000 && (app->get_loop().get_runnable_count() > 0 || !app->get_loop().get_diskio().is_idle()); ++i)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	}

	bool run_until(const std::function<bool()> &done) { return test::run_until(app->get_loop(), done); }

	static track_entry entry_of(const std::string &track_id, int32_t slot = 0, const char *cache_key = "k7")
	{
		track_entry entry;
		entry.resource_id = slot;
		entry.track_id = qarn_track_id(track_id);
		entry.resource_key = {resource_type::AUDIO_DATA, content_provider_id::ZIDU_ZODADODI, bitrate_t::NORMAL,
				      cache_key};
		entry.item_id = "PART0000";
		entry.content_type = content_type_t::OGG_VORBIS;
		return entry;
	}

	io_outcome write(const track_entry &entry, int32_t total_size, int32_t offset, const void *data,
			 int32_t size, int32_t block_size = 4096)
	{
		io_outcome outcome;
		cache->diskcache_write_cache(entry, block_size, total_size, offset, data, size,
					     [&outcome](const ret_t &result, int32_t bytes) {
						     outcome = {true, result, bytes};
					     });
		EXPECT_TRUE(run_until([&] { return outcome.done; }));
		drain();
		return outcome;
	}

	io_outcome read(const track_entry &entry, int32_t offset, void *buffer, int32_t size)
	{
		io_outcome outcome;
		cache->diskcache_read_cache(entry, 4096, offset, buffer, size,
					    [&outcome](const ret_t &result, int32_t bytes) {
						    outcome = {true, result, bytes};
					    });
		EXPECT_TRUE(run_until([&] { return outcome.done; }));
		drain();
		return outcome;
	}

	ret_t close(int32_t slot = 0)
	{
		io_outcome outcome;
		cache->diskcache_close(slot, [&outcome](const ret_t &result) { outcome = {true, result, 0}; });
		EXPECT_TRUE(run_until([&] { return outcome.done; }));
		drain();
		return outcome.result;
	}

	std::vector<std::string> notices_of(const std::string &what) const
	{
		std::vector<std::string> found;
		for (const track_db_notice &notice : track_db->notices)
			if (notice.what == what)
				found.push_back(notice.track_id);
		return found;
	}

	std::string path_of(const track_entry &entry) const
	{
		return diskcache_name(entry.track_id, entry.resource_key, 0, entry.item_id).path(cache_dir);
	}

	std::string cache_dir;
	fake_disk disk;
	std::unique_ptr<qarn_application> app;
	qarn_diskcache *cache = nullptr;
	recording_track_db *track_db = nullptr;
	qarn_error_set_interface *errors = nullptr;
};

} // namespace qarn::test
