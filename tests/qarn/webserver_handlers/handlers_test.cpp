#include "qarn/webserver_handlers/handlers.h"
#include "qarn/webserver_handlers/web_assets.h"

#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/request/request_modules.h"
#include "tests/qarn/webserver/web_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/promtool.h"
#include "util/json.h"
#include "util/string.h"

#include <json-c/json_object.h>
#include <json-c/linkhash.h>

#include <filesystem>
#include <future>
#include <thread>

namespace qarn::test {
namespace {

std::vector<std::string> keys_of(const std::string &body)
{
	std::vector<std::string> keys;
	json_ptr o = json_parse_string(body);
	if (!o || !json_object_is_type(o.get(), json_type_object))
		return keys;
	json_object_object_foreach(o.get(), key, value)
	{
		(void)value;
		keys.emplace_back(key);
	}
	return keys;
}

class Handlers : public web_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = web_fixture::module_table();
		qarn_register(table, webserver_handlers_module_descriptor);
		return table;
	}
	void SetUp() override
	{
		web_fixture::SetUp();
		handlers = app->find<qarn_webserver_handlers>();
		qarn_cmd_interface *cmds = app->find<qarn_cmd_interface>();
		const qarn_cmd_arg args[] = {{CMD_ARG_INT, "n"},
					     {CMD_ARG_BOOL, "on"},
					     {CMD_ARG_OPTIONAL_BOOL, "maybe"},
					     {CMD_ARG_OPTIONAL_STRING_LIST, "list"}};
		cmds->register_command(
			"probe",
			[this](qarn_cmd_args a, qarn_cmd_done done) {
				probed = std::move(a);
				done({});
			},
			CMD_ON_APP_THREAD, args, 4);
		cmds->register_command(
			"skip", [this](qarn_cmd_args, qarn_cmd_done done) { ran.push_back("skip"), done({}); },
			CMD_ON_APP_THREAD);
		cmds->register_command(
			"pause", [this](qarn_cmd_args, qarn_cmd_done done) { ran.push_back("pause"), done({}); },
			CMD_ON_APP_THREAD);
		cmds->register_command(
			"broken", [](qarn_cmd_args, qarn_cmd_done done) { done(QARN_RET(FAIL_BAD_DATA, "it broke")); },
			CMD_ON_APP_THREAD);
		// Keeps its completion for later, as a command that waits on the network would.
		cmds->register_command(
			"later", [this](qarn_cmd_args, qarn_cmd_done done) { kept_done = std::move(done); },
			CMD_ON_APP_THREAD);
	}

	// A log folder holding name with text, "secret" in a file outside it
	// and a link to that from the folder; the folder is the log_dir.
	void log_folder(const std::string &name, const std::string &text, const std::string &linked)
	{
		const std::string logs = dir + "/logs";
		std::filesystem::create_directories(logs);
		write_text(logs + "/" + name, text);
		write_text(dir + "/outside", "secret");
		std::filesystem::create_symlink(dir + "/outside", logs + "/" + linked);
		app->get_config().set_string(config_level::RUNTIME, logs, "log_dir", nullptr);
		EXPECT_FALSE(app->get_config().update_merged(false));
	}

	qarn_webserver_handlers *handlers = nullptr;
	qarn_cmd_args probed;
	std::vector<std::string> ran;
	qarn_cmd_done kept_done;
};

TEST_F(Handlers, CommandEndpointCases)
{
	const struct {
		const char *form;
		int status;
		std::vector<std::string> keys;
		const char *error_part;
	} cases[] = {
		{"action=nothing", 500, {"action", "error"}, "Unknown command nothing"},
		{"action=probe&on=on", 500, {"action", "args", "error"}, "Did not found required argument n"},
		{"action=probe&n=1x&on=on", 500, {"action", "args", "error"}, "can not be parsed as int type"},
		{"action=probe&n=2147483648&on=on", 500, {"action", "args", "error"}, "can not be parsed as int type"},
		{"action=probe&n=+&on=on", 500, {"action", "args", "error"}, "can not be parsed as int type"},
		{"action=probe&n=%2042%20&on=on", 200, {"action", "args"}, nullptr},
		{"action=broken", 500, {"action", "error"}, "it broke"},
		{"word", 500, {"action", "error"}, "Unknown command "},
		{"action=skip&action=pause", 200, {"action"}, nullptr},
		{"action=dns_lookup&dns_name=&dns_port=80", 500, {"action", "args", "error"}, "dns name can not be empty."},
		{"action=http_https_queries&request_json=nope", 500, {"action", "args", "error"},
		 "Unable to parse the input string as a json format. Docs:The input should be a json string"},
		// The player's token goes to the back end's own hosts over https only.
		{"action=http_https_queries&request_json=%7B%22url%22%3A%22http%3A%2F%2F127.0.0.1%3A1%2Fx%22%2C%22with_qarn%22%3Atrue%7D",
		 500, {"action", "args", "error"}, nullptr},
	};
	for (const auto &c : cases) {
		const http_reply r = post("/cmd.json", c.form);
		EXPECT_EQ(r.status, c.status) << c.form << " " << r.body;
		EXPECT_EQ(keys_of(r.body), c.keys) << c.form;
		if (c.error_part != nullptr) {
			EXPECT_NE(r.body.find(c.error_part), std::string::npos) << c.form << " " << r.body;
		}
	}
	EXPECT_EQ(ran, std::vector<std::string>{"pause"});
}

// A completion that runs after the handler returned, from another thread,
// finds the request answered (queued) and writes nothing of the handler's.
TEST_F(Handlers, ACommandThatCompletesAfterItsHandlerReturnedIsAnsweredQueued)
{
	const http_reply r = post("/cmd.json", "action=later");
	EXPECT_EQ(r.status, 202) << r.body;
	json_ptr reply = json_parse_string(r.body);
	EXPECT_EQ(json_get_string(reply.get(), "action"), "later");
	EXPECT_TRUE(json_get_bool(reply.get(), "queued", false)) << r.body;
	ASSERT_TRUE(kept_done);
	captured_log log;
	std::thread([done = std::move(kept_done)] { done(QARN_RET(FAIL_BAD_DATA, "finished late")); }).join();
	bool logged = false;
	for (const captured_log::record &record : log.records())
		logged = logged || record.text.find("finished late") != std::string::npos;
	EXPECT_TRUE(logged) << "the late result is logged";
	EXPECT_EQ(post("/cmd.json", "action=skip").status, 200);
	EXPECT_EQ(ran, std::vector<std::string>{"skip"});
}

TEST_F(Handlers, CommandArgumentsArriveByKind)
{
	ASSERT_EQ(post("/cmd.json", "action=probe&n=-7&on=TRUE&list=a,,b").status, 200);
	ASSERT_EQ(probed.size(), 4U);
	EXPECT_EQ(std::get<int32_t>(probed[0]), -7);
	EXPECT_FALSE(std::get<bool>(probed[1])) << "only \"on\" and \"true\" are true";
	EXPECT_FALSE(std::get<std::optional<bool>>(probed[2]).has_value());
	EXPECT_EQ(*std::get<std::optional<std::vector<std::string>>>(probed[3]), (std::vector<std::string>{"a", "", "b"}));
	ASSERT_EQ(post("/cmd.json", "action=probe&n=0&on=true&maybe=off").status, 200);
	EXPECT_TRUE(std::get<bool>(probed[1]));
	EXPECT_EQ(std::get<std::optional<bool>>(probed[2]), std::optional<bool>(false));
}

TEST_F(Handlers, CommandEndpointRefusesGetAndEmptyRequests)
{
	const http_reply get = curl("/cmd.json?action=skip");
	EXPECT_EQ(get.status, 405);
	EXPECT_NE(json_get_string(json_parse_string(get.body).get(), "error").find("POST"), std::string::npos);
	EXPECT_TRUE(ran.empty());
	const http_reply empty = curl("/cmd.json", "-X POST -H 'X-Qarn-Token: " + server->get_request_token() + "'");
	EXPECT_EQ(empty.status, 500);
	EXPECT_NE(empty.body.find("FAIL_MISS_DATA"), std::string::npos);
}

TEST_F(Handlers, DisplayCommands)
{
	EXPECT_EQ(post("/cmd.json", "action=show_detailed_timeline").status, 200);
	EXPECT_TRUE(handlers->detailed_timeline);
	EXPECT_EQ(post("/cmd.json", "action=show_timeline_entries&count=-1").status, 200);
	EXPECT_EQ(handlers->recent_entries_count, -1);
	EXPECT_EQ(post("/cmd.json", "action=track_db_show_page&page_index=3").status, 200);
	const http_reply r = post("/cmd.json", "action=track_db_show_page&page_index=-1");
	EXPECT_EQ(r.status, 500);
	EXPECT_NE(r.body.find("page_index should be >= 0"), std::string::npos);
	EXPECT_EQ(handlers->track_db_page_index, 3);
}

TEST_F(Handlers, ViewsKeepTheirMembersInOrder)
{
	EXPECT_EQ(keys_of(curl("/version.json").body),
		  (std::vector<std::string>{"remote_version", "corvo_version", "git_commit", "build_number", "platform_name"}));
	EXPECT_EQ(keys_of(curl("/status.json").body),
		  (std::vector<std::string>{"ip", "global_server_time_offset", "user_agent", "sys_info"}));
	for (int i = 0; i < 3; ++i)
		ASSERT_FALSE(app->fire_event_no_data(TRACK_STARTED, 0, QARN_FFL));
	ASSERT_FALSE(app->fire_event_no_data(PLAYBACK_QUEUE_CHANGE, 0, QARN_FFL));
	drain();
	const http_reply progress = curl("/progress.json");
	EXPECT_EQ(keys_of(progress.body), (std::vector<std::string>{"is_paused", "volume", "play_time", "timeline_version"}));
	EXPECT_EQ(json_get_string(json_parse_string(progress.body).get(), "timeline_version"), "4");
	EXPECT_EQ(curl("/webserver.json").body, "null");
	EXPECT_EQ(curl("/webserver_handlers.json").body, "null");
	EXPECT_EQ(curl("/circuit_breaker.json").status, 404);
	const http_reply queries = curl("/dns_lookup_queries.json");
	EXPECT_EQ(keys_of(queries.body), std::vector<std::string>{"queries"});
	EXPECT_TRUE(json_is_array(json_get_object(json_parse_string(queries.body).get(), "queries")));
	EXPECT_EQ(json_object_get_type(json_parse_string(curl("/log_buffer.json").body).get()), json_type_array);
	EXPECT_EQ(curl("/diskcache/track/t1.json").body, "[\n]");
	const http_reply image = curl("/albumart/track/t1.jpg");
	EXPECT_EQ(image.status, 404);
	EXPECT_EQ(image.body, "Image not found");
}

TEST_F(Handlers, ConfigurationViewMasksEveryCredential)
{
	qarn_config &config = app->get_config();
	config.set_string(config_level::ARGUMENT, "vendor-secret-1", "vendor_secret", nullptr);
	config.set_string(config_level::RUNTIME, "tok-123456", "pusher", "access_token", nullptr);
	config.set_string(config_level::RUNTIME, "http://u:pw-secret@proxy:3128", "proxy_server", nullptr);
	ASSERT_FALSE(config.update_merged(false));
	const http_reply r = curl("/config.json");
	EXPECT_EQ(r.status, 200);
	for (const char *secret : {"vendor-secret-1", "tok-123456", "pw-secret"})
		EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
	EXPECT_NE(r.body.find("Merged config"), std::string::npos);
}

TEST_F(Handlers, LogDownloadTakesOnlyListedNames)
{
	log_folder("one.log.gz", "gzdata", "linked.log.gz");
	write_text(dir + "/outside.log.gz", "secret");
	const http_reply ok = curl("/log_get/one.log.gz");
	EXPECT_EQ(ok.status, 200);
	EXPECT_EQ(ok.body, "gzdata");
	EXPECT_EQ(curl("/log_get/..%2Foutside.log.gz").body.find("secret"), std::string::npos);
	EXPECT_EQ(curl("/log_get/%2E%2E%2Foutside.log.gz").body.find("secret"), std::string::npos);
	EXPECT_EQ(curl("/log_get/.log.gz").status, 500);
	EXPECT_EQ(curl("/log_get/none.log.gz").status, 404);
	const http_reply linked = curl("/log_get/linked.log.gz");
	EXPECT_EQ(linked.status, 404) << "a link in the folder is not followed";
	EXPECT_EQ(linked.body.find("secret"), std::string::npos);
}

TEST_F(Handlers, LogTextViewReadsOnlyFilesTheLogFolderLists)
{
	log_folder("today.txt", "line one\nline two", "linked.txt");
	write_text(dir + "/outside.txt", "secret");
	const http_reply ok = curl("/log_show/today.txt.html");
	EXPECT_EQ(ok.status, 200);
	EXPECT_NE(ok.body.find("line one<br/>\nline two"), std::string::npos);
	for (const char *refused : {"/log_show/linked.txt.html", "/log_show/none.txt.html", "/log_show/..%2Foutside.txt.html"}) {
		const http_reply r = curl(refused);
		EXPECT_NE(r.status, 200) << refused;
		EXPECT_EQ(r.body.find("secret"), std::string::npos) << refused;
	}
	// File logging off: no folder, so no name is read, not even below "/".
	app->get_config().set_string(config_level::RUNTIME, "", "log_dir", nullptr);
	ASSERT_FALSE(app->get_config().update_merged(false));
	std::error_code ec;
	for (const auto &entry : std::filesystem::directory_iterator("/", ec)) {
		if (!entry.is_regular_file(ec))
			continue;
		const std::string name = entry.path().filename().string();
		EXPECT_NE(curl("/log_show/" + name + ".html").status, 200) << name;
	}
	EXPECT_NE(curl("/log_show/today.txt.html").status, 200);
}

TEST_F(Handlers, CommandValuesStayOutOfTheLog)
{
	captured_log log;
	ASSERT_EQ(post("/cmd.json", "action=probe&n=4711&on=on&list=hunter2").status, 200);
	const std::vector<captured_log::record> records = log.records();
	EXPECT_FALSE(records.empty());
	for (const captured_log::record &r : records) {
		EXPECT_EQ(r.text.find("hunter2"), std::string::npos) << r.text;
		EXPECT_EQ(r.text.find("4711"), std::string::npos) << r.text;
	}
}

class HandlersWithRequests : public Handlers {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = Handlers::module_table();
		register_request_modules(table);
		return table;
	}
};

// The back end reads this view over the push channel: what a technician
// typed as a credential header is masked in the input as in the output.
TEST_F(HandlersWithRequests, QueriesViewMasksCredentialHeadersOfItsInput)
{
	const struct {
		const char *name;
		const char *value;
	} credentials[] = {
		{"Authorization", "Bearer sniff-me-123"},
		{"proxy-authorization", "Basic sniff-me-proxy"},
		{"Cookie", "session=sniff-me-cookie"},
		{"Set-Cookie", "id=sniff-me-set"},
		{"X-Api-Key", "sniff-me-key"},
		{"x-auth-token", "sniff-me-token"},
		{"X-Client-Secret", "sniff-me-secret"},
	};
	json_ptr headers = json_make_object();
	json_add_string(headers.get(), "X-Plain", "shown");
	for (const auto &c : credentials)
		json_add_string(headers.get(), c.name, c.value);
	json_ptr input = json_make_object();
	json_add_string(input.get(), "url", "http://127.0.0.1:1/x");
	json_object_object_add(input.get(), "headers", headers.release());
	(void)post("/cmd.json", "action=http_https_queries&request_json=" + url_encode(json_to_string(input.get())));
	http_reply view;
	for (int i = 0; i < 200; ++i) {
		view = curl("/http_https_queries.json");
		if (view.body.find("X-Plain") != std::string::npos)
			break;
	}
	ASSERT_NE(view.body.find("\"shown\""), std::string::npos) << view.body;
	for (const auto &c : credentials) {
		EXPECT_EQ(view.body.find(c.value), std::string::npos) << c.name << ": " << view.body;
		EXPECT_NE(view.body.find(c.name), std::string::npos) << "the header's name stays readable: " << view.body;
	}
	EXPECT_NE(view.body.find("********"), std::string::npos) << view.body;
}

// Outside the headers too: the password of the URL (also one holding an
// "@"), a token in its query and credentials in the body, as text or JSON,
// are masked in what was asked and in what the request layer reports of it;
// what is not a secret stays readable.
TEST_F(HandlersWithRequests, QueriesViewMasksSecretsOfTheUrlAndTheBody)
{
	const struct {
		const char *method;
		const char *url;
		const char *data; // JSON
		const char *shown;
	} queries[] = {
		{"GET", "http://tech:sniff-me-1@127.0.0.1:1/a", nullptr, "tech"},
		{"GET", "http://tech:p@sniff-me-2@127.0.0.1:1/b", nullptr, "/b"},
		{"GET", "http://127.0.0.1:1/c?access_token=sniff-me-3&page=7", nullptr, "page=7"},
		{"POST", "http://127.0.0.1:1/d", "\"user=bo&password=sniff-me-4\"", "user=bo"},
		{"POST", "http://127.0.0.1:1/e", R"({"user": "al", "password": 4747, "login": {"secret": "sniff-me-5"}})",
		 "\"al\""},
	};
	for (const auto &q : queries) {
		json_ptr input = json_make_object();
		json_add_string(input.get(), "url", q.url);
		json_add_string(input.get(), "method", q.method);
		if (q.data != nullptr)
			json_object_object_add(input.get(), "data", json_parse_string(q.data).release());
		const http_reply sent =
			post("/cmd.json", "action=http_https_queries&request_json=" + url_encode(json_to_string(input.get())));
		ASSERT_EQ(sent.status, 200) << q.url << ": " << sent.body;
	}
	http_reply view;
	for (int i = 0; i < 200; ++i) {
		view = curl("/http_https_queries.json");
		if (view.body.find("/e\"") != std::string::npos)
			break;
	}
	for (const auto &q : queries)
		EXPECT_NE(view.body.find(q.shown), std::string::npos) << q.shown << " stays readable: " << view.body;
	EXPECT_EQ(view.body.find("sniff"), std::string::npos) << view.body;
	EXPECT_EQ(view.body.find("4747"), std::string::npos) << view.body;
}

TEST_F(Handlers, MetricsPassPromtool)
{
	const http_reply r = curl("/prometheus");
	ASSERT_EQ(r.status, 200);
	EXPECT_NE(r.headers.find("text/plain; version=0.0.4"), std::string::npos);
	const auto problems = promtool_problems(r.body);
	if (!problems)
		GTEST_SKIP() << "promtool is not installed";
	EXPECT_TRUE(problems->empty()) << problems->front();
}

TEST_F(Handlers, FailedTracksKeepTheLastFifty)
{
	for (int i = 0; i < 60; ++i)
		ASSERT_FALSE(app->fire_event({PLAYBACK_FAILED_TRACK, 0, QARN_FFL,
					      qarn_event_failed_track{"reason", "id" + std::to_string(i), "title", 0}}));
	drain();
	ASSERT_EQ(handlers->failed_tracks.size(), 50U);
	EXPECT_EQ(handlers->failed_tracks.front().find("id:id10 "), 12U);
	EXPECT_NE(handlers->failed_tracks.back().find("where:"), std::string::npos);
	EXPECT_NE(handlers->failed_tracks.back().find("handlers_test.cpp"), std::string::npos);
}

} // namespace
} // namespace qarn::test

namespace qarn::test {
namespace {

TEST_F(Handlers, EventStreamFiltersPongsAndClosesAtShutdown)
{
	const std::string script = std::string(VANTREL_TEST_SOURCE_DIR) + "/qarn/webserver_handlers/events_client.py";
	// Debian's own python, which has python3-websockets.
	const std::string base = "/usr/bin/python3 " + script + " 'ws://127.0.0.1:" + std::to_string(port) + "/events";
	auto filtered = std::async(std::launch::async, [&] { return command_output(base + "?include=TRACK_STARTED,FLAG_UPDATED' 2>&1"); });
	auto everything = std::async(std::launch::async, [&] { return command_output(base + "' 2>&1"); });
	qarn_event_clients &clients = server->get_event_clients();
	for (int i = 0; i < 2000 && clients.client_count() < 2; ++i)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	ASSERT_EQ(clients.client_count(), 2U);
	ASSERT_FALSE(app->fire_event_no_data(TRACK_STARTED, 0, QARN_FFL));
	ASSERT_FALSE(app->fire_event_no_data(PLAYBACK_QUEUE_CHANGE, 0, QARN_FFL));
	for (int i = 0; i < 100; ++i)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	quit_and_shut_down(*app);
	app.reset();
	const std::string seen_filtered = filtered.get();
	const std::string seen_all = everything.get();
	EXPECT_EQ(seen_filtered.rfind("PONG\nEVENT TRACK_STARTED\n", 0), 0U) << seen_filtered;
	EXPECT_EQ(seen_filtered.find("PLAYBACK_QUEUE_CHANGE"), std::string::npos) << seen_filtered;
	EXPECT_NE(seen_filtered.find("CLOSED"), std::string::npos) << seen_filtered;
	EXPECT_NE(seen_all.find("EVENT TRACK_STARTED\nEVENT PLAYBACK_QUEUE_CHANGE\n"), std::string::npos) << seen_all;
	EXPECT_NE(seen_all.find("CLOSED"), std::string::npos) << seen_all;
}

} // namespace
} // namespace qarn::test

namespace qarn::test {
namespace {

TEST_F(Handlers, CommandsPageEscapesHostileNames)
{
	const std::string hostile = "x'><script>alert(1)</script>\"&";
	app->find<qarn_cmd_interface>()->register_command(
		hostile, [](qarn_cmd_args, qarn_cmd_done done) { done({}); }, CMD_ON_APP_THREAD,
		qarn_cmd_arg{CMD_ARG_OPTIONAL_BOOL, "<b>flag</b>"});
	const http_reply page = curl("/cmd.html");
	ASSERT_EQ(page.status, 200);
	EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
	EXPECT_EQ(page.body.find("<b>flag"), std::string::npos);
	EXPECT_NE(page.body.find("&lt;b&gt;flag&lt;&#x2F;b&gt; (Optional)"), std::string::npos);
	// A right-to-left override stays inside its name: isolated in the text,
	// plain in the attributes.
	const std::string reversing = "\u202Eexe.gpj<'";
	const std::string escaped = "\u202Eexe.gpj&lt;&#x27;";
	app->find<qarn_cmd_interface>()->register_command(
		reversing, [](qarn_cmd_args, qarn_cmd_done done) { done({}); }, CMD_ON_APP_THREAD,
		qarn_cmd_arg{CMD_ARG_OPTIONAL_BOOL, reversing});
	const std::string reversed = curl("/cmd.html").body;
	EXPECT_NE(reversed.find("<form id='" + escaped + "'><div class='row group'><div class='small-2 columns'>"
				"<label class='middle'><bdi>" + escaped + "</bdi></label>"),
		  std::string::npos)
		<< reversed;
	EXPECT_NE(reversed.find("<label><input name='" + escaped + "' type='checkbox'><bdi>" + escaped +
				"</bdi> (Optional)</label>"),
		  std::string::npos)
		<< reversed;
	EXPECT_NE(page.body.find(server->get_request_token()), std::string::npos) << "the page carries the token";
	const std::string xmllint = find_program("xmllint");
	if (xmllint.empty())
		GTEST_SKIP() << "xmllint is not installed";
	const scratch_dir scratch;
	write_text(scratch.path() / "cmd.html", page.body);
	int status = 0;
	const std::string report = command_output(
		xmllint + " --html --xpath 'count(//script)' '" + (scratch.path() / "cmd.html").string() + "' 2>/dev/null", &status);
	EXPECT_EQ(report, "2\n") << "only the frame's own script elements, of the head and the tail";
}

} // namespace
} // namespace qarn::test

namespace qarn::test {
namespace {

TEST(CacheListing, FilesOnlyWithTheirPathsAndAnErrorForAMissingDirectory)
{
	const scratch_dir scratch;
	std::filesystem::create_directories(scratch.path() / "a" / "b");
	write_text(scratch.path() / "a" / "b" / "deep.pl", "x");
	write_text(scratch.path() / "top.sp", "y");
	json_ptr list = get_ls_json(scratch.path().string(), nullptr);
	ASSERT_EQ(json_object_array_length(list.get()), 2U);
	std::vector<std::string> paths;
	for (size_t i = 0; i < 2; ++i) {
		json_object *o = json_object_array_get_idx(list.get(), i);
		paths.push_back(json_get_string(o, "path"));
		EXPECT_EQ(json_get_object(o, "dname"), nullptr) << "neither is a cache resource name";
		EXPECT_NE(json_get_object(o, "mtime"), nullptr);
	}
	std::sort(paths.begin(), paths.end());
	EXPECT_EQ(paths, (std::vector<std::string>{(scratch.path() / "a/b/deep.pl").string(), (scratch.path() / "top.sp").string()}));
	json_ptr missing = get_ls_json((scratch.path() / "none").string(), nullptr);
	ASSERT_EQ(json_object_array_length(missing.get()), 1U);
	EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(missing.get(), 0)), "error");
}

} // namespace
} // namespace qarn::test

namespace qarn::test {
namespace {

TEST_F(Handlers, BuiltInStyleSheetsAndFontsAreServedWhole)
{
	const struct {
		const char *path;
		web_asset_id id;
		const char *content_type;
		std::string_view signature;
	} cases[] = {
		{"/css/foundation.css", web_asset_id::FOUNDATION_CSS, "text/css", "/*"},
		{"/css/foundation.css?v=6.2.0", web_asset_id::FOUNDATION_CSS, "text/css", "/*"},
		{"/css/foundation-icons.css", web_asset_id::FOUNDATION_ICONS_CSS, "text/css", "/*"},
		{"/css/foundation-icons.ttf", web_asset_id::FOUNDATION_ICONS_TTF, "application/font-sfnt",
		 std::string_view("\x00\x01\x00\x00", 4)},
		{"/css/foundation-icons.woff", web_asset_id::FOUNDATION_ICONS_WOFF, "application/font-woff", "wOFF"},
		{"/css/TesselmarkAeonik-Regular.woff2", web_asset_id::TEXT_WOFF2, "font/woff2", "wOF2OTTO"},
	};
	const scratch_dir scratch;
	for (const auto &c : cases) {
		const std::string bytes(web_asset_bytes(c.id));
		ASSERT_GT(bytes.size(), 1000U) << c.path;
		EXPECT_EQ(bytes.rfind(c.signature, 0), 0U) << c.path;
		if (c.signature == "/*") {
			EXPECT_NE(bytes.back(), '\0') << c.path << ": a style sheet goes without its terminating zero";
		}
		const std::filesystem::path body = scratch.path() / "body";
		const std::string out = run_with_loop("curl -s -m 10 -o '" + body.string() + "' -w '%{http_code} %{content_type}' 'http://127.0.0.1:" +
						      std::to_string(port) + c.path + "'");
		EXPECT_EQ(out, std::string("200 ") + c.content_type + "; charset=utf8") << c.path;
		EXPECT_EQ(read_text(body), bytes) << c.path << ": every byte, nothing more";
	}
	const std::string_view icons = web_asset_bytes(web_asset_id::FOUNDATION_ICONS_CSS);
	for (const char *file : {"foundation-icons.eot", "foundation-icons.woff", "foundation-icons.ttf", "foundation-icons.svg"})
		EXPECT_NE(icons.find(file), std::string_view::npos) << file;
	EXPECT_EQ(curl("/css/foundation-icons.svg").status, 404) << "named by the style sheet, served by no route";
}

} // namespace
} // namespace qarn::test
