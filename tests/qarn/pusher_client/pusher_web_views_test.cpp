// Web requests over the push channel served by the web interface itself:
// the same table as the local server, with or without the server running,
// and no route that changes the player.

#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/webserver/webserver.h"
#include "qarn/webserver_handlers/handlers.h"
#include "qarn/webserver_handlers/web_assets.h"
#include "tests/qarn/pusher_client/pusher_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace qarn {
namespace {

// Sends web requests straight into the pusher's webserver handler and reads the answers back from
// the loopback service's journal. Each scenario passes through ask() or ask_refused(), which pair
// one request with one reply channel. The same checks run with the local server off here and on in
// the derived fixture.
class PusherWebViews : public test::pusher_test {
protected:
	static constexpr const char *WEB_CHANNEL = "/devices/dev-1/rpcclient/rpcserver/webserver";

	qarn_module_table module_table() override
	{
		qarn_module_table table = pusher_test::module_table();
		qarn_register(table, webserver_module_descriptor);
		qarn_register(table, webserver_handlers_module_descriptor);
		return table;
	}
	// Reads server_on, so a fixture that wants the local server must set the flag before the base
	// SetUp runs. Both settings go in at ARGUMENT level, and with the flag off neither is touched.
	void prepare(qarn_application &a) override
	{
		pusher_test::prepare(a);
		zone->device_id = "dev-1";
		zone->soundzone_id = "zone-1";
		if (server_on) {
			a.get_config().set_bool(config_level::ARGUMENT, true, "webserver", nullptr);
			a.get_config().set_int(config_level::ARGUMENT, 0, "webserver_port", nullptr);
		}
		server = a.find<qarn_webserver>();
	}
	void SetUp() override
	{
		pusher_test::SetUp();
		// The command carries CMD_FROM_PUSHER, so the count staying at 0 shows that /cmd.json is
		// refused even for a command flagged this way.
		app->find<qarn_cmd_interface>()->register_command(
			"t_probe",
			[this](qarn_cmd_args, qarn_cmd_done done) {
				++probes;
				done({});
			},
			CMD_ON_APP_THREAD | CMD_FROM_PUSHER);
	}

	// Searches the whole journal, so answers from earlier requests on the same URI still count. A
	// message without Data comes back as a JSON null rather than being skipped.
	static std::vector<nlohmann::json> published(const std::string &uri)
	{
		std::vector<nlohmann::json> out;
		for (const nlohmann::json &message : received("Message"))
			if (message.value("URI", "") == uri)
				out.push_back(message.value("Data", nlohmann::json()));
		return out;
	}
	// Asks for data on its own reply channel and waits for the one answer.
	nlohmann::json ask(const std::string &channel, nlohmann::json data)
	{
		// The channel picks the reply URI: "version" is answered on
		// /devices/dev-1/rpcserver/rpcclient/version. Use a new name for each request in a test,
		// or an older answer ends the wait early and breaks the count of one below.
		data["channel"] = channel;
		// Sent as an array of one request; the /t_later.json request further down goes in as a
		// bare object, so both forms are exercised.
		json_ptr request = json_parse_string(nlohmann::json::array({data}).dump());
		EXPECT_FALSE(pusher->get_handlers().corvo_ws_webserver_handler(WEB_CHANNEL, request.get())) << data.dump();
		const std::string reply = "/devices/dev-1/rpcserver/rpcclient/" + channel;
		EXPECT_TRUE(run_loop_until([&] { return !published(reply).empty(); })) << data.dump();
		const std::vector<nlohmann::json> all = published(reply);
		EXPECT_EQ(all.size(), 1u) << data.dump();
		// On a timeout the result is a JSON null, and a caller's at() then throws instead of
		// reading a stale answer.
		return all.empty() ? nlohmann::json() : all.back();
	}
	// The envelope for text answers. Member order does not matter when it is compared, since
	// nlohmann::json keeps object keys sorted.
	static nlohmann::json html(int status, const std::string &body)
	{
		return {{"body", body}, {"content_type", "text/html"}, {"status", status}};
	}

	void expect_views_and_refusals()
	{
		ASSERT_TRUE(wait_welcome());
		// A JSON view's document is published as it is, without the body, content_type and status
		// envelope that text answers get. The key list would differ if it were wrapped.
		const nlohmann::json version = ask("version", {{"uri", "/version.json"}});
		// The journal's JSON orders members by name: the members, not their order.
		std::vector<std::string> keys;
		for (const auto &item : version.items())
			keys.push_back(item.key());
		EXPECT_EQ(keys, (std::vector<std::string>{"build_number", "corvo_version", "git_commit", "platform_name",
							   "remote_version"}))
			<< "the view's document itself: " << version.dump();

		EXPECT_EQ(ask("groups", {{"uri", "/diskcache/track/t-1.json"}}), nlohmann::json::array());
		// This 404 comes from a view that matched the path, and the next one from no route
		// matching; the differing bodies tell the two apart.
		EXPECT_EQ(ask("image", {{"uri", "/albumart/track/t-1.jpg"}}), html(404, "Image not found"))
			<< "a view's own status travels with its body";
		EXPECT_EQ(ask("nowhere", {{"uri", "/nowhere.html"}}), html(404, "404 Not Found"));
		const nlohmann::json css = ask("css", {{"uri", "/css/foundation-icons.css"}});
		EXPECT_EQ(css, nlohmann::json({{"body", std::string(web_asset_bytes(web_asset_id::FOUNDATION_ICONS_CSS))},
					       {"content_type", "text/css"},
					       {"status", 200}}));
		// An extra query_string, here with a number as its value, must leave the answer equal to
		// the one taken earlier.
		EXPECT_EQ(ask("query", {{"uri", "/version.json"}, {"query_string", {{"x", 1}}}}), version);
		expect_long_paths_refused();

		// The command endpoint changes the player: refused however it is asked.
		for (const char *action : {"t_probe", "abort", "restart_now"}) {
			// The action is part of the channel name, as in "cmd-abort", which keeps the three
			// replies apart.
			const nlohmann::json refused =
				ask(std::string("cmd-") + action, {{"uri", "/cmd.json"}, {"query_string", {{"action", action}}}});
			EXPECT_EQ(refused.at("status"), 403) << refused.dump();
			EXPECT_EQ(refused.at("content_type"), "text/html");
		}
		// Gives the loop time to run anything a refused request might still have queued; checking
		// the count at once could miss a late command.
		run_loop_for(std::chrono::milliseconds(50));
		EXPECT_EQ(probes, 0);
		EXPECT_FALSE(app->get_session()->should_quit(false));
		EXPECT_EQ(pusher->get_state(), CONNECTED);
	}

	// A path the routes would take too long over (or overflow the stack
	// on) is answered before any route sees it, a path at the bound as any.
	void expect_long_paths_refused()
	{
		// The bound is 4096 characters including the leading slash. 60 * 1024 letters make 61441
		// and 4096 letters make 4097, both refused with 414; 4095 letters make exactly 4096 and
		// reach the routes, which answer the ordinary 404.
		ask_refused("long", "/" + std::string(60 * 1024, 'a'));
		ask_refused("over-bound", "/" + std::string(4096, 'a'));
		EXPECT_EQ(ask("at-bound", {{"uri", "/" + std::string(4095, 'a')}}), html(404, "404 Not Found"));
	}
	void ask_refused(const std::string &channel, const std::string &path)
	{
		nlohmann::json data = {{"uri", path}, {"channel", channel}};
		json_ptr request = json_parse_string(nlohmann::json::array({data}).dump());
		// A refusal is reported twice: the handler returns FAIL_LIMIT to its caller and the
		// requester still gets a 414 on its channel. ask() cannot be used here because it expects
		// the handler to succeed.
		const ret_t refused = pusher->get_handlers().corvo_ws_webserver_handler(WEB_CHANNEL, request.get());
		EXPECT_EQ(ret_code(refused), FAIL_LIMIT) << ret_to_string(refused);
		const std::string reply = "/devices/dev-1/rpcserver/rpcclient/" + channel;
		ASSERT_TRUE(run_loop_until([&] { return !published(reply).empty(); }));
		EXPECT_EQ(published(reply), std::vector<nlohmann::json>{html(414, "414 URI Too Long")});
	}

	bool server_on = false;
	// Borrowed from the application, which prepare() looks it up in; the fixture never deletes it.
	qarn_webserver *server = nullptr;
	int probes = 0;
};

TEST_F(PusherWebViews, EveryRequestGetsOneAnswerWhateverItsViewDoes)
{
	ASSERT_TRUE(wait_welcome());
	// Holding this reference keeps the request open after its handler has returned.
	std::shared_ptr<qarn_request_context> kept;
	// Returns success but neither answers nor keeps the request, so the request ends unanswered
	// and a 500 is published in its place.
	server->register_handler({"^/t_silent.json$", [](const std::shared_ptr<qarn_request_context> &) { return ret_t{}; }});
	server->register_handler({"^/t_later.json$", [&kept](const std::shared_ptr<qarn_request_context> &r) {
					  kept = r;
					  return ret_t{};
				  }});
	server->register_handler({"^/t_file$", [](const std::shared_ptr<qarn_request_context> &r) {
					  return r->file_reply("/etc/hostname");
				  }});
	// For /t_twice/first the capture group is "first", and that becomes the answer. The second
	// reply must return an error, and the failure returned at the end must not add a 500 to what
	// was already sent.
	server->register_handler({"^/t_twice/(.*)$", [](const std::shared_ptr<qarn_request_context> &r) {
					  EXPECT_TRUE(r->via_push_channel);
					  EXPECT_FALSE(r->buffer_reply(200, r->matches.at(1), "text/html"));
					  EXPECT_TRUE(r->buffer_reply(200, "second", "text/html"));
					  return QARN_RET(FAIL, "failed after its answer");
				  }});

	const nlohmann::json silent = ask("silent", {{"uri", "/t_silent.json"}});
	EXPECT_EQ(silent.at("status"), 500);
	EXPECT_NE(silent.at("body").get<std::string>().find("ended without an answer"), std::string::npos) << silent.dump();
	const nlohmann::json file = ask("file", {{"uri", "/t_file"}});
	EXPECT_EQ(file.at("status"), 500) << "files stay on the device";
	EXPECT_EQ(ask("twice", {{"uri", "/t_twice/first"}}), html(200, "first")) << "one answer, the first";

	const std::string later = "/devices/dev-1/rpcserver/rpcclient/later";
	// Built by hand because ask() would wait for an answer that cannot come until the kept request
	// is replied to below.
	json_ptr request = json_parse_string(R"({"uri": "/t_later.json", "channel": "later"})");
	EXPECT_FALSE(pusher->get_handlers().corvo_ws_webserver_handler(WEB_CHANNEL, request.get()));
	run_loop_for(std::chrono::milliseconds(50));
	ASSERT_TRUE(kept);
	EXPECT_TRUE(published(later).empty());
	// Answered from another thread: published from the application loop.
	std::thread([&kept] { EXPECT_FALSE(kept->buffer_reply(202, "queued", "text/html")); }).join();
	// Drops the test's reference after the reply. An answered request must not also produce the
	// "ended without an answer" 500 when it goes away.
	kept.reset();
	ASSERT_TRUE(run_loop_until([&] { return !published(later).empty(); }));
	// Waits on after the first answer so that a duplicate would show up in the exact comparison.
	run_loop_for(std::chrono::milliseconds(50));
	EXPECT_EQ(published(later), std::vector<nlohmann::json>{html(202, "queued")});
}

TEST_F(PusherWebViews, ViewsAreServedAndChangesRefusedWithoutTheServer)
{
	expect_views_and_refusals();
	// Checked after the views have been served, so serving them did not start the server either.
	EXPECT_FALSE(server->is_running());
}

class PusherWebViewsServerOn : public PusherWebViews {
protected:
	void SetUp() override
	{
		// Has to come before the base SetUp, since prepare() reads the flag.
		server_on = true;
		PusherWebViews::SetUp();
	}
};

TEST_F(PusherWebViewsServerOn, ViewsAreServedAndChangesRefusedBesideTheServer)
{
	// Without this wait the checks could finish before the server is up and would only repeat the
	// other test.
	ASSERT_TRUE(run_loop_until([&] { return server->is_running(); }));
	expect_views_and_refusals();
}

} // namespace
} // namespace qarn
