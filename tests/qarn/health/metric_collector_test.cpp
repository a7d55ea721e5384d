// The metrics push against a real prometheus-pushgateway on loopback, over
// TLS with the loopback back end's test certificate (the push carries the
// player's token, which never goes over plain http), served under a route
// prefix so the configured host's port and path both count.

#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/health/metric_collector.h"
#include "tests/qarn/health/health_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/promtool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qarn {
namespace {

using test::SEC;

// Runs the upload task on a real player and, where delivery matters, reads the gateway's own
// metrics page to see what arrived. The gateway process, its port and its certificates are static
// and serve the whole suite, while the player is started afresh in SetUp with its host pointing at
// that gateway. Series pushed by one test therefore stay visible to the tests after it. The last
// case needs neither gateway nor player: it builds the request object alone and checks its fields.
constexpr const char *TASK = qarn_metric_collector::UPLOAD_TASK;

class MetricCollectorTest : public test::health_fixture {
protected:
	// When the program is missing or announces no port, gateway stays null, and SetUp then skips
	// each test instead of failing it.
	static void SetUpTestSuite()
	{
		if (test::find_program("prometheus-pushgateway").empty())
			return;
		certificates = std::make_unique<test::backend_peer>();
		const std::filesystem::path tls = certificates->dir() / "gateway-web.yml";
		// The gateway takes its certificate and key from this file, so it has to be on disk before
		// the process starts.
		test::write_text(tls, "tls_server_config:\n  cert_file: " + (certificates->dir() / "server.crt").string() +
					      "\n  key_file: " + (certificates->dir() / "server.key").string() + "\n");
		gateway = std::make_unique<test::child_process>(
			std::vector<std::string>{"prometheus-pushgateway",
						 "--web.listen-address=127.0.0.1:0",
						 "--web.route-prefix=/gw", "--web.config.file=" + tls.string()},
			certificates->dir() / "gateway.log", certificates->dir());
		// The process was asked to listen on port 0, which lets the system pick a free one, so the
		// real number has to come from what the gateway announces.
		port = test::announced_port(*gateway, "address=127.0.0.1:");
		if (port == 0)
			gateway.reset();
	}
	static void TearDownTestSuite()
	{
		// The gateway stops first because its log, web configuration, certificate and key lie in
		// the directory of certificates.
		gateway.reset();
		certificates.reset();
	}

	void SetUp() override
	{
		health_fixture::SetUp();
		// GTEST_SKIP returns from SetUp, and a skip here keeps the test body from running, so the
		// bodies may rely on gateway and app.
		if (gateway == nullptr)
			GTEST_SKIP() << "prometheus-pushgateway (Debian package) is not installed or did not start";
		start([](qarn_application &a) {
			a.get_config().set_string(config_level::ARGUMENT, gateway_url("/gw"), "prometheus_host", nullptr);
		});
		// A push needs both values; with either one missing the task ends early, as the skip cases
		// below show.
		zone->device_id = "device 7";
		auth->token = "tok";
	}

	// The name has to be "localhost" and not the numeric address, since the certificate was signed
	// for that name.
	static std::string gateway_url(const std::string &path)
	{
		return "https://localhost:" + std::to_string(port) + path;
	}

	// The value is pasted in as raw JSON, so a string must bring its own quotes: "0.5" becomes a
	// number, "\"soon\"" becomes a string.
	void set(const char *key, const std::string &json_value)
	{
		app->get_config().set_json(config_level::RUNTIME, "{\"" + std::string(key) + "\": " + json_value + "}");
	}

	std::string gateway_metrics()
	{
		// curl trusts the test CA named here, so the page can be read without the player's own
		// client.
		return test::command_output("curl -s --cacert '" + (certificates->dir() / "ca.crt").string() + "' " +
					    gateway_url("/gw/metrics"));
	}

	static inline int port = 0;
	// Only for its test CA and the certificate it signed for "localhost".
	static inline std::unique_ptr<test::backend_peer> certificates;
	static inline std::unique_ptr<test::child_process> gateway;
};

TEST_F(MetricCollectorTest, TheTaskIsRegisteredWithItsFirstRunAMinuteAfterStart)
{
	std::shared_ptr<qarn_task> task = tm->get_concrete_task(TASK);
	ASSERT_NE(task, nullptr);
	EXPECT_EQ(task->def.period, 120 * SEC);
	EXPECT_EQ(task->def.retry, 60 * SEC);
	EXPECT_EQ(task->def.error_code, DEVICE_ERROR_STATS_PROMETHEUS_UPLOAD);
	// With this threshold a single failed run sets the device error, which the refused push below
	// relies on.
	EXPECT_EQ(task->def.error_threshold, 0);
	EXPECT_EQ(next_run_in(TASK), 60 * SEC);
}

TEST_F(MetricCollectorTest, ThePushReachesTheGatewayAsJobCorvoWithTheDevicesInstance)
{
	metrics->families().played_seconds.Increment(42);
	const std::string pushed = metrics->serialize();
	const ret_t pushed_result = run_task(TASK);
	ASSERT_FALSE(pushed_result) << ret_to_string(pushed_result);
	EXPECT_EQ(next_run_in(TASK), 120 * SEC);

	const std::string shown = gateway_metrics();
	// The device id goes in percent-encoded and comes out as it was.
	EXPECT_NE(shown.find(R"(corvo_played_seconds{instance="device 7",job="corvo"} 42)"), std::string::npos) << shown;
	// An empty label is no label to the gateway.
	EXPECT_NE(shown.find(R"(instance="device 7",job="corvo",platform_name="omdal")"), std::string::npos) << shown;
	// The gateway adds this series itself for each group it receives, so it proves that the group
	// arrived under exactly these two labels.
	EXPECT_NE(shown.find(R"(push_time_seconds{instance="device 7",job="corvo"})"), std::string::npos);
	// What the gateway received is the text the web page shows.
	EXPECT_NE(pushed.find("corvo_played_seconds 42"), std::string::npos);
	EXPECT_TRUE(error(DEVICE_ERROR_STATS_PROMETHEUS_UPLOAD).resolved);
}

TEST_F(MetricCollectorTest, TheRunningPlayersExpositionPassesPromtool)
{
	// No value at all means the tool is missing; an empty list means it ran and had no complaint.
	const auto problems = test::promtool_problems(metrics->serialize());
	if (!problems)
		GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
	EXPECT_TRUE(problems->empty()) << ::testing::PrintToString(*problems);
}

TEST_F(MetricCollectorTest, TheIntervalSetsTheNextPushAndANonPositiveOneReadsAsTheBuiltInValue)
{
	// Minutes become seconds on the task clock: 0.5 gives 30 and 10 gives 600. Zero, a negative
	// number and a string all give the 120 seconds of the period.
	const std::pair<const char *, duration_ns> cases[] = {
		{"0.5", 30 * SEC}, {"10", 600 * SEC}, {"0", 120 * SEC}, {"-3", 120 * SEC}, {"\"soon\"", 120 * SEC},
	};
	for (const auto &[minutes, next] : cases) {
		set("stats_prometheus_push_interval_m", minutes);
		// The new interval shows only in the time set at the end of a run, so each case runs the
		// task first.
		EXPECT_FALSE(run_task(TASK)) << minutes;
		EXPECT_EQ(next_run_in(TASK), next) << minutes;
	}
}

TEST_F(MetricCollectorTest, ARunThatCannotPushWaitsWithoutARequestOrADeviceError)
{
	struct skip_case {
		const char *name;
		std::function<void()> arrange;
		ret_code_t code;
		const char *message;
		duration_ns next;
	};
	// Both ways of being switched off succeed and wait 600 seconds. A missing device id or token
	// returns an error, yet waits the usual 120 seconds and leaves the device error resolved.
	const skip_case cases[] = {
		{"switched off", [this] { set("stats_prometheus_push_enabled", "false"); }, T_OK, "", 600 * SEC},
		{"key missing everywhere",
		 [this] { EXPECT_FALSE(app->get_config().del(config_level::DEFAULT, "stats_prometheus_push_enabled", nullptr)); },
		 T_OK, "", 600 * SEC},
		{"no device id", [this] { zone->device_id.clear(); }, FAIL_NOT_READY, "missing device id", 120 * SEC},
		{"no access token", [this] { auth->token.reset(); }, FAIL_AUTH,
		 "Cannot upload metrics since no qarn auth available", 120 * SEC},
	};
	const std::string before = gateway_metrics();
	for (const skip_case &c : cases) {
		// Each row gets a new player, because an arrangement such as deleting a default key would
		// otherwise carry over to the next row.
		quit_and_shut_down(*app);
		app.reset();
		start([](qarn_application &a) {
			a.get_config().set_string(config_level::ARGUMENT, "https://localhost:9/none", "prometheus_host",
						  nullptr);
		});
		zone->device_id = "device 8";
		auth->token = "tok";
		c.arrange();
		const ret_t result = run_task(TASK);
		EXPECT_EQ(ret_code(result), c.code) << c.name;
		if (result) {
			EXPECT_EQ(result->get_message(), c.message) << c.name;
		}
		EXPECT_EQ(next_run_in(TASK), c.next) << c.name;
		EXPECT_TRUE(error(DEVICE_ERROR_STATS_PROMETHEUS_UPLOAD).resolved) << c.name;
		// The session file keeps the runtime level for the next start.
		(void)app->get_config().del(config_level::RUNTIME, "stats_prometheus_push_enabled", nullptr);
	}
	EXPECT_EQ(gateway_metrics().find("device 8"), std::string::npos);
}

TEST_F(MetricCollectorTest, ARefusedPushSetsTheDeviceErrorAndSignInRetriesIt)
{
	// The back end's radio service knows no such path.
	app->get_config().set_string(config_level::ARGUMENT, certificates->url("radio"), "prometheus_host", nullptr);
	EXPECT_TRUE(run_task(TASK));
	EXPECT_FALSE(error(DEVICE_ERROR_STATS_PROMETHEUS_UPLOAD).resolved);
	// A failed run comes back after the 60 second retry time, not the 120 second period.
	EXPECT_EQ(next_run_in(TASK), 60 * SEC);

	ASSERT_FALSE(app->fire_event_synchronously(qarn_event{AUTHENTICATION_DONE, qarn_now(), QARN_FFL, {}}));
	// Sign-in pulls the failed task forward from 60 seconds to one millisecond.
	EXPECT_EQ(next_run_in(TASK), NS_PER_MS);

	app->get_config().set_string(config_level::ARGUMENT, gateway_url("/gw"), "prometheus_host", nullptr);
	EXPECT_FALSE(run_task(TASK));
	EXPECT_TRUE(error(DEVICE_ERROR_STATS_PROMETHEUS_UPLOAD).resolved);
	// After a good run a sign-in changes nothing.
	ASSERT_FALSE(app->fire_event_synchronously(qarn_event{AUTHENTICATION_DONE, qarn_now(), QARN_FFL, {}}));
	EXPECT_EQ(next_run_in(TASK), 120 * SEC);
}

TEST(MetricCollectorRequest, TheDeviceIdCannotLeaveItsPathSegment)
{
	qarn_config config;
	config.set_string(config_level::ARGUMENT, "https://gw.example.invalid:8443/base", "prometheus_host", nullptr);
	// The slash, question mark and hash become %2F, %3F and %23. The dots stay as they are, but
	// with the slash encoded they cannot form a parent segment of their own.
	const qarn_request_prometheus request(config, qarn_metric_collector::PUSH_PATH, "../x?y#z");
	EXPECT_EQ(request.req.url.host, "gw.example.invalid");
	EXPECT_EQ(request.req.url.port, 8443);
	EXPECT_EQ(request.req.url.path, "/base/metrics/job/corvo/instance/..%2Fx%3Fy%23z");
	EXPECT_TRUE(request.req.url.query.empty());
	// The pattern keeps %s where the path has the device id, and leaves out the "/base" of the
	// configured host.
	EXPECT_EQ(request.req.path_pattern, "/metrics/job/corvo/instance/%s");
	EXPECT_EQ(request.req.host_kind, 10);
	EXPECT_EQ(request.req.timeout, 60 * SEC);
	EXPECT_EQ(request.req.send_access_token, AUTH_BEARER_REQUIRED);
	EXPECT_TRUE(request.req.flags & REQUEST_FLAG_ZONE_IDENTITY);
	EXPECT_TRUE(request.req.flags & REQUEST_FLAG_NO_STATUS_REPORT);
}

} // namespace
} // namespace qarn
