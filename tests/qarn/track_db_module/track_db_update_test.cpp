// The update task of the track database against the loopback GraphQL back
// end: due records go out in one Tracks batch and come back synced.

#include "qarn/session/session.h"
#include "qarn/track_db_module/track_db.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/graphql/graphql_server_fixture.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

class track_db_update_test : public graphql_server_test {
protected:
	void add_modules(qarn_module_table &table) override
	{
		qarn_register(table, fake_soundzone_descriptor);
		qarn_register(table, track_db_module_descriptor);
	}

	void SetUp() override
	{
		graphql_server_test::SetUp();
		if (HasFatalFailure())
			return;
		db = app->find<qarn_track_db>();
		ASSERT_NE(db, nullptr);
		app->find<fake_soundzone>()->iso_country = "SE";
		app->find<qarn_session>()->set_online_state(qarn_session::ONLINE, QARN_FFL);
		write_catalogue({{"tracks", {{"u0", nlohmann::json::object()}, {"u1", {{"durationMs", 90000}}}}}});
	}

	qarn_track *record(const std::string &id)
	{
		qarn_track *out = nullptr;
		return db->get(qarn_track_id(id), &out) ? nullptr : out;
	}

	// One run of the task to its end.
	ret_t run_update()
	{
		auto task = tm->get_concrete_task(qarn_track_db::UPDATE_TRACK_TASK);
		EXPECT_TRUE(task);
		if (!task)
			return QARN_RET(FAIL, "no task");
		EXPECT_FALSE(tm->execute_task(*task, clock.wall));
		run_until([&] { return !task->is_running(); });
		return task->get_last_result();
	}

	qarn_track_db *db = nullptr;
};

TEST_F(track_db_update_test, due_records_are_fetched_in_one_batch_and_synced)
{
	for (const char *id : {"u0", "u1", "withdrawn"}) {
		qarn_track *track = nullptr;
		ASSERT_FALSE(db->get_or_add(qarn_track_id(id), &track));
	}
	db->sort_index();

	EXPECT_FALSE(run_update());

	const nlohmann::json sent = last_seen();
	EXPECT_EQ(sent["operationName"], "Tracks");
	EXPECT_EQ(sent["variables"]["trackIds"].size(), 3u);
	ASSERT_NE(record("u1"), nullptr);
	EXPECT_EQ(record("u1")->duration_ms, 90000);
	EXPECT_GT(record("u1")->time_synced, 0);
	EXPECT_TRUE(db->has_full_track(qarn_track_id("u0")));
	EXPECT_EQ(record("withdrawn")->flags & (track_flag::UNAVAILABLE | track_flag::UNLICENSED),
		  track_flag::UNAVAILABLE | track_flag::UNLICENSED);

	// Synced now: the next run has nothing to ask, and sends nothing.
	const size_t requests = seen().size();
	EXPECT_FALSE(run_update());
	EXPECT_EQ(seen().size(), requests);
}

TEST_F(track_db_update_test, offline_or_without_market_nothing_is_sent)
{
	qarn_track *track = nullptr;
	ASSERT_FALSE(db->get_or_add(qarn_track_id("u0"), &track));

	app->find<qarn_session>()->set_online_state(qarn_session::OFFLINE, QARN_FFL);
	EXPECT_EQ(ret_code(run_update()), FAIL_UNAVAILABLE);
	app->find<qarn_session>()->set_online_state(qarn_session::ONLINE, QARN_FFL);
	app->find<fake_soundzone>()->iso_country.clear();
	EXPECT_EQ(ret_code(run_update()), FAIL_NOT_READY);
	EXPECT_TRUE(seen().empty());
	EXPECT_EQ(record("u0")->time_synced, 0);
}

} // namespace
} // namespace qarn::test
