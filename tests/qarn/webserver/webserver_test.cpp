#include "tests/qarn/webserver/web_fixture.h"

#include "qarn/config.h"
#include "qarn/event.h"
#include "tests/support/captured_log.h"
#include "util/json.h"
#include "util/thread_role.h"
#include "util/unique_fd.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <json-c/json_object.h>

namespace qarn::test {
namespace {

class WebServer : public web_fixture {
protected:
	void SetUp() override
	{
		web_fixture::SetUp();
		server->register_handler({"^/hello.json$", [](const std::shared_ptr<qarn_request_context> &r) {
						  json_ptr o = json_make_object();
						  const std::string *name = r->find_param("name");
						  json_add_string(o.get(), "name", name != nullptr ? *name : "");
						  return r->json_reply(200, o.get());
					  }});
		server->register_handler({"^/fails$", [](const std::shared_ptr<qarn_request_context> &) {
						  return QARN_RET(FAIL_BAD_DATA, "<b>bad</b>");
					  }});
		server->register_handler({"^/fails_after_reply$", [](const std::shared_ptr<qarn_request_context> &r) {
						  (void)r->buffer_reply(200, "first", "text/plain");
						  EXPECT_TRUE(r->buffer_reply(200, "second", "text/plain"));
						  return QARN_RET(FAIL, "late failure");
					  }});
		server->register_handler({"^/never$", [this](const std::shared_ptr<qarn_request_context> &r) {
						  kept = r;
						  return ret_t{};
					  }});
		server->register_handler({"^/change$",
					  [this](const std::shared_ptr<qarn_request_context> &r) {
						  ++changes;
						  return r->json_reply(200, nullptr);
					  },
					  web_access::CHANGES_STATE});
		server->register_handler({"^/item/(.*).html$", [](const std::shared_ptr<qarn_request_context> &r) {
						  return r->buffer_reply(200, r->matches.at(1), "text/plain");
					  }});
		server->register_handler({"^/count$", [this](const std::shared_ptr<qarn_request_context> &r) {
						  ++reads;
						  return r->buffer_reply(200, "counted", "text/plain");
					  }});
		server->register_handler({"^/hold$", [this](const std::shared_ptr<qarn_request_context> &r) {
						  held.push_back(r);
						  return ret_t{};
					  }});
		server->finish_registration();
	}

	// Restarts the server with a request time-out a test can wait out.
	void restart_with_request_timeout(duration_ns timeout)
	{
		server->stop();
		server->set_timing({NS_PER_MS, 20 * NS_PER_SEC, timeout});
		server->start();
		ASSERT_TRUE(server->is_running());
	}

	// Whether a socket listens on port, as ss -ltn lists the machine's.
	static bool listening(int port)
	{
		const std::string out = command_output("ss -Hltn 'sport = :" + std::to_string(port) + "'");
		return out.find(":" + std::to_string(port) + " ") != std::string::npos;
	}

	std::shared_ptr<qarn_request_context> kept;
	std::vector<std::shared_ptr<qarn_request_context>> held;
	int changes = 0;
	int reads = 0;
};

TEST_F(WebServer, ServesRoutesAndLeavesTheRestNotFound)
{
	ASSERT_TRUE(server->is_running());
	http_reply r = curl("/hello.json?name=a%26b");
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(json_get_string(json_parse_string(r.body).get(), "name"), "a&b");
	EXPECT_NE(r.headers.find("Content-Type: application/json; charset=utf8"), std::string::npos);
	EXPECT_EQ(r.headers.find("Access-Control-Allow-Origin"), std::string::npos);
	EXPECT_EQ(curl("/nothing.json").status, 404);
	EXPECT_EQ(curl("/../etc/passwd").status, 404);
}

TEST_F(WebServer, AFailureIsAnsweredOnceAndEscaped)
{
	http_reply r = curl("/fails");
	EXPECT_EQ(r.status, 500);
	EXPECT_EQ(r.body.rfind("500 Internal Server Error<br />", 0), 0U);
	EXPECT_NE(r.body.find("&lt;b&gt;bad&lt;"), std::string::npos);
	EXPECT_EQ(r.body.find("<b>"), std::string::npos);
	r = curl("/fails_after_reply");
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body, "first");
}

TEST_F(WebServer, AHandlerThatNeverRepliesGets504AndTheNextRequestIsServed)
{
	server->set_timing({NS_PER_MS, NS_PER_SEC});
	http_reply r = curl("/never");
	EXPECT_EQ(r.status, 504);
	ASSERT_TRUE(kept);
	EXPECT_TRUE(kept->buffer_reply(200, "late", "text/plain")) << "a late reply writes nothing";
	EXPECT_EQ(curl("/hello.json").status, 200);
}

TEST_F(WebServer, StateChangesOnlyByPostWithTheToken)
{
	EXPECT_EQ(curl("/change").status, 405);
	EXPECT_EQ(curl("/change", "-X POST --data 'token=wrong'").status, 403);
	EXPECT_EQ(curl("/change", "-X POST --data 'x=1'").status, 403);
	EXPECT_EQ(changes, 0);
	EXPECT_EQ(post("/change", "x=1").status, 200);
	EXPECT_EQ(curl("/change", "-X POST -H 'X-Qarn-Token: " + server->get_request_token() + "'").status, 200);
	EXPECT_EQ(changes, 2);
	const std::string in_query = "/change?token=" + server->get_request_token();
	EXPECT_EQ(curl(in_query, "-X POST --data 'x=1'").status, 403) << "a token in the address is no token";
	EXPECT_EQ(changes, 2);
}

TEST_F(WebServer, RepliesCloseRefuseFramingAndServeOnlyGetHeadAndPost)
{
	const http_reply r = curl("/hello.json");
	for (const char *header : {"Connection: close", "X-Frame-Options: DENY",
				   "Content-Security-Policy: frame-ancestors 'none'"})
		EXPECT_NE(r.headers.find(header), std::string::npos) << header;
	reads = 0;
	const std::string head = raw_exchange("HEAD /count HTTP/1.1\r\nHost: x\r\n\r\n");
	EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0U) << head;
	EXPECT_NE(head.find("Content-Length: 7"), std::string::npos) << head;
	EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << "no body for a HEAD: " << head;
	const std::string pipelined = raw_exchange("GET /hello.json?name=one HTTP/1.1\r\nHost: x\r\n\r\n"
						   "GET /hello.json?name=two HTTP/1.1\r\nHost: x\r\n\r\n");
	EXPECT_NE(pipelined.find("\"one\""), std::string::npos) << pipelined;
	EXPECT_NE(pipelined.find("Connection: close"), std::string::npos) << "the client learns to ask again";
	for (const char *method : {"OPTIONS", "DELETE", "PROPFIND", "PUT"})
		EXPECT_EQ(curl("/count", std::string("-X ") + method).status, 405) << method;
	EXPECT_EQ(reads, 1) << "only the HEAD ran the view";
}

// RFC 9110: a 405 lists in Allow the methods the path does take.
TEST_F(WebServer, AMethodRefusalNamesTheMethodsThePathTakes)
{
	const struct {
		const char *request_line;
		const char *allow;
	} cases[] = {
		{"DELETE /count", "GET, HEAD, POST"},
		{"OPTIONS /count", "GET, HEAD, POST"},
		{"PUT /change", "GET, HEAD, POST"},
		{"GET /change", "POST"},
		{"HEAD /change", "POST"},
	};
	for (const auto &c : cases) {
		const std::string reply = raw_exchange(std::string(c.request_line) + " HTTP/1.1\r\nHost: x\r\n\r\n");
		EXPECT_EQ(reply.rfind("HTTP/1.1 405 ", 0), 0U) << c.request_line << ":\n" << reply;
		const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
		EXPECT_NE(head.find(std::string("\r\nAllow: ") + c.allow + "\r\n"), std::string::npos)
			<< c.request_line << ":\n" << head;
	}
	EXPECT_EQ(reads + changes, 0) << "no refused request ran its route";
	EXPECT_EQ(curl("/count").headers.find("Allow:"), std::string::npos) << "only a 405 names them";
}

TEST_F(WebServer, IdsWithDoubleSlashesAndDotsReachTheirRouteAsTheyAre)
{
	const struct {
		const char *path;
		const char *id;
	} cases[] = {
		{"/item/a//b.html", "a//b"},
		{"/item/a/../b.html", "a/../b"},
		{"/item/a%2F%2Fb.html", "a//b"},
		{"/item/%2E%2E%2Fx.html", "../x"},
		{"/item/x%25y.html", "x%y"},
	};
	for (const auto &c : cases) {
		const http_reply r = curl(c.path, "--path-as-is");
		EXPECT_EQ(r.status, 200) << c.path;
		EXPECT_EQ(r.body, c.id) << c.path;
	}
}

TEST_F(WebServer, AnEventClientThatStopsReadingIsDroppedWithoutHoldingTheLoop)
{
	const std::string script = std::string(VANTREL_TEST_SOURCE_DIR) + "/qarn/webserver/stalled_events_client.py";
	const child_process stalled({"/usr/bin/python3", script, std::to_string(port), "8"}, dir + "/stalled.out", dir);
	qarn_event_clients &clients = server->get_event_clients();
	for (int i = 0; i < 2000 && clients.client_count() < 1; ++i)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	ASSERT_EQ(clients.client_count(), 1U) << stalled.output();
	const std::string frame(128 * 1024, 'x');
	// The application thread's broadcasts, on a thread the test can time.
	auto sent = std::async(std::launch::async, [&] {
		const thread_role_scope role(thread_role::APPLICATION);
		for (int i = 0; i < 64; ++i)
			clients.broadcast(frame);
	});
	EXPECT_EQ(sent.wait_for(std::chrono::seconds(4)), std::future_status::ready) << "a broadcast waited on the client";
	sent.wait();
	EXPECT_EQ(clients.client_count(), 0U) << "the full queue drops its client";
	EXPECT_EQ(curl("/hello.json").status, 200);
}

TEST_F(WebServer, StalledRequestHeadersLockNobodyOut)
{
	restart_with_request_timeout(300 * NS_PER_MS);
	std::vector<unique_fd> stalled;
	for (int i = 0; i < 50; ++i) {
		stalled.push_back(connect_to_server());
		const std::string part = "GET /hello.json HTTP/1.1\r\nHost: x\r\n";
		ASSERT_EQ(::send(stalled.back().get(), part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
	}
	EXPECT_EQ(curl("/hello.json").status, 200);
}

TEST_F(WebServer, OneAddressHoldsOnlyItsShareOfTheServerThreads)
{
	const std::string url = "'http://127.0.0.1:" + std::to_string(port) + "/hold'";
	std::vector<std::future<std::string>> waiting;
	for (size_t i = 0; i < qarn_webserver::REQUESTS_PER_ADDRESS; ++i)
		waiting.push_back(std::async(std::launch::async, [url] {
			return command_output("curl -s -m 15 -o /dev/null -w '%{http_code}' " + url);
		}));
	for (int i = 0; i < 2000 && held.size() < qarn_webserver::REQUESTS_PER_ADDRESS; ++i)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	ASSERT_EQ(held.size(), qarn_webserver::REQUESTS_PER_ADDRESS);
	EXPECT_EQ(curl("/hello.json").status, 503);
	for (const auto &request : held)
		EXPECT_FALSE(request->buffer_reply(200, "ok", "text/plain"));
	for (auto &reply : waiting)
		EXPECT_EQ(run_loop_until(reply), "200");
	EXPECT_EQ(curl("/hello.json").status, 200) << "the slots came back";
}

TEST_F(WebServer, WithAnAccessCodeEveryRequestNeedsDigestCredentials)
{
	{
		const std::lock_guard lock(zone->mutex);
		zone->remote_access_code = "4711";
	}
	EXPECT_EQ(curl("/hello.json").status, 401);
	EXPECT_EQ(curl("/hello.json", "--digest -u technician:4712").status, 401);
	EXPECT_EQ(curl("/hello.json", "--basic -u technician:4711").status, 401);
	const std::string verbose = run_with_loop("curl -s -v -m 10 -o /dev/null --digest -u technician:4711 "
						  "'http://127.0.0.1:" + std::to_string(port) + "/hello.json' 2>&1");
	EXPECT_NE(verbose.find("< HTTP/1.1 200"), std::string::npos) << verbose;
	const size_t sent = verbose.rfind("> Authorization: ");
	ASSERT_NE(sent, std::string::npos) << verbose;
	const std::string answer = verbose.substr(sent + 2, verbose.find('\r', sent) - sent - 2);
	EXPECT_EQ(curl("/hello.json", "-H '" + answer + "'").status, 401) << "a sniffed answer is no key";
	EXPECT_EQ(curl("/nothing.json", "--digest -u technician:4711").status, 404);
	const std::string digest_dir = server->digest_dir();
	ASSERT_FALSE(digest_dir.empty());
	EXPECT_NE(digest_dir.rfind(dir, 0), 0U) << "the digest file lies outside the cache";
	EXPECT_FALSE(std::filesystem::exists(dir + "/webserver"));
	const std::string digest = read_text(digest_dir + "/digest");
	EXPECT_NE(digest.find("technician:vantrel:"), std::string::npos) << digest;
	EXPECT_EQ(digest.find("4711"), std::string::npos) << "only the digest is stored";
	{
		const std::lock_guard lock(zone->mutex);
		zone->remote_access_code.clear();
	}
	EXPECT_EQ(curl("/hello.json").status, 200);
}

TEST_F(WebServer, FollowsTheSettingAndItsPort)
{
	const int first = port;
	EXPECT_TRUE(listening(first));
	app->get_config().set_int(config_level::RUNTIME, free_loopback_port(), "webserver_port", nullptr);
	ASSERT_FALSE(app->fire_event({CONFIG_CHANGED, 0, QARN_FFL, qarn_event_config_key{"webserver_port"}}));
	drain();
	EXPECT_EQ(curl("/hello.json").status, 200) << "the port changes at the next start only";
	app->get_config().set_bool(config_level::RUNTIME, false, "webserver", nullptr);
	ASSERT_FALSE(app->fire_event({CONFIG_CHANGED, 0, QARN_FFL, qarn_event_config_key{"webserver"}}));
	drain();
	EXPECT_FALSE(server->is_running());
	EXPECT_FALSE(listening(first)) << "off closes the port";
	app->get_config().set_bool(config_level::RUNTIME, true, "webserver", nullptr);
	ASSERT_FALSE(app->fire_event({CONFIG_CHANGED, 0, QARN_FFL, qarn_event_config_key{"webserver"}}));
	drain();
	ASSERT_TRUE(server->is_running());
	port = app->get_config().get_int("webserver_port", nullptr, 0);
	EXPECT_NE(port, first);
	EXPECT_TRUE(listening(port));
	EXPECT_FALSE(listening(first));
	EXPECT_EQ(curl("/hello.json").status, 200);
}

TEST_F(WebServer, APortTakenIsRetriedFromATimerWithoutBlockingTheLoop)
{
	server->stop();
	const int taken = free_loopback_port();
	const unique_fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<uint16_t>(taken));
	ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
	ASSERT_EQ(::listen(holder.get(), 1), 0);
	app->get_config().set_int(config_level::RUNTIME, taken, "webserver_port", nullptr);
	captured_log log;
	const auto failures = [&log] {
		int n = 0;
		for (const std::string &text : log.texts(LOG_CORVO, log_severity::ERROR))
			n += text.find("Failed to launch webserver") != std::string::npos ? 1 : 0;
		return n;
	};
	server->set_timing({50 * NS_PER_MS, 20 * NS_PER_SEC});
	server->start();
	int loop_turns = 0;
	for (int i = 0; i < 400 && failures() < 4; ++i, ++loop_turns)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	EXPECT_EQ(failures(), 4);
	EXPECT_GT(loop_turns, 4) << "the loop ran between the attempts";
	for (int i = 0; i < 40; ++i)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	EXPECT_EQ(failures(), 4);
	EXPECT_FALSE(server->is_running());
}

} // namespace
} // namespace qarn::test
