// Pings, commands and web requests over the push channel, against the
// loopback push service: what is answered where, what runs (and on which
// thread), and what is refused with which result.

#include "qarn/cmd.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/web_views_interface.h"
#include "qarn/log/json_log.h"
#include "qarn/pusher_client/pusher_handlers.h"
#include "tests/qarn/pusher_client/fake_player.h"
#include "tests/qarn/pusher_client/pusher_fixture.h"
#include "util/thread_role.h"

#include <gtest/gtest.h>

#include <map>

namespace qarn {
namespace {

// The web interface's read-only views as a test table.
struct test_views final : qarn_module_instance, qarn_web_views_interface {
	test_views() : qarn_module_instance(MODULE_WEBSERVER_HANDLERS, "webserver_handlers") {}
	// Each path calls done before returning, except /later.html, which parks it. The three special
	// uris are matched before the table, so an entry in views under one of those names would not
	// be seen.
	void get_view(web_view_request request, web_view_done done) override
	{
		// Recorded before any branch, so a request that is refused or parked counts too. It is a
		// copy, since request.uri is still read below.
		requests.push_back(request);
		if (request.uri == "/later.html") {
			later = std::move(done);
			return;
		}
		if (request.uri == "/broken.json")
			return done(QARN_RET(FAIL_BAD_DATA, "view broke"), {});
		// The quotes, angle brackets and slash in this message give the 403 answer something to
		// escape; the expected body spells out each entity.
		if (request.uri == "/changes.json")
			return done(QARN_RET(FAIL_ACCESS_DENIED, "'<%s>' changes the player", request.uri), {});
		auto found = views.find(request.uri);
		if (found == views.end())
			return done(QARN_RET(FAIL_NOT_FOUND, "No route for '%s'", request.uri), {});
		done({}, found->second);
	}
	// Holds the completion of /later.html until a test calls it. There is one slot: a second such
	// request would replace the first.
	web_view_done later;
	std::map<std::string, web_view_reply> views;
	std::vector<web_view_request> requests;
};

ret_t make_test_views(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<test_views>();
	return {};
}

class PusherRpc : public test::pusher_test {
protected:
	qarn_module_table module_table() override
	{
		// Static, so both descriptors outlive this call whatever the table keeps of them.
		static const qarn_module_descriptor player{"playback", MODULE_PLAYBACK, test::make_fake_player};
		static const qarn_module_descriptor views_descriptor{"webserver_handlers", MODULE_WEBSERVER_HANDLERS,
								     make_test_views};
		// The base fixture's modules come first; the fake player and the views are added to them,
		// not put in their place.
		qarn_module_table table = pusher_test::module_table();
		qarn_register(table, player);
		if (with_views)
			qarn_register(table, views_descriptor);
		return table;
	}
	void prepare(qarn_application &a) override
	{
		pusher_test::prepare(a);
		// These four ids appear again in the channel names and pong bodies the tests expect, so a
		// change here has to be made there too.
		zone->device_id = "dev-1";
		zone->soundzone_id = "zone-1";
		zone->location_id = "loc-1";
		zone->account_id = "acc-1";
		player = a.find<test::fake_player>();
		// Stays null when the views module was not registered; PusherWebWithoutViews relies on
		// that.
		views = a.find<test_views>();
		cmds = a.find<qarn_cmd_interface>();
	}

	qarn_pusher_handlers &handlers() { return pusher->get_handlers(); }

	// The "Data" of every message the service received on uri, oldest first.
	static std::vector<nlohmann::json> published(const std::string &uri)
	{
		// A message without Data still adds a null entry, so the size of the result is the number
		// of messages on uri. The list is a copy: call again to see later arrivals.
		std::vector<nlohmann::json> out;
		for (const nlohmann::json &message : received("Message"))
			if (message.value("URI", "") == uri)
				out.push_back(message.value("Data", nlohmann::json()));
		return out;
	}
	// count is the total on uri since the test began, not the number of new messages. More than
	// count also passes, so a test that wants exactly one must check the size itself, as answer()
	// does.
	bool wait_published(const std::string &uri, size_t count)
	{
		return run_loop_until([&] { return published(uri).size() >= count; });
	}

	// A null text gives a null document, which lets a table case stand for a message with no
	// payload at all. The caller owns the result, and a temporary one lives until the handler call
	// it is passed to has returned.
	static json_ptr parse(const char *text) { return text != nullptr ? json_parse_string(text) : nullptr; }

	// Read by module_table() while the fixture is being set up, so a derived fixture must change
	// it before it calls the base SetUp().
	bool with_views = true;
	test::fake_player *player = nullptr;
	test_views *views = nullptr;
	qarn_cmd_interface *cmds = nullptr;
};

TEST_F(PusherRpc, PingIsAnsweredOnItsPongChannelWithTheBuildAndIds)
{
	ASSERT_TRUE(wait_welcome());
	// Checked for being non-empty first, or an empty Version in the pong would match it and prove
	// nothing.
	const std::string build = app->get_session()->get_corvo_build();
	ASSERT_FALSE(build.empty());
	const nlohmann::json pong = {{"Pong", "Pong"},	      {"Version", build},	  {"Device", "dev-1"},
				     {"SoundZone", "zone-1"}, {"Location", "loc-1"}, {"Account", "acc-1"}};

	// Through the service: a ping pushed on the device's channel.
	std::shared_ptr<qarn_task> task = tm->get_concrete_task(qarn_pusher_client::SUBSCRIPTIONS_TASK);
	// The subscriptions task is run by hand, so the test does not wait for its scheduled time. The
	// answers still come through the loop, hence the wait for the subscribed state before anything
	// is pushed.
	ASSERT_FALSE(tm->execute_task(*task, clock.wall));
	ASSERT_TRUE(run_loop_until([&] {
		// contains() has to come first: at() throws while the channel has no entry yet.
		return pusher->subscriptions.contains("/devices/dev-1/rpcclient/rpcserver/ping") &&
		       pusher->subscriptions.at("/devices/dev-1/rpcclient/rpcserver/ping").state == STATE_SUB_SUBSCRIBED;
	}));
	peer->push_control("POST", "/send",
			   {{"Type", "Message"}, {"URI", "/devices/dev-1/rpcclient/rpcserver/ping"}, {"Data", {{"x", 1}}}});
	ASSERT_TRUE(wait_published("/devices/dev-1/rpcclient/rpcserver/pong", 1));
	EXPECT_EQ(published("/devices/dev-1/rpcclient/rpcserver/pong")[0], pong);

	// A schedule's ping keeps its id; the ending is not examined.
	EXPECT_FALSE(handlers().ping_handler("/schedules/s-9/Schedule/Schedule/ping", nullptr));
	// The pong channel is the ping channel with its third character from the end made 'o': "ping"
	// becomes "pong", and here "abcd" becomes "aocd". Four characters are enough; the three of
	// "abc" are refused.
	EXPECT_FALSE(handlers().ping_handler("abcd", nullptr));
	const ret_t refused = handlers().ping_handler("abc", nullptr);
	EXPECT_EQ(ret_code(refused), FAIL);
	EXPECT_EQ(refused->get_message(), "Invalid ping url");
	ASSERT_TRUE(wait_published("/schedules/s-9/Schedule/Schedule/pong", 1));
	ASSERT_TRUE(wait_published("aocd", 1));
	EXPECT_EQ(published("/schedules/s-9/Schedule/Schedule/pong")[0], pong) << "the build does not change with the ping";
	EXPECT_TRUE(published("abc").empty());
}

TEST_F(PusherRpc, PongOfItsOwnAccordGoesToTheAccountOnceKnown)
{
	// The Welcome's job sent one at once.
	ASSERT_TRUE(wait_welcome());
	ASSERT_TRUE(wait_published("/accounts/acc-1/Account/Account/pong", 1));
	const nlohmann::json first = published("/accounts/acc-1/Account/Account/pong")[0];
	EXPECT_EQ(first.at("Device"), "dev-1");
	EXPECT_EQ(first.at("Version"), app->get_session()->get_corvo_build());

	// Before pairing: nothing is sent and the code says why.
	zone->account_id.clear();
	zone->soundzone_id.clear();
	zone->location_id.clear();
	// device_id is still set, so a known device is not enough for a pong of the player's own:
	// without an account there is no channel to send it on.
	const ret_t unpaired = handlers().send_pong();
	EXPECT_EQ(ret_code(unpaired), FAIL_UNAVAILABLE);
	EXPECT_EQ(unpaired->get_message(), "Unknown account");
	// A ping before pairing still answers, with empty ids.
	ASSERT_FALSE(handlers().ping_handler("/devices/dev-1/rpcclient/rpcserver/ping", nullptr));
	ASSERT_TRUE(wait_published("/devices/dev-1/rpcclient/rpcserver/pong", 1));
	const nlohmann::json unpaired_pong = published("/devices/dev-1/rpcclient/rpcserver/pong")[0];
	EXPECT_EQ(unpaired_pong.at("Device"), "dev-1");
	EXPECT_EQ(unpaired_pong.at("SoundZone"), "");
	EXPECT_EQ(unpaired_pong.at("Account"), "");
	// Gives a wrongly sent pong time to arrive. The count must stay at the one from the Welcome,
	// and the channel an empty account id would produce, with its double slash, must have received
	// nothing.
	run_loop_for(std::chrono::milliseconds(50));
	EXPECT_EQ(published("/accounts/acc-1/Account/Account/pong").size(), 1u);
	EXPECT_TRUE(published("/accounts//Account/Account/pong").empty());
}

class PusherActions : public PusherRpc {
protected:
	// A pushed command needs both flags: one says where it runs, the other that the push channel
	// may run it. t_unflagged and t_nowhere below each lack one, and are refused with different
	// codes.
	static constexpr int32_t PUSHABLE = CMD_ON_APP_THREAD | CMD_FROM_PUSHER;

	void SetUp() override
	{
		// The base goes first: cmds is null until prepare() has found the interface.
		PusherRpc::SetUp();
		// One parameter of each kind, required ones first. Values reach the handler in this order,
		// which is also the order in which the refusal tests see missing parameters reported.
		const qarn_cmd_arg every_kind[] = {
			{CMD_ARG_INT, "n"},		   {CMD_ARG_STRING, "s"},	     {CMD_ARG_BOOL, "b"},
			{CMD_ARG_STRING_LIST, "l"},	   {CMD_ARG_OPTIONAL_INT, "on"},   {CMD_ARG_OPTIONAL_STRING, "os"},
			{CMD_ARG_OPTIONAL_BOOL, "ob"}, {CMD_ARG_OPTIONAL_STRING_LIST, "ol"},
		};
		cmds->register_command("t_args", record("t_args"), PUSHABLE, every_kind, std::size(every_kind));
		cmds->register_command("t_none", record("t_none"), PUSHABLE);
		cmds->register_command("t_unflagged", record("t_unflagged"), CMD_ON_APP_THREAD);
		cmds->register_command("t_nowhere", record("t_nowhere"), CMD_FROM_PUSHER);
		cmds->register_command("t_playback", record("t_playback"), CMD_ON_PLAYBACK_THREAD | PUSHABLE);
		// Does not go through record(), so the refusal table can include this command and still
		// expect that no run was noted.
		cmds->register_command(
			"t_fails", [](qarn_cmd_args, qarn_cmd_done done) { done(QARN_RET(FAIL_BAD_DATA, "broken")); },
			PUSHABLE);
		// Returns without completing and keeps done, so a test can complete the action after its
		// result has already been returned.
		cmds->register_command(
			"t_late", [this](qarn_cmd_args, qarn_cmd_done done) { late = std::move(done); }, PUSHABLE);
		// Has the same flags as t_none, yet the refusal table expects it to be denied: the name
		// itself is barred from the push channel, whatever its registration says.
		cmds->register_command("abort", record("abort"), PUSHABLE);
	}

	struct run {
		std::string name;
		qarn_cmd_args args;
		bool on_playback_thread = false;
	};
	// Makes a handler that notes its name, arguments and thread, then succeeds. It captures the
	// fixture, and name as a bare pointer, so name must be a literal or live as long as the
	// command.
	qarn_cmd_handler record(const char *name)
	{
		return [this, name](qarn_cmd_args args, qarn_cmd_done done) {
			// Handlers may run on the playback thread while the test reads runs on its own. The
			// lock is still held when done is called, so a completion must not call runs_so_far().
			const std::lock_guard lock(runs_mutex);
			runs.push_back({name, std::move(args), in_thread_role(thread_role::PLAYBACK)});
			done({});
		};
	}
	// Returns a copy taken under the lock, so the caller can look through it while handlers go on
	// adding.
	std::vector<run> runs_so_far()
	{
		const std::lock_guard lock(runs_mutex);
		return runs;
	}
	// The channel is a dummy, so the results these tests check come from the data alone.
	ret_t act(const char *data) { return handlers().corvo_ws_action_handler("/x", parse(data).get()); }

	std::mutex runs_mutex;
	std::vector<run> runs;
	qarn_cmd_done late;
};

TEST_F(PusherActions, RefusalsNameWhatWasWrongAndRunNothing)
{
	struct refusal {
		const char *data;
		ret_code_t code;
		const char *message;
	};
	// The cases follow the order of the checks: payload, array, Action in its first element,
	// command, then parameters in declared order. With n, s and b given, the first one missing is
	// l. A null counts as missing, and the number 7 as an action is looked up as the text '7'.
	// List parameters must be arrays; a lone "a" is not wrapped into one.
	const refusal cases[] = {
		{nullptr, FAIL, "Bad payload (nil), ignoring"},
		{R"({"Action": "t_none"})", FAIL, R"(Bad json object, expected array: { "Action": "t_none" })"},
		{"[]", FAIL, "No action in json object"},
		{"[5]", FAIL, "No action in json object"},
		{R"([{"Action": null}])", FAIL, "No action in json object"},
		{R"([{"Action": "abort"}])", FAIL_ACCESS_DENIED, "Cannot run command 'abort' from pusher"},
		{R"([{"Action": "abort", "Data": {}}])", FAIL_ACCESS_DENIED, "Cannot run command 'abort' from pusher"},
		{R"([{"Action": "no_such"}])", FAIL_NOT_FOUND, "Command not found: 'no_such'"},
		{R"([{"Action": 7}])", FAIL_NOT_FOUND, "Command not found: '7'"},
		{R"([{"Action": "t_unflagged"}])", FAIL_ACCESS_DENIED, "Cannot run command 't_unflagged' from pusher"},
		{R"([{"Action": "crash"}])", FAIL_ACCESS_DENIED, "Cannot run command 'crash' from pusher"},
		{R"([{"Action": "t_nowhere"}])", FAIL_UNSUPPORTED, "Don't know where to run command: 't_nowhere'"},
		{R"([{"Action": "t_args"}])", FAIL_PARAM, "Missing parameters for action"},
		{R"([{"Action": "t_args", "Data": null}])", FAIL_PARAM, "Missing parameters for action"},
		{R"([{"Action": "t_args", "Data": 5}])", FAIL_PARAM, "Missing parameter n for action"},
		{R"([{"Action": "t_args", "Data": {"n": null, "s": "x", "b": true, "l": []}}])", FAIL_PARAM,
		 "Missing parameter n for action"},
		{R"([{"Action": "t_args", "Data": {"n": 1, "s": "x", "b": true}}])", FAIL_PARAM,
		 "Missing parameter l for action"},
		{R"([{"Action": "t_args", "Data": {"n": 1, "s": "x", "b": true, "l": "a"}}])", FAIL_PARAM,
		 "Parameter l for action must be an array"},
		{R"([{"Action": "t_args", "Data": {"n": 1, "s": "x", "b": true, "l": [], "ol": {}}}])", FAIL_PARAM,
		 "Parameter ol for action must be an array"},
		{R"([{"Action": "t_fails"}])", FAIL_BAD_DATA, "broken"},
	};
	for (const refusal &c : cases) {
		const ret_t result = act(c.data);
		EXPECT_EQ(ret_code(result), c.code) << (c.data ? c.data : "null");
		// Success is an empty result with no message to read. A case that wrongly succeeds is
		// reported by the code check above instead of crashing here.
		if (result) {
			EXPECT_EQ(result->get_message(), c.message) << (c.data ? c.data : "null");
		}
	}
	// The text after << is evaluated on failure alone, so runs_so_far()[0] is not reached while
	// the list is empty.
	EXPECT_TRUE(runs_so_far().empty()) << runs_so_far()[0].name;
}

// The pushed data shows in the refusal, cut like any log text.
TEST_F(PusherActions, AHugeObjectMakesAShortRefusal)
{
	// A bare object with about a million characters in it: it is refused for not being an array,
	// and that refusal quotes the data.
	const std::string data = R"({"Action": ")" + std::string(1 << 20, 'x') + R"("})";
	const ret_t result = act(data.c_str());
	ASSERT_EQ(ret_code(result), FAIL);
	EXPECT_LT(ret_to_string(result).size(), 2 * LOG_TEXT_MAX_BYTES) << ret_to_string(result).substr(0, 200);
	EXPECT_TRUE(runs_so_far().empty());
}

TEST_F(PusherActions, ParametersAreConvertedToTheDeclaredKinds)
{
	using list = std::vector<std::string>;
	// Text gives its leading number, so "-42x" is -42. A non-empty string is true, even "no". A
	// null list entry is dropped, and 3 becomes "3". 1e12 is held to INT32_MAX, and a null
	// optional stays unset.
	ASSERT_FALSE(act(R"([{"Action": "t_args", "Data": {"n": "-42x", "s": 12, "b": "no", "l": ["a", null, 3],
		"on": 1e12, "os": null, "ob": 0, "ol": [true]}}])"));
	// Fractions are cut toward zero, so -7.9 gives -7, while 0.5 is still true as a bool. An
	// object given for a string becomes its JSON text. An empty string makes ob false, which is
	// not the same as unset; ol is left out and stays unset.
	ASSERT_FALSE(act(R"([{"Action": "t_args", "Data": {"n": -7.9, "s": "text", "b": 0.5, "l": [],
		"on": true, "os": {"k": 1}, "ob": ""}}])"));
	// Text without a number gives 0, an empty array is false, and a number below the range is held
	// to INT32_MIN.
	ASSERT_FALSE(act(R"([{"Action": "t_args", "Data": {"n": "many", "s": "", "b": [], "l": [], "on": "-99999999999"}}])"));
	ASSERT_FALSE(act(R"([{"Action": "t_none"}])")) << "a command without parameters runs without Data";
	// Read without running the loop: commands for the app thread have finished by the time the
	// handler returns.
	const std::vector<run> done = runs_so_far();
	ASSERT_EQ(done.size(), 4u);
	const qarn_cmd_args first = {int32_t(-42),
				     std::string("12"),
				     true,
				     list{"a", "3"},
				     std::optional<int32_t>(INT32_MAX),
				     std::optional<std::string>(),
				     std::optional<bool>(false),
				     std::optional<list>(list{"true"})};
	EXPECT_EQ(done[0].args, first);
	const qarn_cmd_args second = {int32_t(-7),
				      std::string("text"),
				      true,
				      list{},
				      std::optional<int32_t>(1),
				      std::optional<std::string>(R"({ "k": 1 })"),
				      std::optional<bool>(false),
				      std::optional<list>()};
	EXPECT_EQ(done[1].args, second);
	const qarn_cmd_args third = {int32_t(0),
				     std::string(""),
				     false,
				     list{},
				     std::optional<int32_t>(INT32_MIN),
				     std::optional<std::string>(),
				     std::optional<bool>(),
				     std::optional<list>()};
	EXPECT_EQ(done[2].args, third);
	EXPECT_EQ(done[3].name, "t_none");
	EXPECT_FALSE(done[0].on_playback_thread);
}

TEST_F(PusherActions, PlaybackCommandsRunOnThePlaybackThreadAndLateCompletionsChangeNothing)
{
	ASSERT_FALSE(act(R"([{"Action": "t_playback"}])"));
	// A playback command is handed over, not run in place, so act() has already reported success.
	// The loop has to turn until the fake player has done the job.
	ASSERT_TRUE(run_loop_until([&] { return player->jobs_run() == 1; }));
	const std::vector<run> done = runs_so_far();
	ASSERT_EQ(done.size(), 1u);
	EXPECT_TRUE(done[0].on_playback_thread);

	// The result is fixed when the handler returns; a later completion
	// finds the action finished.
	ASSERT_FALSE(act(R"([{"Action": "t_late"}])"));
	ASSERT_TRUE(late);
	late(QARN_RET(FAIL_BAD_DATA, "too late"));
	// Let go here, so the used completion is not kept until the fixture is torn down.
	late = {};
}

TEST_F(PusherActions, PushedActionRunsAndARestartSavesTheSessionFirst)
{
	ASSERT_TRUE(wait_welcome());
	std::shared_ptr<qarn_task> task = tm->get_concrete_task(qarn_pusher_client::SUBSCRIPTIONS_TASK);
	ASSERT_FALSE(tm->execute_task(*task, clock.wall));
	const std::string channel = "/sound_zones/zone-1/SoundZone/SoundZone/action";
	ASSERT_TRUE(run_loop_until([&] {
		return pusher->subscriptions.contains(channel) &&
		       pusher->subscriptions.at(channel).state == STATE_SUB_SUBSCRIBED;
	}));
	// The extra braces around the action matter: they make Data an array with one object, the form
	// the handler accepts. A bare object would be refused.
	peer->push_control("POST", "/send",
			   {{"Type", "Message"}, {"URI", channel}, {"Data", {{{"Action", "t_none"}}}}});
	ASSERT_TRUE(run_loop_until([&] { return runs_so_far().size() == 1; }));

	qarn_session_interface *session = app->get_session();
	// A marker no real save would leave behind: if it has changed after the restart command, the
	// session was saved in between.
	session->last_save_time.store(1);
	// Taken before the command, so that the quit seen afterwards is known to come from
	// restart_now.
	ASSERT_FALSE(session->should_quit(false));
	ASSERT_FALSE(act(R"([{"Action": "restart_now"}])"));
	EXPECT_TRUE(session->should_quit(true));
	EXPECT_NE(session->last_save_time.load(), 1) << "saved before the loop carries the restart out";
}
class PusherWeb : public PusherRpc {
protected:
	// Where an answer goes when the request names no channel. The reply channel is the request's
	// own with rpcclient and rpcserver swapped and the last segment replaced: channel "b" on
	// WEB_CHANNEL is answered on /devices/dev-1/rpcserver/rpcclient/b.
	static constexpr const char *DEVICE_ALL = "/devices/dev-1/rpcserver/rpcclient/ALL";
	static constexpr const char *WEB_CHANNEL = "/devices/dev-1/rpcclient/rpcserver/webserver";

	// The parsed request is freed when this returns. The result tells whether the request could be
	// handled; a view's own refusal comes back as success, with the error in the published answer.
	ret_t request(const char *data, const std::string &uri = WEB_CHANNEL)
	{
		return handlers().corvo_ws_webserver_handler(uri, parse(data).get());
	}
	// The one answer published on reply, waited for.
	nlohmann::json answer(const std::string &reply = DEVICE_ALL)
	{
		// EXPECT and not ASSERT, which cannot be used in a function that returns a value. Since
		// exactly one answer is required, each request in a test needs a reply channel of its own.
		// With no answer the result is null, which matches no expected body.
		EXPECT_TRUE(wait_published(reply, 1));
		const std::vector<nlohmann::json> all = published(reply);
		EXPECT_EQ(all.size(), 1u);
		return all.empty() ? nlohmann::json() : all.back();
	}
	static nlohmann::json html(int status, const std::string &body)
	{
		return {{"body", body}, {"content_type", "text/html"}, {"status", status}};
	}
};

TEST_F(PusherWeb, RequestsThatCannotBeServedAreRefusedWithAnAnswer)
{
	ASSERT_TRUE(wait_welcome());
	struct refusal {
		const char *data;
		ret_code_t code;
		nlohmann::json published;
	};
	// The uri must be a non-empty string; 5 is not converted, unlike a command's parameter.
	// Requests that reach a view return T_OK even when the view refuses. A null in the last column
	// means that the case checks just the arrival of an answer; that body is examined after the
	// loop.
	const refusal cases[] = {
		{nullptr, FAIL_PARAM, html(400, "400 Bad Request: no uri")},
		{"[]", FAIL_PARAM, html(400, "400 Bad Request: no uri")},
		{"[7]", FAIL_PARAM, html(400, "400 Bad Request: no uri")},
		{R"({"query_string": {}})", FAIL_PARAM, html(400, "400 Bad Request: no uri")},
		{R"({"uri": 5})", FAIL_PARAM, html(400, "400 Bad Request: no uri")},
		{R"({"uri": ""})", FAIL_PARAM, html(400, "400 Bad Request: no uri")},
		{R"({"uri": "/nowhere.json"})", T_OK, html(404, "404 Not Found")},
		{R"({"uri": "/changes.json"})", T_OK, html(403, "403 Forbidden: &#x27;&lt;&#x2F;changes.json&gt;&#x27; changes the player")},
		{R"([{"uri": "/broken.json"}])", T_OK, nlohmann::json()},
	};
	size_t count = 0;
	for (const refusal &c : cases) {
		EXPECT_EQ(ret_code(request(c.data)), c.code) << (c.data ? c.data : "null");
		// All cases share one reply channel, so each waits for its own answer before the next
		// request. That makes the newest message the one for this case.
		ASSERT_TRUE(wait_published(DEVICE_ALL, ++count)) << (c.data ? c.data : "null");
		const nlohmann::json got = published(DEVICE_ALL).back();
		if (!c.published.is_null()) {
			EXPECT_EQ(got, c.published) << (c.data ? c.data : "null");
		}
	}
	// The reply goes to one segment below the reply channels, nowhere else.
	EXPECT_EQ(ret_code(request(R"({"uri": "/status.json", "channel": "../../x/rpcclient/ALL"})")), FAIL_PARAM);
	EXPECT_EQ(ret_code(request(R"({"uri": "/status.json", "channel": "a?b"})")), FAIL_PARAM);
	// /broken.json is the last row of the table, so its answer is the newest on the channel.
	const nlohmann::json broken = published(DEVICE_ALL).back();
	EXPECT_EQ(broken.at("status"), 500);
	const std::string body = broken.at("body");
	// rfind from position 0 matches at the very start or not at all, which makes this a prefix
	// check.
	EXPECT_EQ(body.rfind("500 Internal Server Error<br />", 0), 0u) << body;
	EXPECT_NE(body.find("view broke"), std::string::npos) << body;
	// None of these refusals costs the player its connection.
	EXPECT_EQ(pusher->get_state(), CONNECTED);
}

TEST_F(PusherWeb, ViewsAreAnsweredInTheFormOfTheirContentType)
{
	ASSERT_TRUE(wait_welcome());
	views->views["/status.json"] = {200, "application/json", R"({"ok": true, "n": [1, 2]})"};
	// The length is given because the last byte is zero: built from the literal alone, the string
	// would end after three bytes.
	views->views["/bytes.bin"] = {200, "application/octet-stream", std::string("\x41\xff\x80\x00", 4)};
	// Without a content type the body goes as bytes, and the answer has no content_type field at
	// all.
	views->views["/raw"] = {201, "", "AB"};
	views->views["/bad.json"] = {200, "application/json", "{not json"};

	const char *zone_channel = "/sound_zones/zone-1/rpcserver/rpcclient/mine";
	ASSERT_FALSE(request(R"([{"uri": "/status.json", "channel": "mine"}])",
			     "/sound_zones/zone-1/rpcclient/rpcserver/webserver"));
	EXPECT_EQ(answer(zone_channel), nlohmann::json::parse(R"({"ok": true, "n": [1, 2]})"))
		<< "the document itself, no status";
	ASSERT_FALSE(request(R"({"uri": "/bytes.bin", "channel": "b"})"));
	// Bytes are published as signed numbers: 0x41 is 65, 0xff is -1 and 0x80 is -128.
	EXPECT_EQ(answer("/devices/dev-1/rpcserver/rpcclient/b"),
		  nlohmann::json({{"body", {65, -1, -128, 0}}, {"content_type", "application/octet-stream"}, {"status", 200}}));
	ASSERT_FALSE(request(R"({"uri": "/raw", "channel": "r"})"));
	EXPECT_EQ(answer("/devices/dev-1/rpcserver/rpcclient/r"), nlohmann::json({{"body", {65, 66}}, {"status", 201}}));
	// An empty channel counts as none given, so answer() looks on DEVICE_ALL.
	ASSERT_FALSE(request(R"({"uri": "/bad.json", "channel": ""})"));
	EXPECT_EQ(answer(), nlohmann::json({{"body", "{not json"}, {"content_type", "application/json"}, {"status", 200}}))
		<< "a JSON view that does not read goes as its text";

	// A text body that is not UTF-8 cannot go in a text frame: as bytes.
	views->views["/page.html"] = {200, "text/html", "A\xc3\xa9"};
	ASSERT_FALSE(request(R"({"uri": "/page.html", "channel": "p"})"));
	EXPECT_EQ(answer("/devices/dev-1/rpcserver/rpcclient/p"), html(200, "A\xc3\xa9"));
	// The byte 0xff never occurs in UTF-8, so the same page now takes the byte form but keeps its
	// text/html type.
	views->views["/page.html"] = {200, "text/html", std::string("\x41\xff", 2)};
	ASSERT_FALSE(request(R"({"uri": "/page.html", "channel": "q"})"));
	EXPECT_EQ(answer("/devices/dev-1/rpcserver/rpcclient/q"),
		  nlohmann::json({{"body", {65, -1}}, {"content_type", "text/html"}, {"status", 200}}));
	EXPECT_EQ(pusher->get_state(), CONNECTED);
}

TEST_F(PusherWeb, QueryVariablesAreBoundedAndRepliesOverTheBoundAreRefused)
{
	ASSERT_TRUE(wait_welcome());
	views->views["/q"] = {200, "text/html", "ok"};
	nlohmann::json query = nlohmann::json::object();
	std::vector<std::string> names;
	for (int i = 0; i < 40; ++i) {
		// Padded to two digits because a JSON object keeps its keys sorted: v02 comes before v10,
		// while v2 would come after it. The comparison with names below needs both orders to be
		// the same.
		const std::string name = fmt::format("v{:02}", i);
		names.push_back(name);
		query[name] = i == 3 ? nlohmann::json(std::string(1024, 'x')) : i == 4 ? nlohmann::json(nullptr)
							   : i == 5 ? nlohmann::json(5) : nlohmann::json("t");
	}
	const std::string text = nlohmann::json({{"uri", "/q"}, {"query_string", query}}).dump();
	ASSERT_FALSE(request(text.c_str()));
	ASSERT_EQ(views->requests.size(), 1u);
	const web_view_request &seen = views->requests[0];
	// The first 32 of the 40 variables are kept and v32 to v39 are dropped; the request itself is
	// still served.
	ASSERT_EQ(seen.query.size(), 32u);
	for (size_t i = 0; i < seen.query.size(); ++i)
		EXPECT_EQ(seen.query[i].first, names[i]);
	EXPECT_EQ(seen.query[3].second, "") << "1024 characters do not fit";
	EXPECT_EQ(seen.query[4].second, "");
	EXPECT_EQ(seen.query[5].second, "5");
	EXPECT_EQ(seen.query[6].second, "t");

	const size_t bound = qarn_pusher_handlers::MAX_REPLY_BYTES;
	views->views["/big.html"] = {200, "text/html", std::string(bound + 1, 'a')};
	// A third of the bound in raw bytes, yet too big as a reply: each 0x90 is written as -112 and
	// a comma, five characters, which makes about five thirds of the bound. The limit applies to
	// the reply as written, not to the view's body.
	views->views["/big.bin"] = {200, "image/jpeg", std::string(bound / 3, '\x90')};
	// Each byte is written as 1 and a comma, so an eighth of the bound grows to about a quarter
	// and fits.
	views->views["/fits.bin"] = {200, "image/jpeg", std::string(bound / 8, '\x01')};
	for (const char *uri : {"/big.html", "/big.bin"}) {
		// The doubled braces are fmt's way to write single ones. uri + 1 skips the leading slash,
		// since a reply channel has to be a single segment.
		const std::string big = fmt::format(R"({{"uri": "{}", "channel": "{}"}})", uri, uri + 1);
		const ret_t refused = request(big.c_str());
		EXPECT_EQ(ret_code(refused), FAIL_LIMIT) << uri;
		// A reply over the bound is refused to the caller and still answered: a short 500 goes out
		// in its place, so the requester is not left waiting.
		const nlohmann::json got = answer(std::string("/devices/dev-1/rpcserver/rpcclient/") + (uri + 1));
		EXPECT_EQ(got.at("status"), 500) << uri;
		EXPECT_LT(got.dump().size(), 1024u) << uri;
	}
	ASSERT_FALSE(request(R"({"uri": "/fits.bin", "channel": "fits"})"));
	EXPECT_EQ(answer("/devices/dev-1/rpcserver/rpcclient/fits").at("body").size(), bound / 8);
}

TEST_F(PusherWeb, AViewThatAnswersLaterIsPublishedWhenItDoes)
{
	ASSERT_TRUE(wait_welcome());
	// Success here means that the view accepted the request; nothing has been published yet.
	ASSERT_FALSE(request(R"({"uri": "/later.html", "channel": "late"})"));
	const std::string reply = "/devices/dev-1/rpcserver/rpcclient/late";
	run_loop_for(std::chrono::milliseconds(50));
	EXPECT_TRUE(published(reply).empty());
	ASSERT_TRUE(views->later);
	// The parsed request was freed when request() returned, so the reply channel has to be
	// remembered along with the completion.
	views->later({}, {200, "text/html", "<p>now</p>"});
	EXPECT_EQ(answer(reply), html(200, "<p>now</p>"));
}

// The player without its web interface: no web view is reachable.
class PusherWebWithoutViews : public PusherWeb {
protected:
	void SetUp() override
	{
		// Must be set before the base SetUp(), which builds the application from the module table.
		with_views = false;
		PusherWeb::SetUp();
	}
};

TEST_F(PusherWebWithoutViews, EveryRequestIsNotFound)
{
	ASSERT_TRUE(wait_welcome());
	ASSERT_EQ(views, nullptr);
	// A missing views module is answered like an unknown route: the request succeeds and a 404 is
	// published.
	ASSERT_FALSE(request(R"([{"uri": "/status.json"}])"));
	EXPECT_EQ(answer(), html(404, "404 Not Found"));
}
} // namespace
} // namespace qarn
