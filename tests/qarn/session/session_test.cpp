// The session module: paths and user agent, saving, the disk-cache
// directory, the status view and the session data, the configuration audit,
// the play mode and the online estimate.

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/interfaces/playback_plan_interface.h"
#include "qarn/session/play_mode.h"
#include "tests/qarn/session/session_fixture.h"
#include "tests/qarn/timeline/fake_future.h"
#include "tests/support/protoc_decode.h"
#include "util/json.h"

#include <google/protobuf/any.pb.h>
#include <json-c/json_object.h>
#include <json-c/linkhash.h>

namespace qarn {
namespace {

using test::SEC;

class SessionTest : public test::session_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = session_fixture::module_table();
		qarn_register(table, test::fake_playback_plan_descriptor);
		return table;
	}

	std::vector<std::string> changed_keys() const
	{
		std::vector<std::string> out;
		for (const qarn_event &event : events) {
			if (event.type == CONFIG_CHANGED)
				out.push_back(event.get_data<qarn_event_config_key>().key_path);
			else if (event.type == CONFIG_UPDATE_COMPLETE)
				out.emplace_back("complete");
		}
		return out;
	}

	json_ptr view() { return session->get_json(); }
	// Runs the save task now and waits (bounded) for its write to end.
	void run_save(qarn_task &save)
	{
		ASSERT_FALSE(tm->execute_task(save, clock.wall));
		wait_for_save(save);
		EXPECT_FALSE(save.get_last_result());
	}
	void wait_for_save(const qarn_task &save)
	{
		const time_point_ns end = steady_now() + 5 * SEC;
		while (save.is_running() && steady_now() < end)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	}
	static std::string text_of(json_object *object, const char *key)
	{
		json_object *value = json_object_object_get(object, key);
		return value != nullptr ? json_object_get_string(value) : "<missing>";
	}
};

TEST_F(SessionTest, StateFilesAndTheUserAgentFollowTheSettings)
{
	start();
	qarn_config &config = app->get_config();
	config.set_string(config_level::ARGUMENT, "/data/cache", "diskcache_dir", nullptr);
	EXPECT_EQ(session->get_state_file_path("session_proto"), "/data/cache/qarn_session_proto.ss");
	ASSERT_FALSE(config.del(config_level::ARGUMENT, "diskcache_dir", nullptr));
	EXPECT_EQ(session->get_state_file_path("session_proto"), "cache/qarn_session_proto.ss");

	config.set_string(config_level::RUNTIME, "linux-arm", "platform", nullptr);
	EXPECT_EQ(session->get_user_agent(), "Corvo-linux-arm-" + session->get_corvo_build() + "; gzip");
	config.set_string(config_level::RUNTIME, "", "platform", nullptr);
	EXPECT_EQ(session->get_user_agent().rfind("Corvo--", 0), 0u);

	qarn_config versions;
	versions.set_string(config_level::ARGUMENT, "42", "corvo_version", "build", nullptr);
	versions.set_string(config_level::ARGUMENT, "1.2/3", "corvo_version", "version", nullptr);
	versions.set_string(config_level::ARGUMENT, "a?b\"*<>\\|: c", "corvo_version", "rev", nullptr);
	EXPECT_EQ(compose_build_text(versions), "42-1.2_3-a_b______: c");
}

TEST_F(SessionTest, ManyChangesBeforeASaveMarkTheSessionDirtyOnce)
{
	start();
	auto save = tm->get_concrete_task(qarn_session::SAVE_TASK);
	ASSERT_TRUE(save);
	EXPECT_EQ(save->def.period, 20 * SEC);
	test::captured_log logs;
	for (int i = 0; i < 10; ++i)
		session->mark_dirty("test");
	drain();
	EXPECT_EQ(test::count_containing(logs, "Session marked dirty: test"), 1u);
	EXPECT_EQ(save->next_run - clock.steady, SEC);
	const auto saves = [&](const char *text) {
		const std::vector<std::string> infos = logs.texts(LOG_SESSION, log_severity::INFO);
		return std::ranges::count(infos, std::string(text));
	};
	run_save(*save);
	EXPECT_EQ(session->dirty.load(), 0);
	EXPECT_EQ(saves("Saving session"), 1);
	run_save(*save);
	EXPECT_EQ(saves("Saving session"), 1);
	EXPECT_EQ(saves("Session not saved"), 1);
}

// A change that must survive a power cut but may come every tick (what is
// heard of a fading play) asks for one save within half a second, unlogged;
// it never puts off a save that is due sooner, nor waits for a later one,
// and a change marked while the save runs is saved by a run of its own, not
// at the end of the period.
TEST_F(SessionTest, ChangesThatMustSurviveACutAreSavedWithinASecondInOneSave)
{
	start();
	auto save = tm->get_concrete_task(qarn_session::SAVE_TASK);
	ASSERT_TRUE(save);
	run_save(*save);
	ASSERT_EQ(session->dirty.load(), 0);
	EXPECT_GT(save->next_run - clock.steady, 10 * SEC) << "the period";

	test::captured_log logs;
	for (int i = 0; i < 100; ++i)
		session->mark_dirty_soon();
	drain();
	EXPECT_EQ(save->next_run - clock.steady, SEC / 2);
	EXPECT_EQ(session->dirty.load(), qarn_session_interface::DIRTY_SOON);
	EXPECT_EQ(test::count_containing(logs, "Session marked dirty"), 0u);
	run_save(*save);
	EXPECT_EQ(session->dirty.load(), 0);

	// A change's save a second away comes sooner; a change after it keeps
	// the sooner one.
	session->mark_dirty("test");
	session->mark_dirty_soon();
	drain();
	EXPECT_EQ(save->next_run - clock.steady, SEC / 2);
	run_save(*save);
	session->mark_dirty_soon();
	session->mark_dirty("test");
	drain();
	EXPECT_EQ(save->next_run - clock.steady, SEC / 2);
	run_save(*save);

	// Marked while a save writes: the run took the bits before it.
	session->dirty.store(qarn_session_interface::DIRTY_PERIODIC);
	ASSERT_FALSE(tm->execute_task(*save, clock.wall));
	ASSERT_TRUE(save->is_running());
	session->mark_dirty_soon();
	drain();
	wait_for_save(*save);
	ASSERT_FALSE(save->is_running());
	EXPECT_EQ(session->dirty.load(), qarn_session_interface::DIRTY_SOON);
	EXPECT_EQ(save->next_run - clock.steady, SEC / 2);
}

// A stream of changes, one every two seconds for two minutes (a backlog
// worked off one entry a second, each flagged as it goes), is saved once in
// each paced gap, not at its own pace; the first still a second after it
// and the last within the gap.
TEST_F(SessionTest, AStreamOfChangesIsSavedAtThePacedGapNotAtItsOwnPace)
{
	start();
	auto save = tm->get_concrete_task(qarn_session::SAVE_TASK);
	ASSERT_TRUE(save);
	run_save(*save);
	ASSERT_EQ(session->dirty.load(), 0);

	constexpr duration_ns STEP = SEC / 2;
	constexpr duration_ns CHANGE_EVERY = 2 * SEC;
	constexpr duration_ns STREAM = 120 * SEC;
	std::vector<duration_ns> saves_at;
	const time_point_ns began = clock.steady;
	// Runs the save when it is due, as its timer would.
	const auto run_when_due = [&] {
		if (session->dirty.load() == 0 || save->next_run > clock.steady)
			return;
		saves_at.push_back(clock.steady - began);
		run_save(*save);
	};
	for (duration_ns at = 0; at < STREAM; at += STEP) {
		if (at % CHANGE_EVERY == 0) {
			session->mark_dirty("stream");
			drain();
			if (at == 0)
				EXPECT_EQ(save->next_run - clock.steady, SEC) << "the first a second later";
		}
		clock.advance(STEP);
		run_when_due();
	}
	for (duration_ns after = 0; after <= qarn_task_manager_interface::PACED_GAP; after += STEP) {
		clock.advance(STEP);
		run_when_due();
	}
	EXPECT_EQ(session->dirty.load(), 0) << "the last change saved within the gap";
	ASSERT_GE(saves_at.size(), 2u);
	for (size_t i = 1; i < saves_at.size(); ++i)
		EXPECT_GE(saves_at[i] - saves_at[i - 1], qarn_task_manager_interface::PACED_GAP) << i;
	EXPECT_LE(saves_at.size(), static_cast<size_t>(STREAM / qarn_task_manager_interface::PACED_GAP) + 1);
}

// A storage not mounted yet refuses the directory: it is tried again on a
// timer, never by holding the application thread, and when the last
// attempt fails the player runs on without a cache and says so.
TEST_F(SessionTest, ACacheDirectoryThatCannotBeMadeIsADeviceErrorNotAWait)
{
	int attempts = 0;
	test::captured_log logs;
	const time_point_ns before = steady_now();
	start([&](qarn_application &a) {
		a.find<qarn_session>()->set_directory_maker(
			[&](const std::string &path) {
				++attempts;
				return qarn_make_ret_fmt(FAIL_ACCESS_DENIED, QARN_FFL, "Access denied: '%s'", path);
			},
			NS_PER_MS);
	});
	EXPECT_LT(steady_now() - before, 3 * SEC) << "the start never waited for the directory";
	const time_point_ns end = steady_now() + 5 * SEC;
	while (attempts < 4 && steady_now() < end)
		EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	drain();
	EXPECT_EQ(attempts, 4);
	EXPECT_EQ(test::count_containing(logs, "Failed creating cache directory '" + dir + "' - retrying"), 4u);
	const qarn_error_t raised = error(DEVICE_ERROR_DISKCACHE_WRITE);
	EXPECT_FALSE(raised.resolved);
	EXPECT_NE(raised.info.find("running without a disk cache"), std::string::npos) << raised.info;
	EXPECT_TRUE(app->is_initialized());
}

TEST_F(SessionTest, ACacheDirectoryMadeOnTheSecondAttemptSaysSo)
{
	int attempts = 0;
	test::captured_log logs;
	start([&](qarn_application &a) {
		a.find<qarn_session>()->set_directory_maker(
			[&](const std::string &) {
				return ++attempts == 1 ? QARN_RET(FAIL_ACCESS_DENIED, "Access denied") : ret_t{};
			},
			NS_PER_MS);
	});
	const time_point_ns end = steady_now() + 5 * SEC;
	while (attempts < 2 && steady_now() < end)
		EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	EXPECT_EQ(test::count_containing(logs, "Succeeded creating cache directory '" + dir + "' after 1 attempts"), 1u);
	EXPECT_TRUE(error(DEVICE_ERROR_DISKCACHE_WRITE).resolved);

	// Another failure is not tried again, and the player goes on all the same.
	quit_and_shut_down(*app);
	app.reset();
	attempts = 0;
	start([&](qarn_application &a) {
		a.find<qarn_session>()->set_directory_maker(
			[&](const std::string &) {
				++attempts;
				return QARN_RET(FAIL, "Not a directory");
			},
			NS_PER_MS);
	});
	EXPECT_EQ(attempts, 1);
	EXPECT_EQ(test::count_containing(logs, "Failed creating cache directory. Giving up"), 1u);
	EXPECT_FALSE(error(DEVICE_ERROR_DISKCACHE_WRITE).resolved);
}

TEST_F(SessionTest, AResetClearsTheQuitAndTheLevelsFromOutsideButNotTheHosts)
{
	start();
	qarn_config &config = app->get_config();
	config.set_string(config_level::ARGUMENT, "host", "display_name", nullptr);
	config.set_string(config_level::DEVICE, "device", "soft_pair_key", nullptr);
	config.set_int(config_level::RUNTIME, 5, "crossfade_length", nullptr);
	session->quit_at_end_of_song = true;
	EXPECT_FALSE(session->should_quit(true));
	EXPECT_TRUE(session->should_quit(false));
	session->request_quit("test", QARN_FFL);
	EXPECT_TRUE(session->should_quit(true));
	ASSERT_FALSE(session->qarn_reset(app.get()));
	EXPECT_FALSE(session->should_quit(true));
	EXPECT_EQ(config.get_string("display_name", nullptr), "host");
	EXPECT_FALSE(config.level_has_key(config_level::DEVICE, "soft_pair_key"));
	EXPECT_FALSE(config.level_has_key(config_level::RUNTIME, "crossfade_length"));
	session->quit_at_end_of_song = false;
}

TEST_F(SessionTest, TheOperatingSystemVersionIsReadAfreshUnlessALevelSetsIt)
{
	start([](qarn_application &a) {
		a.get_config().set_string(config_level::RUNTIME, "Left From Last Run 1.0", "os_version", nullptr);
	});
	const std::string found = session->get_os_version();
	EXPECT_NE(found, "Left From Last Run 1.0");
	EXPECT_FALSE(found.empty());
	EXPECT_EQ(text_of(view().get(), "os_name"), found);
	quit_and_shut_down(*app);
	app.reset();
	start([](qarn_application &a) {
		a.get_config().set_string(config_level::ARGUMENT, "HostOS 9", "os_version", nullptr);
	});
	EXPECT_EQ(session->get_os_version(), "HostOS 9");
}

TEST_F(SessionTest, TheSessionDataKeepsThePlayModeAndTheTimesOfTheRun)
{
	start();
	json_ptr fresh = view();
	EXPECT_EQ(text_of(fresh.get(), "last_session_start_utc"), "1970-01-01T00:00:00.000Z");
	EXPECT_EQ(text_of(fresh.get(), "last_session_end_utc"), "1970-01-01T00:00:00.000Z");
	EXPECT_NE(text_of(fresh.get(), "session_last_saved"), "1970-01-01T00:00:00.000Z") << "the start saved";

	ASSERT_FALSE(session->set_play_mode(PLAY_MODE_SHUFFLE, QARN_FFL));
	google::protobuf::Any packed;
	ASSERT_FALSE(session->pack_data(&packed));
	const std::string text = test::protoc_decode("qarn.session_module_data", packed.value());
	EXPECT_NE(text.find("last_session_start {\n  seconds: " +
			    std::to_string(session->get_started_time() / NS_PER_SEC)),
		  std::string::npos)
		<< text;
	EXPECT_NE(text.find("playback_order: PLAYBACK_ORDER_SHUFFLE"), std::string::npos) << text;

	const struct {
		int order;
		play_mode_setting mode;
		int32_t stored_volume;
		int32_t volume;
	} rows[] = {{2, PLAY_MODE_SHUFFLE, 250, 100}, {7, PLAY_MODE_AUTO, -3, 0}, {1, PLAY_MODE_LINEAR, 40, 40}};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.order);
		session_module_data data;
		data.set_playback_order(static_cast<PlaybackOrder>(row.order));
		data.mutable_last_session_end()->set_seconds(1700000000);
		google::protobuf::Any stored;
		ASSERT_FALSE(qarn_pack_from(stored, data));
		quit_and_shut_down(*app);
		app.reset();
		start([&](qarn_application &a) {
			a.get_config().set_bool(config_level::ARGUMENT, true, "fresh_session", nullptr);
			a.get_config().set_string(config_level::ARGUMENT, "linear", "default_play_mode", nullptr);
			a.get_config().set_int(config_level::RUNTIME, row.stored_volume, "playback_volume", nullptr);
			ASSERT_FALSE(a.find<qarn_session>()->unpack_data(stored));
		});
		EXPECT_EQ(session->get_play_mode(), row.mode);
		EXPECT_EQ(app->get_config().get_int("playback_volume", nullptr), row.volume);
		EXPECT_EQ(text_of(view().get(), "last_session_end_utc"), "2023-11-14T22:13:20.000Z");
	}
	EXPECT_TRUE(fired(PLAY_MODE_CHANGED).empty()) << "a restored mode is no change";
	upgrade_corvo_module_data other;
	google::protobuf::Any wrong;
	ASSERT_FALSE(qarn_pack_from(wrong, other));
	EXPECT_EQ(ret_code(session->unpack_data(wrong)), FAIL_BAD_DATA);
	EXPECT_EQ(session->get_play_mode(), PLAY_MODE_LINEAR);
}

// The status view masks every credential of every level.
TEST_F(SessionTest, TheStatusViewIsSortedAndShowsNoCredential)
{
	start([](qarn_application &a) {
		qarn_config &config = a.get_config();
		config.set_string(config_level::ARGUMENT, "vendor-s3cret", "vendor_secret", nullptr);
		config.set_string(config_level::DEVICE, "pair-s3cret", "soft_pair_key", nullptr);
		config.set_string(config_level::FILE, "qarn-s3cret", "qarn_password", nullptr);
		config.set_string(config_level::RUNTIME, "https://key@sentry-s3cret.example/1", "exception_handler",
				  "sentry_dsn", nullptr);
		config.set_string(config_level::RUNTIME, "http://proxy-user:proxy-s3cret@proxy.example:3128",
				  "proxy_server", nullptr);
		config.set_string(config_level::ARGUMENT, "tok-s3cret", "upgrade", "refresh_token", nullptr);
		config.set_string(config_level::ARGUMENT, "Shop 1", "display_name", nullptr);
	});
	json_ptr status = view();
	const std::string text = json_object_to_json_string_ext(status.get(), JSON_C_TO_STRING_PLAIN);
	EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
	json_object *runtime = json_object_object_get(json_object_object_get(status.get(), "config"), "Runtime config");
	EXPECT_EQ(text_of(runtime, "proxy_server"), "http://proxy-user:********@proxy.example:3128");
	EXPECT_NE(text.find("\"vendor_secret\":\"********\""), std::string::npos) << text;
	// An empty credential is shown as it is.
	EXPECT_NE(text.find("\"qarn_username\":\"\""), std::string::npos) << text;

	std::vector<std::string> keys;
	json_object_object_foreach(status.get(), key, value)
	{
		(void)value;
		keys.emplace_back(key);
	}
	EXPECT_EQ(keys, (std::vector<std::string>{"alive_until", "config", "corvo_build",
						  "current_estimated_online_state", "device_display_name",
						  "last_session_end_utc", "last_session_start_utc", "os_name", "play_mode",
						  "quit", "quit_at_end_of_song", "reinit_at_end_of_song", "session_dirty",
						  "session_last_saved", "started_time_utc"}));
	EXPECT_EQ(text_of(status.get(), "device_display_name"), "Shop 1");
	EXPECT_EQ(text_of(status.get(), "current_estimated_online_state"), "online");
	EXPECT_EQ(text_of(status.get(), "play_mode"), "auto");
	EXPECT_EQ(app->get_config().get_string("vendor_secret", nullptr), "vendor-s3cret") << "the view's copy only";
}

// Every change of the merged view is announced by its path, suspicious ones
// too, so that a module caching the value never keeps a stale one.
TEST_F(SessionTest, TheAuditAnnouncesEveryChangedKeyAndFlagsTheSuspiciousOnes)
{
	test::captured_log early;
	start([](qarn_application &a) { a.get_config().set_string(config_level::RUNTIME, "x", "before_init", nullptr); });
	EXPECT_EQ(test::count_containing(early, "Config value 'before_init'"), 0u) << "not before the start";
	qarn_config &config = app->get_config();
	test::captured_log logs;

	config.set_string(config_level::RUNTIME, "brand new", "audit_new", nullptr);
	config.set_double(config_level::RUNTIME, 10.5, "online_filter_change_threshold", nullptr);
	config.set_int(config_level::RUNTIME, 4, "request", "max_errors_per_host", "1min", nullptr);
	ASSERT_FALSE(config.del(config_level::RUNTIME, "audit_new", nullptr));
	config.set_int(config_level::RUNTIME, 10, "online_filter_change_threshold", nullptr);
	config.set_int(config_level::RUNTIME, 4, "request", "max_errors_per_host", "1min", nullptr);
	config.set_json(config_level::RUNTIME, R"({"product_limitation": ["changed"]})");
	drain();
	EXPECT_EQ(changed_keys(),
		  (std::vector<std::string>{"audit_new", "complete", "online_filter_change_threshold", "complete",
					    "request.max_errors_per_host.1min", "complete", "audit_new", "complete",
					    "online_filter_change_threshold", "complete"}));
	std::vector<std::string> infos;
	for (const std::string &text : logs.texts(LOG_SESSION, log_severity::INFO))
		if (text.rfind("Config value", 0) == 0)
			infos.push_back(text);
	EXPECT_EQ(infos, (std::vector<std::string>{"Config value 'audit_new' new",
						   "Config value 'online_filter_change_threshold' changed",
						   "Config value 'request.max_errors_per_host.1min' changed"}));
	EXPECT_EQ(logs.texts(LOG_SESSION, log_severity::ERROR),
		  (std::vector<std::string>{"REMOVED: 'audit_new' - SUSPICIOUS",
					    "TYPE CHANGED: 'online_filter_change_threshold' - HIGHLY SUSPICIOUS"}));
}

TEST_F(SessionTest, ThePlayModeChangesOnlyToAnOfferedMode)
{
	start([](qarn_application &a) {
		// Only the built-in setting decides the starting mode.
		a.get_config().set_string(config_level::ARGUMENT, "shuffle", "default_play_mode", nullptr);
	});
	EXPECT_EQ(session->get_play_mode(), PLAY_MODE_AUTO);
	auto *plan = app->find<test::fake_playback_plan>();
	EXPECT_EQ(session->get_available_play_modes(),
		  (std::vector<play_mode_setting>{PLAY_MODE_AUTO, PLAY_MODE_SHUFFLE, PLAY_MODE_LINEAR,
						  PLAY_MODE_SMART_SHUFFLE}));
	test::captured_log logs;
	ASSERT_FALSE(session->set_play_mode(PLAY_MODE_AUTO, QARN_FFL));
	EXPECT_TRUE(logs.records().empty());

	plan->offered = std::vector<play_mode_setting>{PLAY_MODE_LINEAR};
	const ret_t refused = session->set_play_mode(PLAY_MODE_SHUFFLE, QARN_FFL);
	ASSERT_EQ(ret_code(refused), FAIL_UNSUPPORTED);
	EXPECT_EQ(refused->get_message(), "Play mode shuffle is not supported");
	EXPECT_EQ(session->get_play_mode(), PLAY_MODE_AUTO);
	ASSERT_FALSE(session->set_play_mode(PLAY_MODE_LINEAR, QARN_FFL));
	ASSERT_FALSE(session->set_play_mode(PLAY_MODE_AUTO, QARN_FFL)) << "auto is always allowed";
	EXPECT_EQ(ret_code(session->set_play_mode(static_cast<play_mode_setting>(9), QARN_FFL)), FAIL_PARAM);
	plan->offered.reset();
	drain();
	EXPECT_EQ(fired(PLAY_MODE_CHANGED).size(), 2u);
	const std::vector<std::string> infos = logs.texts(LOG_SESSION, log_severity::INFO);
	ASSERT_EQ(infos.size(), 2u);
	EXPECT_EQ(infos[0].rfind("play mode setting is changed from auto to linear by ", 0), 0u) << infos[0];

	// The command lower-cases its text; what does not parse is refused.
	int32_t flags = 0;
	EXPECT_FALSE(command("set_play_mode", {std::string("Shuffle")}, &flags));
	EXPECT_EQ(flags, CMD_ON_APP_THREAD | CMD_FROM_PUSHER);
	EXPECT_EQ(session->get_play_mode(), PLAY_MODE_SHUFFLE);
	const ret_t random = command("set_play_mode", {std::string("random")});
	ASSERT_EQ(ret_code(random), FAIL_PARSE_ERROR);
	EXPECT_EQ(random->get_message(), "failed to parse 'play_mode': <auto, linear, shuffle, smart_shuffle>");
	const ret_t empty = command("set_play_mode", {std::string()});
	ASSERT_EQ(ret_code(empty), FAIL_BAD_DATA);
	EXPECT_EQ(empty->get_message(), "missing required value: <auto, linear, shuffle, smart_shuffle>");

	play_mode_setting parsed = PLAY_MODE_LINEAR;
	const ret_t unknown = parse_play_mode("Shuffle", parsed);
	ASSERT_EQ(ret_code(unknown), FAIL_PARSE_ERROR);
	EXPECT_EQ(unknown->get_message(), "Unknown str_play_mode:Shuffle, should be <auto, linear, shuffle, smart_shuffle>");
	EXPECT_EQ(parsed, PLAY_MODE_LINEAR);
}

// The estimate is fed by the outcomes of back-end requests and flips only
// past its hysteresis: 30 s since the other state was last seen, or five
// reports in a row after the first.
TEST_F(SessionTest, TheOnlineEstimateFollowsRequestOutcomesWithHysteresis)
{
	start();
	time_point_ns t = qarn_now();
	const qarn_ffl request_manager_place{"request_manager.cpp", "on_completed", 7, nullptr};
	const auto report = [&](bool ok, duration_ns later) {
		t += later;
		ASSERT_FALSE(app->fire_event(qarn_event{WEB_REQUEST_STATUS_UPDATED, t, request_manager_place, ok}));
		drain();
	};
	const auto flips = [&] {
		std::vector<std::string> out;
		for (const qarn_event &event : fired(APP_ONLINE_STATE_CHANGED))
			out.emplace_back(event.get_data<bool>() ? "online" : "offline");
		return out;
	};
	// The first report is always news.
	report(true, 0);
	EXPECT_EQ(flips(), std::vector<std::string>{"online"});
	EXPECT_EQ(fired(APP_ONLINE_STATE_CHANGED)[0].ffl.line, 7) << "the request's place and time";
	EXPECT_EQ(fired(APP_ONLINE_STATE_CHANGED)[0].time, t);

	// Online was seen a second ago: the sixth failure in a row flips it.
	for (int i = 0; i < 5; ++i)
		report(false, SEC / 10);
	EXPECT_EQ(session->get_online_state(), online_state::online);
	report(false, SEC / 10);
	EXPECT_EQ(session->get_online_state(), online_state::offline);
	// Offline was seen a moment ago: one success is not enough; thirty
	// seconds after the last failure it is.
	report(true, SEC);
	EXPECT_EQ(session->get_online_state(), online_state::offline);
	report(true, 30 * SEC);
	EXPECT_EQ(session->get_online_state(), online_state::online);
	EXPECT_EQ(flips(), (std::vector<std::string>{"online", "offline", "online"}));

	// A shorter time threshold takes at once, the state stays.
	app->get_config().set_double(config_level::RUNTIME, 10.5, "online_filter_change_threshold", nullptr);
	drain();
	report(false, 10 * SEC);
	EXPECT_EQ(session->get_online_state(), online_state::online);
	report(false, SEC);
	EXPECT_EQ(session->get_online_state(), online_state::offline) << "11 s without online is past 10.5 s";

	// Forcing fires even when nothing changes; the commands are not the
	// push channel's.
	events.clear();
	int32_t flags = 0;
	EXPECT_FALSE(command("set_online", {false}, &flags));
	EXPECT_EQ(flags, CMD_ON_APP_THREAD);
	EXPECT_EQ(flips(), std::vector<std::string>{"offline"});
	EXPECT_FALSE(command("report_web_request_status", {true}, &flags));
	EXPECT_EQ(flags, CMD_ON_APP_THREAD);
	EXPECT_EQ(session->get_online_state(), online_state::offline) << "one success is not enough";
	EXPECT_EQ(text_of(view().get(), "current_estimated_online_state"), "offline");
}

} // namespace
} // namespace qarn
