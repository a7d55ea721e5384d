#include "tests/qarn/webserver/web_fixture.h"

#include "qarn/config.h"
#include "qarn/event.h"
#include "tests/support/captured_log.h"
#include "util/json.h"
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
		server->finish_registration();
	}

	// Whether a socket listens on port, as ss -ltn lists the machine's.
	static bool listening(int port)
	{
		const std::string out = command_output("ss -Hltn 'sport = :" + std::to_string(port) + "'");
		return out.find(":" + std::to_string(port) + " ") != std::string::npos;
	}

	std::shared_ptr<qarn_request_context> kept;
	int changes = 0;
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
	EXPECT_EQ(curl("/hello.json", "--digest -u technician:4711").status, 200);
	EXPECT_EQ(curl("/nothing.json", "--digest -u technician:4711").status, 404);
	const std::string digest = read_text(dir + "/webserver/digest");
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
