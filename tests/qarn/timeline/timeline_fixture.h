#pragma once

// An application with the built-in modules, a fake playback module whose
// current play position the test sets, and a track database of the test's
// tracks; the timeline and its storage under test.

#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/session/session_modules.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track_db/track_db_interface.h"
#include "tests/qarn/fake_modules.h"
#include "tests/qarn/track_db/memory_track_db.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace qarn::test {

// The timeline's and the playback module's tests ask for tracks and their
// entity tags only: the shared fake without full records, flags, a track
// list or stored parts.
class fake_track_db final : public memory_track_db {
public:
	fake_track_db()
	{
		store_full_records = false;
		added_duration_ms = 0;
		answers_flags = false;
		lists_tracks = false;
		keeps_parts = false;
	}
};

inline ret_t make_fake_track_db(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<fake_track_db>();
	return {};
}

inline const qarn_module_descriptor fake_track_db_descriptor{"track_db", MODULE_TRACK_DB, make_fake_track_db};

inline qarn_timeline_entry radio_entry_of(const std::string &track, timeline_flag flags = timeline_flag::None,
					  time_point_ns start = 0, duration_ns duration = 0)
{
	qarn_timeline_entry entry(radio_entry);
	entry.track_id = qarn_track_id(track);
	entry.flags = flags;
	entry.playback_start = start;
	entry.duration = duration;
	entry.config_data = radio_data("scrobble-" + track);
	return entry;
}

class timeline_fixture : public app_fixture {
protected:
	void SetUp() override
	{
		app_fixture::SetUp();
		start_app();
	}
	void TearDown() override
	{
		stop_app();
		app_fixture::TearDown();
	}

	static qarn_module_table table()
	{
		qarn_module_table modules = make_module_table();
		register_session_modules(modules);
		register_framework_modules(modules);
		register_health_modules(modules);
		qarn_register(modules, timezone_module_descriptor);
		qarn_register(modules, timeline_module_descriptor);
		qarn_register(modules, fake_descriptor<MODULE_PLAYBACK>);
		qarn_register(modules, fake_track_db_descriptor);
		return modules;
	}

	// configure runs before the start, for settings the start reads.
	void start_app(const std::function<void(qarn_config &)> &configure = {})
	{
		app = make_app(table());
		if (configure)
			configure(app->get_config());
		ASSERT_EQ(app->start(), nullptr);
		drain();
		timeline = app->find<qarn_timeline>();
		track_db = app->find<fake_track_db>();
		ASSERT_NE(timeline, nullptr);
	}
	void stop_app()
	{
		if (!app)
			return;
		quit_and_shut_down(*app);
		app.reset();
		timeline = nullptr;
	}

	// Runs what has been posted to the application loop so far, and waits
	// (bounded) for the appends of the unscrobbled store to complete.
	void drain()
	{
		for (int i = 0; i < 500; ++i) {
			const bool busy = app->get_loop().get_runnable_count() > 0 ||
					  (timeline && timeline->get_unscrobbled_storage().is_append_in_flight());
			if (!busy)
				return;
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
		}
		ADD_FAILURE() << "the application loop did not settle";
	}

	qarn_timeline_entries &entries() { return timeline->get_entries(); }

	void append(const qarn_timeline_entry &entry)
	{
		const timeline_lock_scope scope = entries().get_lock_scope(QARN_FFL);
		ASSERT_EQ(entries().append_entry(entry), nullptr);
	}

	std::string state_file(const char *name) const { return app->get_session()->get_state_file_path(name); }

	// A kill and a new start: nothing after the last save reaches the disk.
	void restart_as_after_a_kill()
	{
		const std::filesystem::path file = state_file("session_proto");
		const std::filesystem::path kept = file.string() + ".kill";
		std::filesystem::copy_file(file, kept, std::filesystem::copy_options::overwrite_existing);
		stop_app();
		std::filesystem::rename(kept, file);
		start_app();
	}

	std::unique_ptr<qarn_application> app;
	qarn_timeline *timeline = nullptr;
	fake_track_db *track_db = nullptr;
};

} // namespace qarn::test
