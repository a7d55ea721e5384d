#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/health/monitor.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/request/circuit_breaker.h"
#include "qarn/request/request_manager.h"
#include "qarn/request/request_modules.h"
#include "qarn/service_hosts.h"
#include "tests/qarn/error_record.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/task_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/command_output.h"
#include "tests/support/promtool.h"
#include "tests/qarn/socket/https_peer.h"
#include "tests/support/socket_peers.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace qarn {
namespace {

struct outcome {
	bool done = false;
	ret_t ret;
};

// A full application whose request manager talks to the scripted HTTPS
// server on loopback.
class RequestManagerTest : public test::task_fixture {
protected:
	static void SetUpTestSuite()
	{
		peer = new test::https_peer("qarn/request/http_test_server.py");
		ASSERT_NE(peer->port, 0);
	}

	static void TearDownTestSuite() { delete peer; }

	qarn_module_table module_table() override
	{
		qarn_module_table table = task_fixture::module_table();
		register_request_modules(table);
		qarn_register(table, test::fake_auth_descriptor);
		return table;
	}

	void SetUp() override
	{
		task_fixture::SetUp();
		manager = app->find<qarn_request_manager>();
		breaker = app->find<qarn_circuit_breaker>();
		ASSERT_NE(manager, nullptr);
		ASSERT_NE(breaker, nullptr);
	}

	void TearDown() override
	{
		set_clock_offset(0);
		task_fixture::TearDown();
	}

	std::string url(const std::string &path) const
	{
		return "https://localhost:" + std::to_string(peer->port) + path;
	}

	void set_config(int32_t value, const char *a, const char *b, const char *c = nullptr)
	{
		app->get_config().set_int(config_level::ARGUMENT, value, a, b, c, nullptr);
		qarn_event changed;
		changed.type = CONFIG_CHANGED;
		ASSERT_FALSE(manager->qarn_event_handler(app.get(), changed));
	}

	// Hands the request to the manager under a root promise of its own.
	std::shared_ptr<outcome> start(const request_ptr &request)
	{
		auto seen = std::make_shared<outcome>();
		auto *root = new qarn_root_promise(
			[seen](qarn_root_promise *, const ret_t &r) {
				seen->done = true;
				seen->ret = r;
			},
			QARN_FFL);
		EXPECT_FALSE(manager->perform_promise(request, root, QARN_FFL));
		root->resolve({});
		return seen;
	}

	template <typename F>
	void run_until(F done, duration_ns bound = 20 * NS_PER_SEC)
	{
		const time_point_ns end = steady_now() + bound;
		while (!done() && steady_now() < end)
			EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
	}

	std::shared_ptr<outcome> run(const request_ptr &request)
	{
		auto seen = start(request);
		run_until([&] { return seen->done; });
		EXPECT_TRUE(seen->done);
		return seen;
	}

	// The health monitor's periodic pass, now.
	void clear_due_errors()
	{
		app->find<qarn_monitor>()->clear_due_errors(qarn_now());
		drain();
	}

	static test::https_peer *peer;
	qarn_request_manager *manager = nullptr;
	qarn_circuit_breaker *breaker = nullptr;
};

test::https_peer *RequestManagerTest::peer = nullptr;

bool all_done(const std::vector<std::shared_ptr<outcome>> &seen)
{
	return std::all_of(seen.begin(), seen.end(), [](const auto &o) { return o->done; });
}

TEST_F(RequestManagerTest, OpenRequestsAreLimitedUntilPurged)
{
	// The limit is compared with "less than": one more than the limit may be open.
	set_config(2, "request", "max_parallel");
	std::vector<request_ptr> requests;
	std::vector<std::shared_ptr<outcome>> seen;
	for (int i = 0; i < 5; ++i) {
		requests.push_back(std::make_shared<qarn_request>(url("/slow?0.5")));
		seen.push_back(start(requests.back()));
	}
	EXPECT_EQ(manager->running_count(), 3u);
	for (int i = 3; i < 5; ++i) {
		ASSERT_TRUE(seen[i]->done);
		EXPECT_TRUE(ret_has_code(seen[i]->ret, FAIL_REQUEST_QUEUE_FULL)) << ret_to_string(seen[i]->ret);
	}
	// A refused request still used up its number.
	EXPECT_EQ(requests[4]->req.request_id, requests[0]->req.request_id + 4);

	size_t most = 0;
	run_until([&] {
		most = std::max(most, manager->running_count());
		return all_done(seen) && manager->is_finished();
	});
	EXPECT_LE(most, 3u);
	for (int i = 0; i < 3; ++i) {
		ASSERT_TRUE(seen[i]->done);
		EXPECT_FALSE(seen[i]->ret) << ret_to_string(seen[i]->ret);
		EXPECT_EQ(requests[i]->resp.response_buf, "hello");
	}
	EXPECT_TRUE(manager->is_finished());

	// Purged slots are free again.
	auto again = std::make_shared<qarn_request>(url("/length"));
	const auto o = run(again);
	EXPECT_FALSE(o->ret) << ret_to_string(o->ret);
	EXPECT_EQ(again->req.request_id, requests[4]->req.request_id + 1);
	run_until([&] { return manager->is_finished(); });
}

// The network's checks run beside a full queue: the parallel limit never
// refuses them, and their own reserve is bounded. Each purge tells the
// waiting tasks how much room the limit has.
TEST_F(RequestManagerTest, NetworkChecksHaveAReserveOfTheirOwnAndAPurgeTellsTheRoomLeft)
{
	set_config(1, "request", "max_parallel");
	std::vector<int32_t> rooms;
	app->add_event_listener("rooms", [&rooms](const qarn_event &e) {
		if (e.type == REQUEST_QUEUE_RELEASE)
			rooms.push_back(std::holds_alternative<int32_t>(e.data) ? std::get<int32_t>(e.data) : -1);
		return ret_t{};
	});
	std::vector<std::shared_ptr<outcome>> plain;
	for (int i = 0; i < 3; ++i)
		plain.push_back(start(std::make_shared<qarn_request>(url("/slow?0.3"))));
	ASSERT_TRUE(plain[2]->done);
	EXPECT_TRUE(ret_has_code(plain[2]->ret, FAIL_REQUEST_QUEUE_FULL));

	std::vector<std::shared_ptr<outcome>> checks;
	for (size_t i = 0; i <= qarn_request_manager::NETWORK_CHECK_SLOTS; ++i) {
		auto check = std::make_shared<qarn_request>(url("/slow?0.3"));
		check->req.flags |= REQUEST_FLAG_NETWORK_CHECK;
		checks.push_back(start(check));
	}
	EXPECT_EQ(manager->network_checks_running(), qarn_request_manager::NETWORK_CHECK_SLOTS);
	for (size_t i = 0; i < qarn_request_manager::NETWORK_CHECK_SLOTS; ++i)
		EXPECT_FALSE(checks[i]->done) << "the full queue does not refuse a check";
	ASSERT_TRUE(checks.back()->done) << "the reserve is bounded";
	EXPECT_EQ(checks.back()->ret->get_message(), "Maximum number of parallel network checks met");

	run_until([&] { return all_done(plain) && all_done(checks) && manager->is_finished(); });
	for (size_t i = 0; i < qarn_request_manager::NETWORK_CHECK_SLOTS; ++i)
		EXPECT_FALSE(checks[i]->ret) << ret_to_string(checks[i]->ret);
	EXPECT_EQ(manager->network_checks_running(), 0u);
	drain();
	// The two plain requests' purges, in either order; the checks' free
	// nothing the waiting tasks could use.
	std::sort(rooms.begin(), rooms.end());
	EXPECT_EQ(rooms, (std::vector<int32_t>{1, 2}));
	app->remove_event_listener("rooms");
}

TEST_F(RequestManagerTest, ShutdownFailsEveryOpenRequestAndRefusesNewOnes)
{
	std::vector<request_ptr> requests;
	std::vector<std::shared_ptr<outcome>> seen;
	for (const char *path : {"/stall", "/slow?20", "/slow?20"}) {
		requests.push_back(std::make_shared<qarn_request>(url(path)));
		seen.push_back(start(requests.back()));
	}
	// Let them reach the server.
	run_until([] { return false; }, 300 * NS_PER_MS);
	EXPECT_FALSE(all_done(seen));

	ASSERT_FALSE(manager->qarn_shutdown(app.get()));
	run_until([&] { return all_done(seen) && manager->is_finished(); }, 5 * NS_PER_SEC);
	for (const auto &o : seen) {
		ASSERT_TRUE(o->done);
		EXPECT_TRUE(ret_has_code(o->ret, FAIL_SHUTTING_DOWN)) << ret_to_string(o->ret);
	}
	EXPECT_TRUE(manager->is_finished());
	// Nothing but the test keeps the records once purged.
	for (const request_ptr &r : requests)
		EXPECT_EQ(r.use_count(), 1);

	auto late = std::make_shared<qarn_request>(url("/length"));
	const auto refused = start(late);
	ASSERT_TRUE(refused->done);
	EXPECT_TRUE(ret_has_code(refused->ret, FAIL_SHUTTING_DOWN)) << ret_to_string(refused->ret);
	EXPECT_TRUE(manager->is_finished());
}

// The quit waits for every request: those in flight end at once with
// FAIL_SHUTTING_DOWN, whatever the server does, and a last report that
// survives the quit runs on to its own end, its time-out counted from the
// quit, whether the server falls silent or sends a byte now and then.
class RequestManagerQuitTest : public RequestManagerTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(RequestManagerQuitTest, TheQuitCancelsTheRequestsInFlightButNotThoseThatSurviveIt)
{
	auto stalled = std::make_shared<qarn_request>(url(GetParam()));
	stalled->req.timeout = 600 * NS_PER_SEC;
	auto last_report = std::make_shared<qarn_request>(url(GetParam()));
	last_report->req.flags |= REQUEST_FLAG_SURVIVE_SHUTDOWN;
	last_report->req.timeout = 5 * NS_PER_SEC;
	const auto cancelled = start(stalled);
	const auto survived = start(last_report);
	run_until([&] { return stalled->resp.state == REQUEST_STATE_RUNNING && last_report->resp.state == REQUEST_STATE_RUNNING; });

	ASSERT_FALSE(manager->qarn_event_handler(app.get(), qarn_event{SHUTDOWN_INITIALIZED, qarn_now(), QARN_FFL, {}}));
	run_until([&] { return cancelled->done; });
	ASSERT_TRUE(cancelled->done);
	EXPECT_TRUE(ret_has_code(cancelled->ret, FAIL_SHUTTING_DOWN)) << ret_to_string(cancelled->ret);
	EXPECT_FALSE(survived->done);
	EXPECT_EQ(last_report->resp.state, REQUEST_STATE_RUNNING);
	// One sent after the quit has the same bound from its start.
	auto later_report = std::make_shared<qarn_request>(url(GetParam()));
	later_report->req.flags |= REQUEST_FLAG_SURVIVE_SHUTDOWN;
	later_report->req.timeout = 5 * NS_PER_SEC;
	const auto later = start(later_report);

	run_until([&] { return survived->done && later->done && manager->is_finished(); });
	for (const auto &report : {survived, later}) {
		ASSERT_TRUE(report->done) << (report == survived ? "the report in flight at the quit" : "the one after it");
		EXPECT_TRUE(ret_has_code(report->ret, FAIL_TIMEOUT)) << ret_to_string(report->ret);
	}
}

INSTANTIATE_TEST_SUITE_P(SilentOrPaced, RequestManagerQuitTest, ::testing::Values("/stall", "/drip"));

// A 401 to a request that carried an access token says which token it was,
// by its identity, so that the authentication module withholds only that
// one; a request without a token says nothing.
TEST_F(RequestManagerTest, ARefusalNamesTheTokenItsRequestCarried)
{
	std::vector<qarn_event_refusal> refusals;
	app->add_event_listener("refusals", [&](const qarn_event &event) {
		if (const qarn_event_refusal *refusal = event.payload_of<GOT_QARN_401_UNAUTHORIZED>())
			refusals.push_back(*refusal);
		return ret_t{};
	});
	for (const char *bearer : {"token-one", "", "token-two"}) {
		auto request = std::make_shared<qarn_request>(url("/401"));
		request->req.flags |= REQUEST_FLAG_API_VERSION;
		if (*bearer != '\0')
			request->req.set_header("Authorization", std::string("Bearer ") + bearer);
		const auto o = run(request);
		EXPECT_TRUE(ret_has_code(o->ret, FAIL_AUTH)) << ret_to_string(o->ret);
	}
	run_until([&] { return refusals.size() >= 2 && manager->is_finished(); });
	app->remove_event_listener("refusals");
	ASSERT_EQ(refusals.size(), 2u);
	EXPECT_EQ(refusals[0].status, 401);
	EXPECT_EQ(refusals[0].token_identity, access_token_identity("token-one"));
	EXPECT_EQ(refusals[1].token_identity, access_token_identity("token-two"));
	EXPECT_NE(refusals[0].token_identity, refusals[1].token_identity);
}

TEST_F(RequestManagerTest, ServerErrorsOfAHostDenyItsRequestsUntilTheyExpire)
{
	breaker->clear();
	set_config(3, "request", "max_errors_per_host", "1min");
	set_config(100, "request", "max_errors_per_host", "10min");

	auto to = [&](const char *path, int32_t kind) {
		auto r = std::make_shared<qarn_request>(url(path));
		r->req.host_kind = kind;
		return r;
	};
	for (int i = 0; i < 3; ++i) {
		const auto o = run(to("/500", HOST_API));
		EXPECT_TRUE(ret_has_code(o->ret, T_FAIL_SERVER_ERROR)) << ret_to_string(o->ret);
	}
	EXPECT_EQ(breaker->sum(qarn_now(), HOST_API, WINDOW_1MIN), 3);
	EXPECT_EQ(breaker->total(HOST_API), 3);

	// The fourth gets no reply: it never reaches the server, and marks the API rate limited.
	auto denied = to("/length", HOST_API);
	auto o = run(denied);
	EXPECT_TRUE(ret_has_code(o->ret, FAIL_RATE_LIMIT)) << ret_to_string(o->ret);
	EXPECT_LE(denied->resp.resp_code, 0);
	drain();
	const qarn_error_t api = test::error_record(*errors, DEVICE_ERROR_RATE_LIMITED_API);
	EXPECT_FALSE(api.resolved);
	EXPECT_GT(api.resolve_deadline, qarn_now() + 590 * NS_PER_SEC);
	EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_RATE_LIMITED_CDN));

	// Other host kinds are not affected.
	o = run(to("/length", HOST_CONTENT));
	EXPECT_FALSE(o->ret) << ret_to_string(o->ret);

	// A minute later the counts have left the one-minute window, but the
	// device error still holds the API back.
	set_clock_offset(61 * NS_PER_SEC);
	EXPECT_EQ(breaker->sum(qarn_now(), HOST_API, WINDOW_1MIN), 0);
	o = run(to("/length", HOST_API));
	EXPECT_TRUE(ret_has_code(o->ret, FAIL_RATE_LIMIT)) << ret_to_string(o->ret);

	// Past its deadline the health monitor clears the error, and the API is
	// reachable again.
	set_clock_offset(601 * NS_PER_SEC);
	clear_due_errors();
	o = run(to("/length", HOST_API));
	EXPECT_FALSE(o->ret) << ret_to_string(o->ret);
	run_until([&] { return manager->is_finished(); });
}

// The limits live in the built-in configuration; a setting that is no
// positive count falls back to them instead of denying every request.
TEST_F(RequestManagerTest, AnUnusableErrorLimitReadsAsTheBuiltInOne)
{
	const struct {
		int32_t set;
		int32_t allowed;
	} rows[] = {{0, 6}, {-3, 6}, {2, 2}};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.set);
		breaker->clear();
		set_config(row.set, "request", "max_errors_per_host", "1min");
		for (int i = 0; i < row.allowed; ++i) {
			auto failing = std::make_shared<qarn_request>(url("/500"));
			failing->req.host_kind = HOST_LOG;
			const auto o = run(failing);
			EXPECT_TRUE(ret_has_code(o->ret, T_FAIL_SERVER_ERROR)) << i << ": " << ret_to_string(o->ret);
		}
		auto denied = std::make_shared<qarn_request>(url("/length"));
		denied->req.host_kind = HOST_LOG;
		const auto o = run(denied);
		EXPECT_TRUE(ret_has_code(o->ret, FAIL_RATE_LIMIT)) << ret_to_string(o->ret);
	}
	run_until([&] { return manager->is_finished(); });
}

TEST_F(RequestManagerTest, LogHostDeniedWithoutDeviceError)
{
	breaker->clear();
	set_config(1, "request", "max_errors_per_host", "1min");
	set_config(100, "request", "max_errors_per_host", "10min");
	auto failing = std::make_shared<qarn_request>(url("/500"));
	failing->req.host_kind = HOST_LOG;
	run(failing);
	auto denied = std::make_shared<qarn_request>(url("/length"));
	denied->req.host_kind = HOST_LOG;
	const auto o = run(denied);
	EXPECT_TRUE(ret_has_code(o->ret, FAIL_RATE_LIMIT)) << ret_to_string(o->ret);
	drain();
	EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_RATE_LIMITED_API));
	EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_RATE_LIMITED_CDN));
	run_until([&] { return manager->is_finished(); });
}

TEST_F(RequestManagerTest, TooManyRequestsFromTheContentHostHonoursRetryAfter)
{
	breaker->clear();
	set_config(100, "request", "max_errors_per_host", "1min");
	set_config(100, "request", "max_errors_per_host", "10min");
	auto limited = std::make_shared<qarn_request>(url("/429"));
	limited->req.host_kind = HOST_CONTENT;
	const time_point_ns before = qarn_now();
	auto o = run(limited);
	EXPECT_TRUE(ret_has_code(o->ret, T_FAIL_TOO_MANY_REQUESTS)) << ret_to_string(o->ret);
	drain();
	const qarn_error_t cdn = test::error_record(*errors, DEVICE_ERROR_RATE_LIMITED_CDN);
	ASSERT_FALSE(cdn.resolved);
	// Retry-After: 120 from the server.
	EXPECT_GE(cdn.resolve_deadline, before + 120 * NS_PER_SEC);
	EXPECT_LE(cdn.resolve_deadline, qarn_now() + 121 * NS_PER_SEC);
	EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_RATE_LIMITED_API));

	auto held = std::make_shared<qarn_request>(url("/length"));
	held->req.host_kind = HOST_CONTENT;
	o = run(held);
	EXPECT_TRUE(ret_has_code(o->ret, FAIL_RATE_LIMIT)) << ret_to_string(o->ret);
	EXPECT_LE(held->resp.resp_code, 0);

	set_clock_offset(122 * NS_PER_SEC);
	clear_due_errors();
	auto freed = std::make_shared<qarn_request>(url("/length"));
	freed->req.host_kind = HOST_CONTENT;
	o = run(freed);
	EXPECT_FALSE(o->ret) << ret_to_string(o->ret);
	run_until([&] { return manager->is_finished(); });
}

TEST_F(RequestManagerTest, ARequestThatSurvivesShutdownEndsWhenTheApplicationGoes)
{
	auto request = std::make_shared<qarn_request>(url("/stall"));
	request->req.flags |= REQUEST_FLAG_SURVIVE_SHUTDOWN;
	request->req.timeout = 60 * NS_PER_SEC;
	ASSERT_FALSE(manager->perform_sync(request));
	run_until([] { return false; }, 300 * NS_PER_MS);
	ASSERT_FALSE(manager->qarn_shutdown(app.get()));
	EXPECT_EQ(manager->running_count(), 1u);
	EXPECT_EQ(request->resp.state, REQUEST_STATE_RUNNING);

	// Quitting hard skips the wait, so the request still runs when the
	// application is destroyed.
	app->get_session()->quit_flags |= qarn_session_interface::QUIT_FLAG_HARD;
	app->get_session()->request_quit("test", QARN_FFL);
	app->shutdown_modules();
	EXPECT_EQ(request->resp.state, REQUEST_STATE_RUNNING);
	app.reset();
	EXPECT_EQ(request->resp.state, REQUEST_STATE_DONE);
	EXPECT_EQ(request.use_count(), 1);
}

TEST_F(RequestManagerTest, ReplyDumpsAreMaskedPrivateAndStayInTheirDirectory)
{
	const test::scratch_dir root;
	std::filesystem::create_directories(root / "testdata");
	app->get_config().set_bool(config_level::ARGUMENT, true, "log_replies_to_file", nullptr);
	app->get_config().set_string(config_level::ARGUMENT, root.path().string(), "test_data_root", nullptr);

	// The echoed head is no JSON, so the reply stays as text and is dumped.
	auto request = std::make_shared<qarn_request>(url("/echo-headers"));
	request->req.flags |= REQUEST_FLAG_JSON;
	request->req.set_header("Authorization", "Bearer dumped-token-1234567890");
	request->req.request_buf = R"({"password": "hunter2-in-the-body"})";
	request->req.request_buf_content_type = "application/json";
	request->req.request_key = "../../escaped/key";
	const auto o = run(request);
	EXPECT_TRUE(ret_has_code(o->ret, FAIL_REQUEST)) << ret_to_string(o->ret);
	run_until([&] { return manager->is_finished(); });

	EXPECT_FALSE(std::filesystem::exists(root / "escaped"));
	int dumps = 0;
	for (const auto &entry : std::filesystem::recursive_directory_iterator(root.path())) {
		if (!entry.is_regular_file())
			continue;
		++dumps;
		SCOPED_TRACE(entry.path().string());
		EXPECT_EQ(entry.path().parent_path(), root / "testdata");
		EXPECT_EQ(std::filesystem::status(entry.path()).permissions() & std::filesystem::perms::all,
			  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
		const std::string text = test::read_text(entry.path());
		EXPECT_EQ(text.find("dumped-token-1234567890"), std::string::npos) << text;
		EXPECT_EQ(text.find("hunter2-in-the-body"), std::string::npos) << text;
	}
	// The reply and the request body.
	EXPECT_EQ(dumps, 2);
}

TEST_F(RequestManagerTest, RequestsFeedTheMetricsAndTheirExpositionPassesPromtool)
{
	breaker->clear();
	qarn_metrics &metrics = app->find<qarn_metric_collector_interface>()->get_metrics();
	metrics.create_families();
	auto value = [&](const std::string &family, const std::string &labels) {
		const std::string text = metrics.serialize();
		// Labels in the exposition's order: sorted by name.
		const std::string key = "\n" + (labels.empty() ? family + " " : family + "{" + labels + "} ");
		const size_t at = text.find(key);
		if (at == std::string::npos)
			ADD_FAILURE() << key << " not in " << text;
		return at == std::string::npos ? -1.0 : std::stod(text.substr(at + key.size()));
	};
	const double gets = value("corvo_http_requests_total", R"(method="get")");
	const double posts = value("corvo_http_requests_total", R"(method="post")");
	const double logs = value("corvo_http_requests_endpoints_total", R"(service="log")");
	const double log_404 = value("corvo_http_errors_total", R"(service="log",status_code="404")");
	const double legacy = value("corvo_http_errors_legacy_total", "");

	auto missing = std::make_shared<qarn_request>(url("/404"));
	missing->req.host_kind = HOST_LOG;
	missing->req.path_pattern = "/404";
	run(missing);
	auto posted = std::make_shared<qarn_request>(url("/method"));
	posted->req.request_buf = "x";
	run(posted);
	// A streamed body gives the time to its first byte.
	auto streamed = std::make_shared<qarn_request>(url("/length?100"));
	streamed->req.path_pattern = "/length";
	streamed->req.data_callback = [](const request_ptr &, const char *, size_t size, request_consume_fn consume) {
		consume(nullptr, size);
	};
	run(streamed);
	run_until([&] { return manager->is_finished(); });

	EXPECT_EQ(value("corvo_http_requests_total", R"(method="get")"), gets + 2);
	EXPECT_EQ(value("corvo_http_requests_total", R"(method="post")"), posts + 1);
	EXPECT_EQ(value("corvo_http_requests_endpoints_total", R"(service="log")"), logs + 1);
	EXPECT_EQ(value("corvo_http_errors_total", R"(service="log",status_code="404")"), log_404 + 1);
	EXPECT_EQ(value("corvo_http_errors_legacy_total", ""), legacy + 1);
	// The error label names the exchange's own outcome; the status tells the rest.
	EXPECT_EQ(value("corvo_http_request_duration_seconds_count",
			R"(error="T_OK",host="localhost",method="GET",path_pattern="/404",status="404")"),
		  1);
	EXPECT_EQ(value("corvo_http_request_ttfb_seconds_count",
			R"(host="localhost",method="GET",path_pattern="/length",status="200")"),
		  1);
	EXPECT_EQ(value("corvo_http_request_duration_seconds_bucket",
			R"(error="T_OK",host="localhost",method="GET",path_pattern="/length",status="200",le="29")"),
		  1);

	const auto problems = test::promtool_problems(metrics.serialize());
	if (!problems)
		GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
	EXPECT_TRUE(problems->empty()) << ::testing::PrintToString(*problems);
}

TEST_F(RequestManagerTest, EachAuthenticationModeAndRequestKindSendsItsHeaders)
{
	auto *auth = app->find<test::fake_auth>();
	ASSERT_NE(auth, nullptr);
	struct header_case {
		const char *name;
		std::function<request_ptr()> make;
		std::optional<std::string> token;
		const char *basic_credential;
		ret_code_t code;
		std::vector<std::string> sent;
		std::vector<std::string> not_sent;
	};
	const std::string user_agent = "user-agent: " + app->get_session()->get_user_agent();
	auto plain = [this](int32_t mode, uint32_t flags) {
		return [this, mode, flags] {
			auto r = std::make_shared<qarn_request>(url("/echo-headers"));
			r->req.send_access_token = mode;
			r->req.flags |= flags;
			return request_ptr(r);
		};
	};
	const header_case cases[] = {
		{"none", plain(AUTH_NONE, 0), "tok-1234", "", T_OK, {user_agent, "connection: close"}, {"authorization"}},
		{"bearer", plain(AUTH_BEARER_REQUIRED, 0), "tok-1234", "", T_OK, {"authorization: Bearer tok-1234"}, {}},
		{"bearer without token", plain(AUTH_BEARER_REQUIRED, 0), std::nullopt, "", FAIL_MISS_DATA, {}, {}},
		{"bearer if any, none", plain(AUTH_BEARER_IF_AVAILABLE, 0), std::nullopt, "", T_OK, {}, {"authorization"}},
		{"bearer if any", plain(AUTH_BEARER_IF_AVAILABLE, 0), "tok-1234", "", T_OK,
		 {"authorization: Bearer tok-1234"}, {}},
		{"basic", plain(AUTH_BASIC, 0), "tok-1234", "dXNlcjpwdw==", T_OK, {"authorization: Basic dXNlcjpwdw=="}, {}},
		{"basic unset", plain(AUTH_BASIC, 0), "tok-1234", "", FAIL_MISS_DATA, {}, {}},
		{"device key", plain(AUTH_NONE, REQUEST_FLAG_DEVICE_KEY), "tok-1234", "", T_OK,
		 {"x-device-id-0: dev-1", "x-device-key-0: eth0"}, {"authorization"}},
		// Without a sound zone its identity is empty, and empty headers stay out.
		{"zone identity", plain(AUTH_NONE, REQUEST_FLAG_ZONE_IDENTITY), "tok-1234", "", T_OK, {},
		 {"x-soundzone-id", "x-location-id", "x-account-id", "x-device-id"}},
		// The service's own kind: token, API version and compression; its
		// reply is no JSON here, so it fails to parse and stays as text.
		{"service request",
		 [this] {
			 auto r = std::make_shared<qarn_request_qarn>();
			 r->req.url = http::url(url("/echo-headers"));
			 return request_ptr(r);
		 },
		 "tok-1234", "", FAIL_REQUEST,
		 {"authorization: Bearer tok-1234", "x-api-version: 11", "accept-encoding: gzip"}, {}},
		{"basic service request",
		 [this] { return request_ptr(std::make_shared<qarn_request_qarn_basic>(url("/echo-headers"))); },
		 "tok-1234", "dXNlcjpwdw==", T_OK, {"authorization: Basic dXNlcjpwdw==", "accept-encoding: gzip"},
		 {"x-api-version"}},
	};
	for (const header_case &c : cases) {
		SCOPED_TRACE(c.name);
		{
			const std::lock_guard lock(auth->mutex);
			auth->token = c.token;
		}
		app->get_config().set_string(config_level::ARGUMENT, c.basic_credential, "request", "basic_credential",
					     nullptr);
		const request_ptr request = c.make();
		const auto o = run(request);
		EXPECT_EQ(ret_code(o->ret), c.code) << ret_to_string(o->ret);
		const std::string &seen = request->resp.response_buf;
		for (const std::string &line : c.sent)
			EXPECT_NE(seen.find(line), std::string::npos) << line << " not in " << seen;
		for (const std::string &name : c.not_sent)
			EXPECT_EQ(seen.find(name), std::string::npos) << name << " in " << seen;
	}
	run_until([&] { return manager->is_finished(); });
}

TEST_F(RequestManagerTest, OnlyTransportFailuresServerErrorsAndTooManyRequestsCountAgainstAHost)
{
	breaker->clear();
	set_config(3, "request", "max_errors_per_host", "1min");
	set_config(100, "request", "max_errors_per_host", "10min");
	auto to = [&](const std::string &path) {
		auto r = std::make_shared<qarn_request>(path);
		r->req.host_kind = HOST_LOG;
		r->req.timeout = 5 * NS_PER_SEC;
		return r;
	};
	// A refusal of the request itself says nothing about the host.
	for (int i = 0; i < 5; ++i) {
		const auto o = run(to(url("/404")));
		EXPECT_TRUE(ret_has_code(o->ret, FAIL_NOT_FOUND)) << ret_to_string(o->ret);
	}
	EXPECT_EQ(breaker->sum(qarn_now(), HOST_LOG, WINDOW_1MIN), 0);

	struct counted_case {
		std::string url;
		ret_code_t code;
	};
	const counted_case counted[] = {
		{url("/500"), T_FAIL_SERVER_ERROR},
		{url("/429"), T_FAIL_TOO_MANY_REQUESTS},
		// Nothing listens on port 1 of the loopback.
		{"https://127.0.0.1:1/", FAIL_CONNECT},
	};
	for (const counted_case &c : counted) {
		SCOPED_TRACE(c.url);
		const int64_t before = breaker->sum(qarn_now(), HOST_LOG, WINDOW_1MIN);
		const auto o = run(to(c.url));
		EXPECT_TRUE(ret_has_code(o->ret, c.code)) << ret_to_string(o->ret);
		EXPECT_EQ(breaker->sum(qarn_now(), HOST_LOG, WINDOW_1MIN), before + 1);
	}
	run_until([&] { return manager->is_finished(); });
}

TEST_F(RequestManagerTest, AbsentErrorLimitsMeanTheBuiltInOnes)
{
	breaker->clear();
	for (const char *window : {"1min", "10min"})
		ASSERT_FALSE(app->get_config().del(config_level::DEFAULT, "request", "max_errors_per_host", window, nullptr));
	auto request = std::make_shared<qarn_request>(url("/length"));
	request->req.host_kind = HOST_API;
	const auto o = run(request);
	EXPECT_FALSE(o->ret) << ret_to_string(o->ret);
	run_until([&] { return manager->is_finished(); });
}

TEST_F(RequestManagerTest, ASuccessfulRequestLogsNoResultRecords)
{
	test::captured_log log;
	const auto o = run(std::make_shared<qarn_request>(url("/length")));
	EXPECT_FALSE(o->ret) << ret_to_string(o->ret);
	run_until([&] { return manager->is_finished(); });
	for (const auto &record : log.records())
		EXPECT_FALSE(record.severity == log_severity::ERROR && record.text.find("T_OK") != std::string::npos)
			<< record.text;
}

// The request's own promise carries the place of the caller that started
// it, which a stuck promise tree then shows.
TEST_F(RequestManagerTest, TheRequestsPromiseCarriesTheCallersPlace)
{
	auto request = std::make_shared<qarn_request>(url("/slow?0.2"));
	bool done = false;
	auto *root = new qarn_root_promise([&done](qarn_root_promise *, const ret_t &) { done = true; }, QARN_FFL);
	const qarn_ffl caller{"caller.cpp", "start_upload", 77, nullptr};
	ASSERT_FALSE(manager->perform_promise(request, root, caller));
	std::ostringstream tree;
	root->print(tree, 0);
	EXPECT_NE(tree.str().find("start_upload"), std::string::npos) << tree.str();
	root->resolve({});
	run_until([&] { return done && manager->is_finished(); });
	EXPECT_TRUE(done);
}

} // namespace
} // namespace qarn
