#pragma once

// The planner in an application with the real track database, disk cache,
// timeline and task manager (on a clock the test steps), a fake future the
// test fills, a channel store holding the zone's fake channel, a fake
// playback module whose play position the test sets, and a listener that
// records the prefetch events.

#include "qarn/channel/channel_store_interface.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/event.h"
#include "qarn/prefetch_planner/prefetch_planner.h"
#include "qarn/session/session.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track_db_module/track_db.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/task_fixture.h"
#include "tests/qarn/timeline/fake_future.h"
#include "tests/qarn/timeline/fake_sources.h"
#include "util/thread_role.h"

#include <cstring>
#include <string>
#include <vector>

namespace qarn::test {

constexpr duration_ns MINUTE = 60 * NS_PER_SEC;

class store_module final : public qarn_module_instance, public qarn_channel_store_interface {
public:
	store_module() : qarn_module_instance(MODULE_CHANNEL_DB, "channel_db") {}
	std::shared_ptr<qarn_channel_interface> get_or_create(const std::string &id, qarn_channel_type type) override
	{
		return store.get_or_create(id, type);
	}
	std::shared_ptr<qarn_channel_interface> get_channel(const std::string &id) override
	{
		return store.get_channel(id);
	}
	qarn_queue_source_interface *get_queue_source() override { return nullptr; }
	std::vector<std::string> get_recent_channel_ids() override { return {}; }

	fake_channel_store store;
};

template <typename T>
ret_t make_test_module(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<T>();
	return {};
}

inline const qarn_module_descriptor fake_future_descriptor{"scheduler", MODULE_SCHEDULER,
							   make_test_module<fake_future_provider>};
inline const qarn_module_descriptor store_module_descriptor{"channel_db", MODULE_CHANNEL_DB,
							    make_test_module<store_module>};

class prefetch_fixture : public app_fixture {
protected:
	void SetUp() override
	{
		app_fixture::SetUp();
		qarn_module_table table = framework_table();
		qarn_register(table, fake_soundzone_descriptor);
		qarn_register(table, timezone_module_descriptor);
		qarn_register(table, timeline_module_descriptor);
		qarn_register(table, fake_descriptor<MODULE_PLAYBACK>);
		qarn_register(table, track_db_module_descriptor);
		qarn_register(table, diskcache_module_descriptor);
		qarn_register(table, fake_future_descriptor);
		qarn_register(table, store_module_descriptor);
		qarn_register(table, prefetch_module_descriptor);
		app = make_app(std::move(table));
		qarn_config &config = app->get_config();
		config.set_int64(config_level::ARGUMENT, 100, "diskcache_max_mb_hard", nullptr);
		config.set_int(config_level::ARGUMENT, 0, "diskcache_remain_mb", nullptr);
		config.set_string(config_level::ARGUMENT, "high", "bitrate", nullptr);
		configure(config);
		cache = app->find<qarn_diskcache>();
		cache->set_disk_info_source([](const std::string &, disk_info &out) {
			out = {100 * DISKCACHE_MB, 1000 * DISKCACHE_MB, 10 * 1024 * DISKCACHE_MB};
			return ret_t{};
		});
		tm = app->find<qarn_task_manager>();
		tm->set_clock({[this] { return clock.steady; }, [this] { return clock.wall; },
			       [this] { return clock.random; }});
		ASSERT_FALSE(app->start());
		db = app->find<qarn_track_db>();
		planner = app->find<qarn_prefetch>();
		future = app->find<fake_future_provider>();
		store = app->find<store_module>();
		ASSERT_NE(planner, nullptr);
		app->find<qarn_session>()->set_online_state(qarn_session::ONLINE, QARN_FFL);
		app->add_event_listener("prefetch test", [this](const qarn_event &event) {
			if (event.type == L_PREFETCH_DID_COMPLETE)
				fired.push_back("complete " + std::get<qarn_event_track>(event.data).track_id);
			if (event.type == L_PREFETCH_DID_FAIL) {
				const auto &failed = std::get<qarn_event_prefetch_failed>(event.data);
				fired.push_back(std::string(failed.permanently_failed ? "failed for good " : "failed ") +
						failed.track_id);
			}
			return ret_t{};
		});
		drain();
	}

	void TearDown() override
	{
		if (app)
			quit_and_shut_down(*app);
		app.reset();
		app_fixture::TearDown();
	}

	// Settings before the application starts.
	virtual void configure(qarn_config &) {}

	void drain()
	{
		for (int i = 0; i < 200 && app->get_loop().get_runnable_count() > 0; ++i)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	}

	// A record with a full record, as the catalogue leaves it.
	qarn_track *add_track(const std::string &id, uint64_t flags = 0)
	{
		qarn_track *track = nullptr;
		EXPECT_FALSE(db->get_or_add(qarn_track_id(id), &track));
		track->flags = flags;
		qarn_track_full full;
		std::strcpy(full.title, ("title of " + id).c_str());
		full.index_record = track;
		EXPECT_FALSE(db->save_track_full(full));
		db->sort_index();
		qarn_track *found = nullptr;
		EXPECT_FALSE(db->get(qarn_track_id(id), &found));
		return found;
	}
	qarn_track *find(const std::string &id)
	{
		qarn_track *track = nullptr;
		(void)db->get(qarn_track_id(id), &track);
		return track;
	}

	// An upcoming entry of the local scheduler, starting at start.
	void add_future(const std::string &track, time_point_ns start)
	{
		qarn_timeline_entry entry(radio_entry);
		entry.track_id = qarn_track_id(track);
		entry.playback_start = start;
		add_future(entry);
	}
	void add_future(const qarn_timeline_entry &entry)
	{
		const timeline_lock_scope scope = future->future.get_lock_scope(QARN_FFL);
		ASSERT_FALSE(future->future.append_entry(entry));
	}
	// The playing entry: appended to the timeline, its position the play
	// position.
	void set_playing(const std::string &track)
	{
		auto *timeline = app->find<qarn_timeline>();
		qarn_timeline_entries &entries = timeline->get_entries();
		const timeline_lock_scope scope = entries.get_lock_scope(QARN_FFL);
		qarn_timeline_entry entry(radio_entry);
		entry.track_id = qarn_track_id(track);
		const int32_t pos = entries.get_last_play_pos();
		ASSERT_FALSE(entries.append_entry(entry));
		world->behaviour[MODULE_PLAYBACK].current_play_pos = pos;
	}

	// The zone's channel, its source answering the prefetch question.
	std::shared_ptr<fake_channel> zone_channel()
	{
		auto channel = std::make_shared<fake_channel>("zone-channel", std::make_shared<fake_collection>("c"),
							      &no_tracks);
		store->store.channels["zone-channel"] = channel;
		app->find<fake_soundzone>()->channel_id = "zone-channel";
		return channel;
	}

	// Makes the cache's estimated size that many bytes.
	void fill_cache(int64_t bytes) { cache->add_cache_size(resource_type::AUDIO_DATA, bytes - cache->get_estimated_size()); }

	std::unique_ptr<qarn_application> app;
	qarn_diskcache *cache = nullptr;
	qarn_track_db *db = nullptr;
	qarn_prefetch *planner = nullptr;
	fake_future_provider *future = nullptr;
	store_module *store = nullptr;
	qarn_task_manager *tm = nullptr;
	manual_clock clock;
	std::map<std::string, qarn_track> no_tracks;
	std::vector<std::string> fired;
	// The test thread asks for the prepared entry, as the playback thread does.
	const thread_role_scope playback_role{thread_role::PLAYBACK};
};

} // namespace qarn::test
