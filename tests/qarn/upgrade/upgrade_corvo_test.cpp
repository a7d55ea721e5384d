#include "qarn/upgrade/upgrade_corvo.h"

#include "protos/module-data/module_data.pb.h"
#include "qarn/config.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/log/json_log.h"
#include "qarn/request/request_manager.h"
#include "qarn/request/request_modules.h"
#include "qarn/upgrade/upgrade_requests.h"
#include "qarn/util/promise.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/qarn/task_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/protoc_decode.h"
#include "util/json.h"

#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

namespace qarn {
namespace {

using json = nlohmann::json;
constexpr const char *NEWER = "999999-400.0-abc";
constexpr const char *OLDER = "1-1.0-abc";

// The real upgrade module, task manager, session and request manager with an
// access token, against the builds service of the loopback back end.
class UpgradeCorvoTest : public test::task_fixture {
protected:
	static void SetUpTestSuite()
	{
		peer = std::make_unique<test::backend_peer>(
			json{{"tokens", {"tok-player"}}, {"packages", {{"/packages/p1", {{"pattern", 1000}}}}}});
	}
	static void TearDownTestSuite() { peer.reset(); }

	void SetUp() override
	{
		app_fixture::SetUp();
		peer->reset();
		app = make_app(module_table());
		config().set_string(config_level::ARGUMENT, peer->url("build"), "build_host", nullptr);
		prepare(*app);
		upgrade = app->find<qarn_upgrade_corvo>();
		auth = app->find<test::fake_auth>();
		auth->token = "tok-player";
		app->add_event_listener("upgrade_test", [this](const qarn_event &event) {
			if (event.type == L_UPGRADE_CHECK)
				checks.push_back(event.get_data<std::string>());
			return ret_t{};
		});
		ASSERT_FALSE(app->start());
		drain();
		task = tm->get_concrete_task(qarn_upgrade_corvo::UPGRADE_TASK);
		ASSERT_TRUE(task);
		first_run_in = task->next_run - clock.steady;
		ASSERT_FALSE(tm->run_in(qarn_upgrade_corvo::UPGRADE_TASK, 3600 * test::SEC, QARN_FFL));
	}

	void TearDown() override
	{
		// The task's timer belongs to the application's loop.
		task.reset();
		task_fixture::TearDown();
	}

	qarn_module_table module_table() override
	{
		qarn_module_table table = test::framework_table();
		register_request_modules(table);
		qarn_register(table, test::fake_auth_descriptor);
		qarn_register(table, upgrade_corvo_module_descriptor);
		return table;
	}

	qarn_config &config() { return app->get_config(); }
	std::string build() { return app->get_session()->get_corvo_build(); }

	// The builds service's answer for this device's platform from now on.
	static void offer(json build) { peer->update({{"builds", {{"omdal", std::move(build)}}}}); }

	static json offer_of(const std::string &version, const std::string &link = "/packages/p1")
	{
		return {{"version", version}, {"link", link}, {"type", "full"}, {"id", 7}};
	}

	template <typename Done>
	void run_loop_until(Done done)
	{
		const time_point_ns end = steady_now() + 20 * NS_PER_SEC;
		while (!done() && steady_now() < end)
			EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
		drain();
	}

	// One run of the task to its end; its result.
	ret_t run_check()
	{
		clock.advance(test::SEC);
		EXPECT_FALSE(tm->execute_task(*task, clock.wall));
		run_loop_until([&] { return !task->is_running(); });
		EXPECT_FALSE(task->is_running());
		return task->last_result;
	}

	static std::vector<test::backend_request> seen(const std::string &path_prefix)
	{
		std::vector<test::backend_request> out;
		for (const test::backend_request &r : peer->requests())
			if (r.path.starts_with(path_prefix))
				out.push_back(r);
		return out;
	}

	json dmc_level() { return json::parse(json_to_string(config().get_level_json(config_level::DMC))); }

	qarn_upgrade_corvo *upgrade = nullptr;
	test::fake_auth *auth = nullptr;
	std::shared_ptr<qarn_task> task;
	duration_ns first_run_in = 0;
	std::vector<std::string> checks;

	static inline std::unique_ptr<test::backend_peer> peer;
};

TEST_F(UpgradeCorvoTest, ASignedCheckTakesTheAllowedConfigAndRecordsTheVersion)
{
	EXPECT_EQ(first_run_in, 10 * test::SEC);
	json reply = offer_of(NEWER);
	reply["config"] = {{"history_tracks", false},
			   {"api_host", "https://elsewhere.example"},
			   {"proxy_server", "http://proxy.example:3128"},
			   {"exception_handler", {{"sentry_dsn", "https://key@crash.example/1"}}},
			   {"internal-upgrader", true},
			   {"device_id", "someone-else"}};
	offer(reply);
	test::captured_log log;
	ASSERT_FALSE(run_check());

	const auto checked = seen("/remote/");
	ASSERT_EQ(checked.size(), 1u);
	EXPECT_EQ(checked[0].target, "/remote/omdal/latest");
	EXPECT_EQ(checked[0].header("authorization"), "Bearer tok-player");
	EXPECT_EQ(checked[0].header("x-api-version"), "11");
	EXPECT_EQ(checked[0].header("x-device-id-0"), "dev-1");
	EXPECT_EQ(checked[0].header("x-device-key-0"), "eth0");
	EXPECT_EQ(checked[0].header("accept-encoding").find("gzip"), std::string::npos);

	// Only the sound of the player changes; where it connects, what it
	// reports to and how it upgrades stay the device's.
	EXPECT_EQ(dmc_level(), (json{{"history_tracks", false}}));
	EXPECT_FALSE(config().get_bool("history_tracks", nullptr));
	EXPECT_FALSE(config().get_bool("internal-upgrader", nullptr));
	EXPECT_EQ(config().get_string("api_host", nullptr), "");
	for (const char *key : {"api_host", "proxy_server", "exception_handler", "internal-upgrader", "device_id"}) {
		bool named = false;
		for (const std::string &text : log.texts(LOG_CORVO, log_severity::WARN))
			named = named || text.find(std::string("Setting '") + key + "'") != std::string::npos;
		EXPECT_TRUE(named) << key;
	}
	for (const auto &record : log.records())
		if (record.tags & LOG_CORVO) {
			EXPECT_EQ(record.text.find("key@crash.example"), std::string::npos) << record.text;
		}

	EXPECT_EQ(upgrade->get_available_version(), NEWER);
	EXPECT_EQ(upgrade->get_upgrade_link(), peer->url("build") + "/packages/p1");
	EXPECT_EQ(checks, std::vector<std::string>{NEWER});
	// The internal upgrader is off: nothing is downloaded.
	EXPECT_TRUE(seen("/packages/").empty());
	EXPECT_EQ(task->next_run - clock.steady, 10800 * test::SEC);

	// The same version again announces nothing; a reply without "config"
	// empties the level.
	offer(offer_of(NEWER));
	ASSERT_FALSE(run_check());
	EXPECT_EQ(checks.size(), 1u);
	EXPECT_EQ(dmc_level(), json::object());
	EXPECT_TRUE(config().get_bool("history_tracks", nullptr));

	// So does one whose "config" is no object, with a warning.
	reply["config"] = json::array({1});
	offer(reply);
	log.clear();
	ASSERT_FALSE(run_check());
	EXPECT_EQ(dmc_level(), json::object());
	EXPECT_EQ(log.texts(LOG_CORVO, log_severity::WARN),
		  std::vector<std::string>{"remote dmc config is not an object: '[ 1 ]' resetting dmc config"});

	// A reply without a version still sets the level, then fails.
	peer->update({{"builds", {{"omdal", {{"config", {{"history_tracks", false}}}}}}}});
	const ret_t missing = run_check();
	EXPECT_NE(ret_to_string(missing).find("Version missing from reply! "), std::string::npos);
	EXPECT_EQ(dmc_level(), (json{{"history_tracks", false}}));
	EXPECT_TRUE(device_error_is_set(*errors, DEVICE_ERROR_UPGRADE_CORVO));
}

// The reply and its settings show in records and results cut like any log
// text, however large the build host makes them.
TEST_F(UpgradeCorvoTest, AHugeReplyMakesShortRecordsAndResults)
{
	const std::string big(1 << 20, 'x');
	json settings = offer_of(NEWER);
	settings["notes"] = big;
	settings["config"] = {{"display_name", big}, {"feature_flags", {{"f", big}}}, {"history_tracks", false}};
	json not_object = offer_of(NEWER);
	not_object["config"] = big;
	const json no_version = {{"notes", big}, {"config", {{"history_tracks", false}}}};
	const std::pair<const char *, json> cases[] = {
		{"settings", settings}, {"config not an object", not_object}, {"no version", no_version}};
	for (const auto &[name, reply] : cases) {
		SCOPED_TRACE(name);
		offer(reply);
		test::captured_log log;
		const ret_t result = run_check();
		EXPECT_LT(ret_to_string(result).size(), 2 * LOG_TEXT_MAX_BYTES) << ret_to_string(result).substr(0, 200);
		ASSERT_FALSE(log.records().empty());
		for (const test::captured_log::record &record : log.records())
			EXPECT_LT(record.text.size(), 2 * LOG_TEXT_MAX_BYTES) << record.text.substr(0, 200);
	}
}

// Each field the check reads with a type the reply never has, null, a
// number out of range, a huge text or nothing: the check ends (taking what
// reads), and every record and result stays short.
TEST_F(UpgradeCorvoTest, EveryFieldMistypedOrHugeMakesShortRecordsAndResults)
{
	config().set_bool(config_level::ARGUMENT, true, "internal-upgrader", nullptr);
	config().set_bool(config_level::ARGUMENT, true, "no-upgrade", nullptr);
	const std::string big(1 << 20, '9');
	const json odd_values[] = {nullptr, 1e308, -1e308, 18446744073709551615u, -1, json::array(),
				   json::object(), true, big, "215041-" + big};
	for (const char *field : {"version", "link", "type", "id", "config"}) {
		for (const json &odd : odd_values) {
			SCOPED_TRACE(std::string(field) + " " + odd.dump().substr(0, 40));
			json reply = offer_of(NEWER);
			reply[field] = odd;
			offer(reply);
			test::captured_log log;
			const ret_t result = run_check();
			EXPECT_LT(ret_to_string(result).size(), 2 * LOG_TEXT_MAX_BYTES) << ret_to_string(result).substr(0, 200);
			for (const test::captured_log::record &record : log.records())
				EXPECT_LT(record.text.size(), 2 * LOG_TEXT_MAX_BYTES) << record.text.substr(0, 200);
			EXPECT_TRUE(seen("/packages/").empty());
		}
		json reply = offer_of(NEWER);
		reply.erase(field);
		offer(reply);
		(void)run_check();
	}
}

TEST_F(UpgradeCorvoTest, ACheckWithoutATokenTakesOnlyTheVersion)
{
	config().set_bool(config_level::ARGUMENT, true, "internal-upgrader", nullptr);
	auth->token.reset();
	json reply = offer_of(NEWER);
	reply["config"] = {{"history_tracks", false}};
	offer(reply);
	ASSERT_FALSE(run_check());

	const auto checked = seen("/remote/");
	ASSERT_EQ(checked.size(), 1u);
	EXPECT_EQ(checked[0].header("authorization"), "");
	EXPECT_EQ(dmc_level(), json::object());
	EXPECT_EQ(upgrade->get_available_version(), NEWER);
	EXPECT_EQ(upgrade->get_upgrade_link(), "");
	EXPECT_TRUE(seen("/packages/").empty());

	// A soft-paired device that has not signed in yet does not ask at all,
	// unless forced; that is no failure of the check.
	auth->soft_pair_token = true;
	const ret_t waiting = run_check();
	EXPECT_EQ(ret_code(waiting), FAIL_UNAVAILABLE);
	EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_UPGRADE_CORVO));
	EXPECT_EQ(seen("/remote/").size(), 1u);
	config().set_bool(config_level::ARGUMENT, true, "force-upgrade", nullptr);
	ASSERT_FALSE(run_check());
	EXPECT_EQ(seen("/remote/").size(), 2u);

	config().set_bool(config_level::ARGUMENT, true, "no-upgrade-check", nullptr);
	ASSERT_FALSE(run_check());
	EXPECT_EQ(seen("/remote/").size(), 2u);
}

TEST_F(UpgradeCorvoTest, OnlyANewerBuildIsTaken)
{
	config().set_bool(config_level::ARGUMENT, true, "internal-upgrader", nullptr);
	offer(offer_of(OLDER));
	ASSERT_FALSE(run_check());
	EXPECT_EQ(upgrade->get_available_version(), OLDER);
	EXPECT_EQ(upgrade->get_upgrade_link(), "");
	EXPECT_TRUE(seen("/packages/").empty());

	// The running build needs no link, and clears a started upgrade.
	ASSERT_FALSE(errors->set_error(DEVICE_ERROR_UPGRADE_STARTED, "started"));
	offer({{"version", build()}});
	ASSERT_FALSE(run_check());
	EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_UPGRADE_STARTED));
	EXPECT_EQ(checks, (std::vector<std::string>{OLDER, build()}));

	// With the upgrader off for this device, an offer is only logged.
	config().set_bool(config_level::ARGUMENT, true, "no-upgrade", nullptr);
	offer(offer_of(NEWER));
	ASSERT_FALSE(run_check());
	EXPECT_EQ(upgrade->get_upgrade_link(), peer->url("build") + "/packages/p1");
	EXPECT_TRUE(seen("/packages/").empty());

	for (const auto &[offered, newer] : std::vector<std::pair<std::string, bool>>{
		     {"215041-307.0-x", true}, {"215040-307.1-x", true}, {"215040-307.0.1-x", true},
		     {"215040-307.0-y", false}, {"215039-999.0-x", false}, {"abc-307.0-x", false},
		     {"215041", false}, {"215041-3.x-y", false}, {"", false}})
		EXPECT_EQ(is_newer_build(offered, "215040-307.0-x"), newer) << offered;
}

TEST_F(UpgradeCorvoTest, APackageIsDownloadedOnlyOverHttpsFromTheBuildHost)
{
	config().set_bool(config_level::ARGUMENT, true, "internal-upgrader", nullptr);
	const std::string build_port = std::to_string(peer->port("build"));
	struct download_case {
		std::string link;
		json rule;
		ret_code_t code;
		size_t downloads;
	};
	const std::vector<download_case> cases = {
		// The platform step refuses what it was given on this build.
		{"/packages/p1", nullptr, FAIL_UNSUPPORTED, 1},
		{peer->url("images") + "/packages/p1", nullptr, FAIL_PARAM, 0},
		{"http://localhost:" + build_port + "/packages/p1", nullptr, FAIL_PARAM, 0},
		{"https://user:pw@localhost:" + build_port + "/packages/p1", nullptr, FAIL_PARAM, 0},
		{"/packages/p1", {{"service", "build"}, {"path", "/packages/p1"}, {"cut_after", 500}}, FAIL, 1},
		{"/packages/p1",
		 {{"service", "build"}, {"path", "/packages/p1"}, {"status", 200}, {"body", ""}},
		 FAIL,
		 1},
	};
	for (const download_case &c : cases) {
		peer->reset();
		if (!c.rule.is_null())
			peer->script(c.rule);
		ASSERT_FALSE(upgrade->qarn_reset(app.get()));
		offer(offer_of(NEWER, c.link));
		test::captured_log log;
		const ret_t r = run_check();
		if (c.code == FAIL)
			EXPECT_TRUE(r) << c.link;
		else
			EXPECT_TRUE(ret_has_code(r, c.code)) << c.link << ": " << ret_to_string(r);
		// Only a whole package from the build host reaches the platform step.
		EXPECT_EQ(ret_has_code(r, FAIL_UNSUPPORTED), c.code == FAIL_UNSUPPORTED) << c.link;
		const auto downloads = seen("/packages/");
		EXPECT_EQ(downloads.size(), c.downloads) << c.link;
		for (const auto &d : downloads)
			EXPECT_EQ(d.header("authorization"), "") << c.link;
		EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_UPGRADE_STARTED)) << c.link;
		if (c.code == FAIL_PARAM) {
			EXPECT_FALSE(log.texts(LOG_CORVO, log_severity::WARN).empty()) << c.link;
		}
	}
}

TEST_F(UpgradeCorvoTest, APackageOverTheLimitFailsTheDownload)
{
	for (const auto &[limit, ok] : std::vector<std::pair<size_t, bool>>{{1000, true}, {999, false}}) {
		auto download = std::make_shared<upgrade_download>(peer->url("build") + "/packages/p1", limit);
		ret_t result = QARN_RET(FAIL, "not done");
		bool done = false;
		auto *root = new qarn_root_promise(
			[&](qarn_root_promise *, const ret_t &r) {
				result = r;
				done = true;
			},
			QARN_FFL);
		root->resolve(app->find<qarn_request_manager_interface>()->perform_promise(download, root, QARN_FFL));
		run_loop_until([&] { return done; });
		ASSERT_TRUE(done);
		EXPECT_EQ(!result, ok) << limit << ret_to_string(result);
		EXPECT_LE(download->body.size(), limit);
		if (!ok) {
			EXPECT_TRUE(ret_has_code(result, FAIL_BAD_DATA)) << ret_to_string(result);
		}
	}
}

TEST_F(UpgradeCorvoTest, TheScheduleFollowsTheRetryTimeAndTheDevicesState)
{
	const auto asked_now = [&] { return task->next_run == clock.steady + NS_PER_MS; };
	config().set_int(config_level::ARGUMENT, 60, "upgrade-retry-time", nullptr);
	offer(offer_of(NEWER));
	ASSERT_FALSE(run_check());
	EXPECT_EQ(task->next_run - clock.steady, 60 * test::SEC);
	// A period of 0 would ask again at once: the task's own holds then.
	config().set_int(config_level::ARGUMENT, 0, "upgrade-retry-time", nullptr);
	ASSERT_FALSE(run_check());
	EXPECT_EQ(task->next_run - clock.steady, 10800 * test::SEC);

	ASSERT_FALSE(app->fire_event(qarn_event{AUTHENTICATION_DONE, qarn_now(), QARN_FFL, {}}));
	drain();
	EXPECT_TRUE(asked_now());
	ASSERT_FALSE(tm->run_in(qarn_upgrade_corvo::UPGRADE_TASK, 3600 * test::SEC, QARN_FFL));

	// A failed check runs again at once when the device comes online.
	offer({{"link", "x"}});
	EXPECT_TRUE(run_check());
	EXPECT_EQ(task->next_run - clock.steady, 10800 * test::SEC);
	ASSERT_FALSE(app->fire_event(qarn_event{APP_ONLINE_STATE_CHANGED, qarn_now(), QARN_FFL, true}));
	drain();
	EXPECT_TRUE(asked_now());
	ASSERT_FALSE(tm->run_in(qarn_upgrade_corvo::UPGRADE_TASK, 3600 * test::SEC, QARN_FFL));

	// Once the player quits after this song, nothing is asked.
	const size_t asked = seen("/remote/").size();
	app->get_session()->quit_at_end_of_song = true;
	EXPECT_FALSE(run_check());
	app->get_session()->quit_at_end_of_song = false;
	EXPECT_EQ(seen("/remote/").size(), asked);
}

TEST_F(UpgradeCorvoTest, TheRecordedOfferIsKeptInTheSessionFile)
{
	offer(offer_of(NEWER));
	ASSERT_FALSE(run_check());
	google::protobuf::Any any;
	ASSERT_FALSE(upgrade->pack_data(&any));
	EXPECT_EQ(test::protoc_decode("qarn.upgrade_corvo_module_data", any.value()),
		  "available_version: \"" + std::string(NEWER) + "\"\nupgrade_link: \"" + peer->url("build") +
			  "/packages/p1\"\n");

	ASSERT_FALSE(upgrade->qarn_reset(app.get()));
	EXPECT_EQ(json_to_string(upgrade->get_json()), R"({ "available_version": "", "upgrade_link": "" })");
	ASSERT_FALSE(upgrade->unpack_data(any));
	EXPECT_EQ(upgrade->get_available_version(), NEWER);
	google::protobuf::Any wrong;
	wrong.set_type_url("type.googleapis.com/qarn.flags_module_data");
	EXPECT_EQ(ret_code(upgrade->unpack_data(wrong)), FAIL_BAD_DATA);
	EXPECT_EQ(upgrade->get_available_version(), NEWER);

	// "LINUX" asks for "linux"; a platform that is not known fails softly.
	config().set_string(config_level::ARGUMENT, "LINUX", "platform", nullptr);
	(void)run_check();
	EXPECT_EQ(seen("/remote/").back().target, "/remote/linux/latest");
	config().set_string(config_level::ARGUMENT, "", "platform", nullptr);
	EXPECT_EQ(ret_code(run_check()), FAIL_UNAVAILABLE);
}

} // namespace
} // namespace qarn
