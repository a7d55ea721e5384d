/*
 * SetUp registers the modules and builds the application, start() runs it and then fills in the
 * channels, and the helpers serve its loop through pump_until. A run's outcome comes back two
 * ways: as SCHEDULER_COMPLETE events collected by the channel store, and as entries in the
 * scheduler's future, read under its lock. The raw pointers into the application are set by
 * start(), so a test calls that before it uses them. What playback, zone and channels report is
 * changed by writing to their public fields between loop passes.
 */
#pragma once

// The scheduler module in an application of the built-in modules, with the
// playback module, the sound zone and the channel store as the test sets
// them: a channel "ch" of tracks in list order and a recent channel "old".

#include "qarn/timeline/scheduler.h"

#include "qarn/interfaces/error_set_interface.h"
#include "qarn/session/session.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/timeline/fake_sources.h"
#include "tests/qarn/timeline/timeline_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qarn::test {

// The playback module as the scheduler reads it; the test sets the values.
class scheduler_test_playback final : public qarn_playback_interface {
public:
	scheduler_test_playback() : qarn_playback_interface(MODULE_PLAYBACK, "playback") {}

	bool is_expecting_playback() override { return expecting; }
	ret_t check_alive(time_point_ns, duration_ns) override { return {}; }
	int32_t get_current_play_pos() override { return current; }
	// There is no thread to run a job on, so it is refused with an error and the caller cannot
	// take it for accepted.
	ret_t post_playback_job(select_job, qarn_ffl) override { return QARN_RET(FAIL_UNSUPPORTED, "no thread"); }
	// Reads the same flag as is_playing(), so a test cannot set the two apart.
	bool is_notified_playing() override { return playing; }
	double get_position_in_entry() override { return position; }
	// Adds up the counts and leaves the current position alone; a test that wants playback to move
	// on sets that itself.
	ret_t skip_tracks(int32_t count, int32_t) override
	{
		skipped += count;
		return {};
	}
	bool is_playing() override { return playing; }
	ret_t set_paused(bool, qarn_ffl) override { return QARN_RET(FAIL_UNSUPPORTED, "no controls"); }

	bool expecting = false;
	bool playing = false;
	// Negative while nothing has played; otherwise a timeline position, such as 1000 for the first
	// entry.
	int32_t current = -1;
	// Seconds into the playing entry: 60 in an entry of 180 s leaves 120 s to play.
	double position = 0;
	int32_t skipped = 0;
};

class scheduler_test_zone final : public fake_soundzone {
public:
	// The id has to match the channel that start() adds first, or the zone's channel is not found.
	// Clearing the time zone name makes a run fail with FAIL_TIMEZONE_MISSING.
	scheduler_test_zone()
	{
		time_zone_name = "Europe/Stockholm";
		channel_id = "ch";
	}
	int32_t get_channel_type() override { return static_cast<int32_t>(qarn_channel_type::COLLECTION); }
};

// The channel store at its module id, with the events it was given.
class scheduler_test_store final : public qarn_module_instance, public qarn_channel_store_interface {
public:
	scheduler_test_store() : qarn_module_instance(MODULE_CHANNEL_DB, "channel_db") {}

	std::shared_ptr<qarn_channel_interface> get_or_create(const std::string &id, qarn_channel_type type) override
	{
		return store.get_or_create(id, type);
	}
	std::shared_ptr<qarn_channel_interface> get_channel(const std::string &id) override
	{
		return store.get_channel(id);
	}
	qarn_queue_source_interface *get_queue_source() override { return store.get_queue_source(); }
	std::vector<std::string> get_recent_channel_ids() override { return store.get_recent_channel_ids(); }

	// The result is stored before the callback runs, so on_complete already sees it counted. The
	// callback runs while the event is still being handled, which lets a test look at the future
	// at the moment of completion.
	ret_t qarn_event_handler(qarn_application *, const qarn_event &event) override
	{
		if (event.type == SCHEDULER_COMPLETE) {
			completions.push_back(event.get_data<qarn_event_scheduler_result>());
			if (on_complete)
				on_complete();
		}
		return {};
	}

	fake_channel_store store;
	std::vector<qarn_event_scheduler_result> completions;
	std::function<void()> on_complete;
};

// Gives a default-constructed T the function signature a module descriptor takes; ownership passes
// to the caller through module.
template <typename T>
ret_t make_scheduler_test_module(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<T>();
	return {};
}

constexpr int64_t SCHED_SEC = NS_PER_SEC;

// One application per test, built in SetUp but left unstarted, so that start() can still change
// its configuration first.
class SchedulerModule : public app_fixture {
protected:
	void SetUp() override
	{
		app_fixture::SetUp();
		qarn_module_table modules = make_module_table();
		register_session_modules(modules);
		register_framework_modules(modules);
		register_health_modules(modules);
		qarn_register(modules, timezone_module_descriptor);
		qarn_register(modules, timeline_module_descriptor);
		qarn_register(modules, scheduler_module_descriptor);
		qarn_register(modules, fake_track_db_descriptor);
		// Static, so that the descriptors stay valid after SetUp returns, however the table refers
		// to them.
		static const qarn_module_descriptor playback{"playback", MODULE_PLAYBACK,
							     make_scheduler_test_module<scheduler_test_playback>};
		static const qarn_module_descriptor zone{"soundzone", MODULE_SOUNDZONE, make_scheduler_test_module<scheduler_test_zone>};
		static const qarn_module_descriptor store{"channel_db", MODULE_CHANNEL_DB,
							  make_scheduler_test_module<scheduler_test_store>};
		qarn_register(modules, playback);
		qarn_register(modules, zone);
		qarn_register(modules, store);
		// Has to come before the table is moved into the application on the next line;
		// SchedulerOffline adds its fake_auth module here.
		add_modules(modules);
		app = make_app(std::move(modules));
	}
	// More modules of a test's own.
	virtual void add_modules(qarn_module_table &) {}

	void TearDown() override
	{
		// The application quits and is destroyed before the base fixture is torn down. It is null
		// if SetUp ended before building it.
		if (app)
			quit_and_shut_down(*app);
		app.reset();
		app_fixture::TearDown();
	}

	// Starts the application with a channel "ch" of n tracks and a recent
	// channel "old"; the first run starts at once.
	void start(int n = 20, const std::function<void(qarn_config &)> &configure = {})
	{
		// Set before the application starts, so that the modules find the values from their first
		// moment on.
		if (configure)
			configure(app->get_config());
		track_db = nullptr;
		ASSERT_EQ(app->start(), nullptr);
		scheduler = app->find<qarn_scheduler>();
		track_db = app->find<fake_track_db>();
		playback = app->find<scheduler_test_playback>();
		zone = app->find<scheduler_test_zone>();
		store = app->find<scheduler_test_store>();
		ASSERT_NE(scheduler, nullptr);
		ASSERT_NE(store, nullptr);
		// The channels are in place before the test serves the loop, so the first run already
		// finds them.
		channel = add_channel("ch", "c1", "t", n);
		add_channel("old", "c2", "r", 5);
		// The queue refers to the track store's own map, so it can only be made once that module
		// has been found.
		store->store.queue = std::make_unique<fake_queue_source>(std::make_shared<fake_collection>("q"),
									 &track_db->tracks);
		// A short pause between the steps lets a run finish well within the waits; a test that
		// wants a run to stay under way sets a long one.
		scheduler->set_schedule_step_delay(NS_PER_MS);
	}

	// Track ids are the prefix and an index, so "t" and 20 give t0 to t19, each 180 s long. The
	// store and the caller share the channel, so what a test changes on it later is what the
	// scheduler meets.
	std::shared_ptr<fake_channel> add_channel(const std::string &id, const std::string &collection,
						  const std::string &prefix, int n)
	{
		std::vector<std::string> ids;
		for (int i = 0; i < n; ++i) {
			ids.push_back(prefix + std::to_string(i));
			track_db->add(ids.back()).duration_ms = 180000;
		}
		auto made = std::make_shared<fake_channel>(id, std::make_shared<fake_collection>(collection, ids),
							   &track_db->tracks);
		store->store.channels[id] = made;
		return made;
	}

	// Serves the loop until pred holds (bounded).
	template <typename Pred>
	bool pump_until(Pred pred, duration_ns limit = 20 * SCHED_SEC)
	{
		const time_point_ns end = steady_now() + limit;
		// The condition is tested before the deadline, so one that already holds succeeds without
		// serving the loop.
		while (!pred()) {
			if (steady_now() > end)
				return false;
			app->loop_iteration(qarn_now(), NS_PER_MS);
		}
		return true;
	}

	// Asks for a run and serves the loop until it completed.
	bool run_once()
	{
		// Counted before the request, so that the completion of an earlier run is not taken for
		// the new one.
		const size_t before = store->completions.size();
		EXPECT_EQ(scheduler->request_new_future(QARN_FFL, 0), nullptr);
		return pump_until([&] { return store->completions.size() > before && scheduler->is_future_ready(); });
	}

	// Holds the lock for the whole walk. The last position is exclusive: a future from 1000 to
	// 1005 gives five ids. Positions without an entry are left out, so the result does not show
	// gaps.
	std::vector<std::string> future_tracks()
	{
		std::vector<std::string> ids;
		qarn_timeline_entries &future = scheduler->get_future();
		const timeline_lock_scope scope = future.get_lock_scope(QARN_FFL);
		for (int32_t pos = future.get_first_play_pos(); pos < future.get_last_play_pos(); ++pos)
			if (const qarn_timeline_entry *entry = future.get(pos))
				ids.emplace_back(entry->track_id.view());
		return ids;
	}

	// Looked up anew on each call; the waits test it for null before they ask whether it is
	// running.
	std::shared_ptr<qarn_task_interface> task()
	{
		return app->find<qarn_task_manager_interface>()->get_task(qarn_scheduler::UPDATE_TASK);
	}

	// Reads the device's error set and not the scheduler, so it shows whether a failure got as far
	// as the device's own state.
	bool schedule_error_set() { return device_error_is_set(*app->find<qarn_error_set_interface>(), DEVICE_ERROR_SCHEDULE); }

	// Owns the modules that the raw pointers below refer to; they are no longer valid once
	// TearDown resets it.
	std::unique_ptr<qarn_application> app;
	qarn_scheduler *scheduler = nullptr;
	fake_track_db *track_db = nullptr;
	scheduler_test_playback *playback = nullptr;
	scheduler_test_zone *zone = nullptr;
	scheduler_test_store *store = nullptr;
	std::shared_ptr<fake_channel> channel;
};

} // namespace qarn::test
