#pragma once

// The track database module in an application of the framework's modules
// and a fake sound zone, its files in the test's scratch directory and its
// tasks on a clock the test steps.

#include "qarn/event.h"
#include "qarn/track_db_module/track_db.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/task_fixture.h"
#include "tests/support/killed_life.h"


#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qarn::test {

class track_db_module_fixture : public app_fixture {
protected:
	void SetUp() override
	{
		app_fixture::SetUp();
		start();
	}
	void TearDown() override
	{
		stop();
		app_fixture::TearDown();
	}

	// A new application over the same directory, as a restart is.
	void start()
	{
		app = make_app(module_table());
		configure(*app);
		tm = app->find<qarn_task_manager>();
		tm->set_clock({[this] { return clock.steady; }, [this] { return clock.wall; },
			       [this] { return clock.random; }});
		ASSERT_FALSE(app->start());
		db = app->find<qarn_track_db>();
		ASSERT_NE(db, nullptr);
		drain();
	}
	void stop()
	{
		if (!app)
			return;
		quit_and_shut_down(*app);
		app.reset();
		db = nullptr;
	}
	void restart()
	{
		stop();
		start();
	}
	// One life of the player in a child process over the same directory: it
	// starts, lives and is killed (SIGKILL: no shutdown writes the index); a
	// failure in it ends it otherwise, which fails the test here. The test's
	// own application is stopped first, and started again by the test.
	void run_killed(const std::function<void()> &life)
	{
		stop();
		test::run_killed_life([&] {
			start();
			if (db == nullptr)
				return false;
			life();
			return true;
		});
	}

	virtual qarn_module_table module_table()
	{
		qarn_module_table table = framework_table();
		qarn_register(table, fake_soundzone_descriptor);
		qarn_register(table, track_db_module_descriptor);
		return table;
	}
	// Settings before the application starts.
	virtual void configure(qarn_application &) {}

	void drain()
	{
		for (int i = 0; i < 200 && app->get_loop().get_runnable_count() > 0; ++i)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	}

	std::shared_ptr<qarn_task> task(const char *name) { return tm->get_concrete_task(name); }

	// An index record with a full record titled after the id.
	qarn_track *add(const std::string &id, uint64_t flags = 0, int32_t duration_ms = 1000)
	{
		qarn_track *track = nullptr;
		EXPECT_FALSE(db->get_or_add(qarn_track_id(id), &track));
		track->flags = flags;
		track->duration_ms = duration_ms;
		qarn_track_full full;
		std::strcpy(full.title, ("title of " + id).c_str());
		full.index_record = track;
		EXPECT_FALSE(db->save_track_full(full));
		db->sort_index();
		qarn_track *found = nullptr;
		EXPECT_FALSE(db->get(qarn_track_id(id), &found));
		return found;
	}
	// An index record without a full record.
	qarn_track *add_bare(const std::string &id, uint64_t flags = 0)
	{
		qarn_track *track = nullptr;
		EXPECT_FALSE(db->get_or_add(qarn_track_id(id), &track));
		track->flags = flags;
		return track;
	}
	qarn_track *find(const std::string &id)
	{
		qarn_track *track = nullptr;
		(void)db->get(qarn_track_id(id), &track);
		return track;
	}
	uint64_t flags_of(const std::string &id)
	{
		qarn_track *track = find(id);
		return track != nullptr ? track->flags : 0;
	}

	// The events of these types fired since the listener was added, as
	// "TYPE id".
	void listen()
	{
		app->add_event_listener("test", [this](const qarn_event &event) {
			if (const auto *track = std::get_if<qarn_event_track>(&event.data))
				fired.push_back(std::string(event_name(event.type)) + " " + track->track_id);
			return ret_t{};
		});
	}

	std::unique_ptr<qarn_application> app;
	qarn_track_db *db = nullptr;
	qarn_task_manager *tm = nullptr;
	manual_clock clock;
	std::vector<std::string> fired;
};

} // namespace qarn::test
