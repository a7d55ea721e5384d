#include "qarn/error_set.h"
#include "qarn/event.h"
#include "qarn/request/circuit_breaker.h"
#include "qarn/request/request_manager.h"
#include "qarn/request/request_modules.h"
#include "qarn/service_hosts.h"
#include "qarn/socket/ssl_context.h"
#include "tests/qarn/task_fixture.h"
#include "tests/support/socket_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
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
		scratch = new test::scratch_dir();
		pki = new test::test_pki(scratch->path());
		set_extra_trusted_pem(pki->ca_pem());
		server = new test::child_process({"python3", std::string(VANTREL_TEST_SOURCE_DIR) +
								     "/qarn/request/http_test_server.py",
						  pki->path("good.crt"), pki->path("server.key")},
						 *scratch / "server.log", scratch->path());
		ASSERT_TRUE(server->wait_for_output("PORT "));
		port = std::stoi(server->output().substr(server->output().find("PORT ") + 5));
	}

	static void TearDownTestSuite()
	{
		delete server;
		delete pki;
		delete scratch;
		set_extra_trusted_pem({});
	}

	qarn_module_table module_table() override
	{
		qarn_module_table table = task_fixture::module_table();
		register_request_modules(table);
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
		return "https://localhost:" + std::to_string(port) + path;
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

	static test::scratch_dir *scratch;
	static test::test_pki *pki;
	static test::child_process *server;
	static int port;
	qarn_request_manager *manager = nullptr;
	qarn_circuit_breaker *breaker = nullptr;
};

test::scratch_dir *RequestManagerTest::scratch = nullptr;
test::test_pki *RequestManagerTest::pki = nullptr;
test::child_process *RequestManagerTest::server = nullptr;
int RequestManagerTest::port = 0;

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
	const qarn_error_t api = errors->get_error(DEVICE_ERROR_RATE_LIMITED_API);
	EXPECT_FALSE(api.resolved);
	EXPECT_GT(api.resolve_deadline, qarn_now() + 590 * NS_PER_SEC);
	EXPECT_TRUE(errors->get_error(DEVICE_ERROR_RATE_LIMITED_CDN).resolved);

	// Other host kinds are not affected.
	o = run(to("/length", HOST_CONTENT));
	EXPECT_FALSE(o->ret) << ret_to_string(o->ret);

	// A minute later the counts have left the one-minute window, but the
	// device error still holds the API back.
	set_clock_offset(61 * NS_PER_SEC);
	EXPECT_EQ(breaker->sum(qarn_now(), HOST_API, WINDOW_1MIN), 0);
	o = run(to("/length", HOST_API));
	EXPECT_TRUE(ret_has_code(o->ret, FAIL_RATE_LIMIT)) << ret_to_string(o->ret);

	// Past its deadline the API is reachable again.
	set_clock_offset(601 * NS_PER_SEC);
	o = run(to("/length", HOST_API));
	EXPECT_FALSE(o->ret) << ret_to_string(o->ret);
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
	EXPECT_TRUE(errors->get_error(DEVICE_ERROR_RATE_LIMITED_API).resolved);
	EXPECT_TRUE(errors->get_error(DEVICE_ERROR_RATE_LIMITED_CDN).resolved);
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
	const qarn_error_t cdn = errors->get_error(DEVICE_ERROR_RATE_LIMITED_CDN);
	ASSERT_FALSE(cdn.resolved);
	// Retry-After: 120 from the server.
	EXPECT_GE(cdn.resolve_deadline, before + 120 * NS_PER_SEC);
	EXPECT_LE(cdn.resolve_deadline, qarn_now() + 121 * NS_PER_SEC);
	EXPECT_TRUE(errors->get_error(DEVICE_ERROR_RATE_LIMITED_API).resolved);

	auto held = std::make_shared<qarn_request>(url("/length"));
	held->req.host_kind = HOST_CONTENT;
	o = run(held);
	EXPECT_TRUE(ret_has_code(o->ret, FAIL_RATE_LIMIT)) << ret_to_string(o->ret);
	EXPECT_LE(held->resp.resp_code, 0);

	set_clock_offset(122 * NS_PER_SEC);
	auto freed = std::make_shared<qarn_request>(url("/length"));
	freed->req.host_kind = HOST_CONTENT;
	o = run(freed);
	EXPECT_FALSE(o->ret) << ret_to_string(o->ret);
	run_until([&] { return manager->is_finished(); });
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
