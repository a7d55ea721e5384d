// Stopping and restarting the player: the session's quit commands while
// music plays and while it does not, the quit for an upgrade, and the two
// test commands that must not be offered to the push channel.

#include "qarn/playback_interface.h"
#include "qarn/session_file.h"
#include "tests/qarn/session/session_fixture.h"

#include <atomic>
#include <filesystem>

namespace qarn {
namespace {

using test::SEC;

// The playback module as the session and the application loop ask it:
// whether music is output and whether it still expects to play.
struct music_playback final : qarn_playback_interface {
	music_playback() : qarn_playback_interface(MODULE_PLAYBACK, "playback") {}
	bool is_expecting_playback() override { return expecting.load(); }
	ret_t check_alive(time_point_ns, duration_ns) override { return {}; }
	int32_t get_current_play_pos() override { return outputting.load() ? 0 : -1; }
	ret_t post_playback_job(select_job, qarn_ffl) override { return QARN_RET(FAIL_UNSUPPORTED, "no thread"); }
	bool is_playing() override { return outputting.load(); }
	ret_t set_paused(bool, qarn_ffl) override { return {}; }
	bool is_notified_playing() override { return outputting.load(); }

	std::atomic<bool> outputting{false};
	std::atomic<bool> expecting{true};
};

ret_t make_music_playback(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<music_playback>();
	return {};
}

const qarn_module_descriptor music_playback_descriptor{"playback", MODULE_PLAYBACK, make_music_playback};

class QuitTest : public test::session_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = session_fixture::module_table();
		qarn_register(table, music_playback_descriptor);
		return table;
	}

	// A fresh player, playing music or not.
	void restart_player(bool outputting)
	{
		if (app) {
			quit_and_shut_down(*app);
			app.reset();
		}
		start();
		playback = app->find<music_playback>();
		playback->outputting = outputting;
		ASSERT_FALSE(tm->run_in(qarn_error_set::REPORT_TASK, 3600 * SEC, QARN_FFL));
	}

	music_playback *playback = nullptr;
};

// The player keeps running through the last song and stops, with its
// session file saved, once playback is no longer expected.
TEST_F(QuitTest, RestartWhileMusicPlaysWaitsForTheEndOfTheSong)
{
	restart_player(true);
	test::captured_log logs;
	int32_t flags = 0;
	ASSERT_FALSE(command("restart", {}, &flags));
	EXPECT_EQ(flags, CMD_ON_APP_THREAD | CMD_FROM_PUSHER);
	EXPECT_TRUE(session->quit_at_end_of_song.load());
	EXPECT_EQ(session->quit_flags.load(), qarn_session_interface::QUIT_FLAG_RESTART);
	EXPECT_FALSE(session->should_quit(true));
	EXPECT_TRUE(session->should_quit(false));
	const qarn_error_t raised = error(DEVICE_ERROR_QUIT_AT_END_OF_SONG);
	EXPECT_FALSE(raised.resolved);
	EXPECT_EQ(raised.info.rfind("Quit at end of song requested from ", 0), 0u) << raised.info;
	EXPECT_NE(raised.info.find("session_commands.cpp:"), std::string::npos) << "the command's place: " << raised.info;
	EXPECT_EQ(test::count_containing(logs, "Quitting at end of song (quit_flags = "), 1u);

	// The song goes on: the loop runs and nothing is saved or announced.
	const std::string file = session->get_state_file_path(SESSION_FILE_NAME);
	std::filesystem::remove(file);
	for (int i = 0; i < 3; ++i)
		EXPECT_TRUE(app->loop_iteration(qarn_now(), NS_PER_MS));
	EXPECT_FALSE(session->should_quit(true));
	EXPECT_TRUE(fired(SHUTDOWN_INITIALIZED).empty());
	EXPECT_FALSE(std::filesystem::exists(file));

	// The song ended: the next iteration quits, saves and announces it.
	playback->expecting = false;
	app->loop_iteration(qarn_now(), NS_PER_MS);
	EXPECT_TRUE(session->should_quit(true));
	EXPECT_TRUE(std::filesystem::exists(file));
	EXPECT_EQ(fired(SHUTDOWN_INITIALIZED).size(), 1u);
	EXPECT_EQ(session->quit_flags.load(), qarn_session_interface::QUIT_FLAG_RESTART);
	EXPECT_EQ(test::count_containing(logs, "Setting quit to true due to: "), 1u);
	EXPECT_TRUE(fired(RESTART_HARD).empty());
}

// Each quit command on a player that outputs no music: it stops at once,
// with the flags of its kind; only the hard restarts announce themselves.
TEST_F(QuitTest, EveryQuitCommandStopsAtOnceWhenNoMusicPlays)
{
	struct quit_case {
		const char *command;
		int32_t flags;
		bool announced;
		const char *logged;
	};
	const quit_case cases[] = {
		{"quit", 0, false, "Quitting at end of song - not playing, so that's now (quit_flags = "},
		{"restart", 1, false, "Quitting at end of song - not playing, so that's now (quit_flags = "},
		{"quit_now", 0, false, "Quitting (quit_flags = "},
		{"restart_now", 1, true, "Restarting now!"},
		{"restart_hard", 3, true, "Restarting 'hard' now!"},
	};
	for (const quit_case &c : cases) {
		SCOPED_TRACE(c.command);
		restart_player(false);
		test::captured_log logs;
		int32_t flags = 0;
		ASSERT_FALSE(command(c.command, {}, &flags));
		EXPECT_EQ(flags, CMD_ON_APP_THREAD | CMD_FROM_PUSHER);
		EXPECT_TRUE(session->should_quit(true));
		EXPECT_FALSE(session->quit_at_end_of_song.load());
		EXPECT_EQ(session->quit_flags.load(), c.flags);
		EXPECT_EQ(fired(RESTART_HARD).size(), c.announced ? 1u : 0u);
		EXPECT_TRUE(error(DEVICE_ERROR_QUIT_AT_END_OF_SONG).resolved);
		EXPECT_EQ(test::count_containing(logs, c.logged), 1u);
	}
}

// Flags only accumulate, and a repeated request logs no second reason.
TEST_F(QuitTest, RepeatedRequestsOnlyAddFlags)
{
	restart_player(false);
	test::captured_log logs;
	session->request_quit("first", QARN_FFL);
	session->request_quit("second", QARN_FFL);
	EXPECT_EQ(test::count_containing(logs, "Setting quit to true due to: "), 1u);
	EXPECT_EQ(test::count_containing(logs, "second"), 0u);
	session->quit_session_now(qarn_session_interface::QUIT_FLAG_HARD);
	session->quit_session_now(qarn_session_interface::QUIT_FLAG_RESTART);
	EXPECT_EQ(session->quit_flags.load(), 3);
	EXPECT_EQ(test::count_containing(logs, "Quitting (quit_flags = "), 2u);
}

// An upgrade waits for the song too, but reports the device errors at once
// and gives the player ten more seconds.
TEST_F(QuitTest, AQuitForAnUpgradeReportsTheErrorsFirst)
{
	restart_player(true);
	const time_point_ns before = qarn_now();
	ASSERT_FALSE(command("quit_upgrade", {}));
	EXPECT_TRUE(session->quit_at_end_of_song.load());
	EXPECT_FALSE(session->should_quit(true));
	EXPECT_EQ(session->quit_flags.load(), 0);
	EXPECT_FALSE(error(DEVICE_ERROR_UPGRADE_REQUEST_EXIT).resolved);
	EXPECT_EQ(error(DEVICE_ERROR_UPGRADE_REQUEST_EXIT).info, "Upgrader requested exit after end of song.");
	EXPECT_FALSE(error(DEVICE_ERROR_QUIT_AT_END_OF_SONG).resolved);
	const time_point_ns alive = session->get_alive_until();
	EXPECT_GE(alive, before + 10 * SEC);
	EXPECT_LE(alive, qarn_now() + 10 * SEC);
	auto task = tm->get_concrete_task(qarn_error_set::REPORT_TASK);
	EXPECT_LE(task->next_run - clock.steady, NS_PER_MS) << "not the 5 s of a raised error";
}

// The pause holds the whole player, so it is bounded and only the local
// interface may ask for it; the error trigger likewise.
TEST_F(QuitTest, TheTestPauseIsBoundedAndNotForThePushChannel)
{
	restart_player(false);
	const std::pair<int32_t, int32_t> bounds[] = {
		{1500, 1500}, {0, 0}, {-3, 0}, {qarn_session::MAX_APP_PAUSE_MS, qarn_session::MAX_APP_PAUSE_MS},
		{INT32_MAX, qarn_session::MAX_APP_PAUSE_MS},
	};
	for (const auto &[asked, taken] : bounds)
		EXPECT_EQ(bounded_app_pause_ms(asked), taken) << asked;

	test::captured_log logs;
	int32_t flags = 0;
	const time_point_ns start_time = steady_now();
	ASSERT_FALSE(command("test_app_pause", {int32_t{20}}, &flags));
	EXPECT_GE(steady_now() - start_time, 20 * NS_PER_MS);
	EXPECT_EQ(flags, CMD_ON_APP_THREAD);
	EXPECT_EQ(test::count_containing(logs, "Will block app thread for 0.020000 seconds"), 1u);
	EXPECT_EQ(test::count_containing(logs, "App block finished"), 1u);
	ASSERT_FALSE(command("test_app_pause", {int32_t{-5}}));
	EXPECT_EQ(test::count_containing(logs, "Will block app thread for 0.000000 seconds"), 1u);

	for (const char *local_only : {"test_app_pause", "test_staff_control", "set_online", "report_web_request_status"}) {
		qarn_cmd_def def;
		ASSERT_FALSE(app->find<qarn_cmd_interface>()->get_def(local_only, def)) << local_only;
		EXPECT_EQ(def.flags & CMD_FROM_PUSHER, 0) << local_only;
	}
}

} // namespace
} // namespace qarn
