#include "qarn/config.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/event.h"
#include "qarn/interfaces/trouble_interface.h"
#include "qarn/log/log_entry.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/log/log_tags.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/webserver_handlers/handlers.h"
#include "qarn/webserver_pages/page_html.h"
#include "tests/qarn/webserver/web_fixture.h"
#include "tests/qarn/webserver_pages/page_checks.h"
#include "tests/support/command_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qarn::test {
namespace {

class Pages : public web_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = web_fixture::module_table();
		qarn_register(table, log_module_descriptor);
		qarn_register(table, timezone_module_descriptor);
		qarn_register(table, diskcache_module_descriptor);
		qarn_register(table, timeline_module_descriptor);
		qarn_register(table, webserver_handlers_module_descriptor);
		return table;
	}
	void SetUp() override
	{
		web_fixture::SetUp();
		handlers = app->find<qarn_webserver_handlers>();
		timeline = app->find<qarn_timeline_interface>();
	}

	void add_entries(const std::vector<std::string> &track_ids)
	{
		qarn_timeline_entries &entries = timeline->get_entries();
		timeline_lock_scope lock = entries.get_lock_scope(QARN_FFL);
		for (const std::string &id : track_ids) {
			qarn_timeline_entry entry;
			entry.track_id = qarn_track_id(id);
			entry.duration = 0;
			entry.origin = origin_playlist{id};
			ASSERT_FALSE(entries.append_entry(entry));
		}
	}

	qarn_webserver_handlers *handlers = nullptr;
	qarn_timeline_interface *timeline = nullptr;
};

TEST(PageEscaping, EachPlaceHasItsEscaping)
{
	EXPECT_EQ(html_text("<a href='x'>&\"</a>"), "&lt;a href=&#x27;x&#x27;&gt;&amp;&quot;&lt;&#x2F;a&gt;");
	EXPECT_EQ(url_part("a b/c?d&e"), "a%20b%2Fc%3Fd%26e");
	// The script sees \u0027, the attribute holds no quote.
	EXPECT_EQ(js_in_attr("x');"), "x\\u0027);");
}

TEST_F(Pages, EveryPageParsesAndShowsHostileTextsEscaped)
{
	zone->soundzone_name = std::string(HOSTILE[0]) + HOSTILE[1];
	zone->soundzone_id = HOSTILE[2];
	zone->account_id = HOSTILE[3];
	for (const char *text : HOSTILE)
		ASSERT_FALSE(app->fire_event({PLAYBACK_FAILED_TRACK, 0, QARN_FFL, qarn_event_failed_track{text, text, text, 0}}));
	drain();
	add_entries({HOSTILE[0], HOSTILE[1], HOSTILE[2], HOSTILE[3], ""});
	handlers->timeline_info_visible = true;
	handlers->detailed_timeline = true;
	handlers->violations_visible = true;
	handlers->recent_entries_count = -1;
	for (const char *path : {"/", "/timeline.html", "/ui.html", "/cmd.html", "/log.html", "/diskcache.html", "/config.html",
				 "/tasks.html", "/events.html", "/logfilter.html", "/log_files.html"}) {
		const http_reply r = curl(path);
		ASSERT_EQ(r.status, 200) << path;
		EXPECT_NE(r.headers.find("text/html"), std::string::npos) << path;
		EXPECT_EQ(html_errors(r.body), "") << path;
		for (const char *text : HOSTILE)
			EXPECT_EQ(r.body.find(text), std::string::npos) << path << " writes " << text << " unescaped";
		EXPECT_EQ(r.body.find("<script>alert"), std::string::npos) << path;
		EXPECT_NE(r.body.find("</footer>"), std::string::npos) << path;
	}
	const http_reply timeline_page = curl("/timeline.html");
	EXPECT_NE(timeline_page.body.find(html_text(HOSTILE[1])), std::string::npos);
	EXPECT_NE(timeline_page.body.find("<td class='table__indicator-cell'>  <div class='table__indicator invalid'>"),
		  std::string::npos)
		<< "the entry without a track id";
}

TEST_F(Pages, IndexListsEveryRouteAsALink)
{
	const http_reply r = curl("/");
	ASSERT_EQ(r.status, 200);
	const auto link = [](const std::string &text) {
		return "<a href=\"" + html_text(text) + "\">" + html_text(text) + "</a><br>";
	};
	EXPECT_NE(r.body.find(link("/")), std::string::npos);
	EXPECT_NE(r.body.find(link("/timeline.html")), std::string::npos);
	EXPECT_NE(r.body.find(link("/diskcache/track/(.*).json")), std::string::npos);
	// The menu marks the page it is on, and "/" only for itself.
	EXPECT_NE(r.body.find("<li class='active'><a href='/'>Corvo</a>"), std::string::npos);
	ASSERT_NE(app->find<qarn_trouble_interface>(), nullptr);
	const http_reply trouble = curl("/trouble.html");
	EXPECT_EQ(trouble.status, 200) << "the troubles module's page is served";
	EXPECT_NE(r.body.find(link("/trouble.html")), std::string::npos);
	const http_reply t = curl("/ui.html");
	EXPECT_EQ(t.body.find("class='active'"), std::string::npos);
	EXPECT_NE(curl("/timeline.html").body.find("<li class='active'><a href='/timeline.html'>Timeline</a>"),
		  std::string::npos);
}

TEST_F(Pages, PlayerBarSendsCommandsByPostWithTheToken)
{
	const std::string body = curl("/").body;
	EXPECT_NE(body.find("var qarnToken = \"" + server->get_request_token() + "\""), std::string::npos);
	EXPECT_NE(body.find("r.open('POST', path, true);"), std::string::npos);
	EXPECT_NE(body.find("action=vol_up"), std::string::npos);
	EXPECT_NE(body.find("<span class='fi-prohibited'></span></button><br />"), std::string::npos);
}

TEST_F(Pages, TimelineRowsOfZeroDurationAndTheHeaderFacts)
{
	add_entries({"t1", "t2", "t3"});
	handlers->timeline_info_visible = true;
	app->get_config().set_int(config_level::RUNTIME, 5400, "shuffle", "track", "max", nullptr);
	app->get_config().set_bool(config_level::RUNTIME, true, "crossfade", nullptr);
	app->get_config().set_int(config_level::RUNTIME, 0, "crossfade_length", nullptr);
	const std::string body = curl("/timeline.html").body;
	EXPECT_NE(body.find("<td>1.5h</td>"), std::string::npos);
	EXPECT_NE(body.find("<dt>Crossfade</dt>\n<dd>Disabled</dd>"), std::string::npos);
	EXPECT_NE(body.find("Timeline <small>3 entries</small>"), std::string::npos);
	// A zero duration gives an empty bar, not a division by zero.
	EXPECT_NE(body.find("style='width:0%;'"), std::string::npos);
	EXPECT_EQ(html_errors(body), "");
}

TEST_F(Pages, LogPagesEscapeRecordsNamesAndFileTexts)
{
	auto record = std::make_unique<log_entry>();
	record->tags = LOG_CORVO;
	record->severity = log_severity::WARN;
	record->ffl = QARN_FFL;
	record->time = 1000 * NS_PER_SEC;
	record->thread = HOSTILE[0];
	record->append(std::string("record ") + HOSTILE[1]);
	auto *log_module = app->find<qarn_log_module_interface>();
	ASSERT_NE(log_module, nullptr);
	ASSERT_TRUE(log_module->get_log_buffer().push(record));
	const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / ("logs_" + std::to_string(::getpid()));
	std::filesystem::create_directories(dir);
	std::ofstream(dir / "corvo.log") << "line <one>\nline 'two'\n";
	std::ofstream(dir / ".log.gz") << "";
	std::ofstream(dir / "x<y>.log") << "";
	app->get_config().set_string(config_level::RUNTIME, dir.string(), "log_dir", nullptr);

	const http_reply log = curl("/log.html");
	ASSERT_EQ(log.status, 200);
	EXPECT_EQ(html_errors(log.body), "");
	EXPECT_EQ(log.body.find(HOSTILE[1]), std::string::npos);
	EXPECT_NE(log.body.find(html_text(HOSTILE[1])), std::string::npos) << "the record is shown, escaped";
	EXPECT_NE(log.body.find("<tr class='warning'>"), std::string::npos);
	EXPECT_NE(log.body.find("<td>WARN</td><td>corvo</td>"), std::string::npos) << log.body.substr(log.body.find("<tbody>"), 600);
	EXPECT_NE(log.body.find("<td>pages_test.cpp:"), std::string::npos);
	EXPECT_NE(log.body.find("<p>File logging to directory '" + html_text(dir.string()) + "'</p>"), std::string::npos);

	const http_reply files = curl("/log_files.html");
	EXPECT_EQ(html_errors(files.body), "");
	EXPECT_NE(files.body.find("<li><a href='/log_get/.log.gz'>.log.gz</a></li>"), std::string::npos) << files.body;
	EXPECT_NE(files.body.find("<li><a href='/log_show/corvo.log.html'>corvo.log</a></li>"), std::string::npos);
	EXPECT_NE(files.body.find("<a href='/log_show/x%3Cy%3E.log.html'>x&lt;y&gt;.log</a>"), std::string::npos);

	const http_reply shown = curl("/log_show/corvo.log.html");
	EXPECT_NE(shown.body.find("line &lt;one&gt;<br/>\nline &#x27;two&#x27;"), std::string::npos) << shown.body;
	for (const char *outside : {"/log_show/..%2Flogs%2Fcorvo.log.html", "/log_show/...html"}) {
		const http_reply r = curl(outside);
		EXPECT_NE(r.status, 200) << outside << " is outside the directory";
		EXPECT_EQ(r.body.find("line &lt;one&gt;"), std::string::npos) << outside;
	}
	EXPECT_NE(curl("/log_show/missing.html").body.find("<b>Failed to logcat</b>"), std::string::npos);

	for (const char *path : {"/logfilter.html", "/logcat.html"}) {
		const http_reply r = curl(path);
		EXPECT_EQ(r.status, 200) << path;
		EXPECT_EQ(html_errors(r.body), "") << path;
	}
	EXPECT_NE(curl("/logfilter.html").body.find("AJAXPostCMD"), std::string::npos);
	app->get_config().set_string(config_level::RUNTIME, "", "log_dir", nullptr);
	EXPECT_NE(curl("/log_files.html").body.find("<p>File logging is disabled</p>"), std::string::npos);
	std::filesystem::remove_all(dir);
}

TEST_F(Pages, DiskcachePageListsForeignFilesWithoutLinks)
{
	auto *cache = app->find<qarn_diskcache_interface>();
	ASSERT_NE(cache, nullptr);
	const std::filesystem::path dir = cache->get_diskcache_dir();
	std::filesystem::create_directories(dir);
	std::ofstream(dir / "x'<b>.state") << "12345";
	app->get_config().set_int(config_level::RUNTIME, 10, "diskcache_delete_log_size", nullptr);
	cache->record_deletion({"gone<i>.sp", "", "reason <script>", 0});
	cache->record_deletion({"gone2.sp", HOSTILE[2], "old", 0});
	const http_reply r = curl("/diskcache.html");
	ASSERT_EQ(r.status, 200);
	EXPECT_EQ(html_errors(r.body), "");
	for (const char *text : HOSTILE)
		EXPECT_EQ(r.body.find(text), std::string::npos) << text;
	EXPECT_EQ(r.body.find("<i>"), std::string::npos);
	EXPECT_NE(r.body.find("<td>" + html_text("/x'<b>.state") + "</td><td>5B</td><td>N/A</td>"), std::string::npos)
		<< "the path below the cache directory, the size by stat, no record";
	EXPECT_EQ(r.body.find("Delete file"), std::string::npos) << "no delete button without a known track";
	EXPECT_NE(r.body.find("<td>gone&lt;i&gt;.sp</td><td></td>"), std::string::npos) << "no track, an empty cell";
	EXPECT_NE(r.body.find("Clean log <small>2 entries"), std::string::npos);
}

TEST_F(Pages, ConfigurationPageHasFormsPerSettingMaskedAndEscaped)
{
	qarn_config &config = app->get_config();
	config.set_string(config_level::RUNTIME, HOSTILE[2], "page_test", "inner", nullptr);
	config.set_string(config_level::RUNTIME, "very-secret", "vendor_secret", nullptr);
	config.set_int(config_level::RUNTIME, 1, "logfilter_page_test", nullptr);
	const http_reply r = curl("/config.html");
	ASSERT_EQ(r.status, 200);
	EXPECT_EQ(html_errors(r.body), "");
	for (const char *text : HOSTILE)
		EXPECT_EQ(r.body.find(text), std::string::npos) << text;
	EXPECT_EQ(r.body.find("very-secret"), std::string::npos) << "a credential is never shown";
	EXPECT_EQ(r.body.find("logfilter_page_test"), std::string::npos) << "the log filters have their own page";
	EXPECT_NE(r.body.find("<form id='page_test.inner_set'>"), std::string::npos);
	EXPECT_NE(r.body.find("<form id='page_test.inner_clear'>"), std::string::npos);
	EXPECT_NE(r.body.find("value=\"" + html_text(HOSTILE[2]) + "\""), std::string::npos);
	// A setting without a Runtime value has no Clear form.
	EXPECT_NE(r.body.find("<form id='webserver_port_set'>"), std::string::npos);
	EXPECT_EQ(r.body.find("<form id='webserver_port_clear'>"), std::string::npos);

	// What the Save button of a form sends changes the Runtime value.
	EXPECT_NE(r.body.find("<form id='crossfade_length_set'>"), std::string::npos);
	ASSERT_EQ(post("/cmd.json", "action=set_runtime&setting=crossfade_length&value=7&").status, 200);
	EXPECT_EQ(config.get_int("crossfade_length", nullptr), 7);
	EXPECT_NE(curl("/config.html").body.find("<form id='crossfade_length_clear'>"), std::string::npos);
}

TEST_F(Pages, DiskcacheTrackPageSaysWhenItKnowsNothing)
{
	const struct {
		const char *path;
		std::string sentence;
	} cases[] = {
		{"/diskcache/track/.html", "<p>No information available about ''</p>"},
		{"/diskcache/track/unknown.html", "<p>No information available about 'unknown'</p>"},
		{"/diskcache/track/%3Cscript%3Ex%27.html", "<p>No information available about '" + html_text("<script>x'") + "'</p>"},
	};
	for (const auto &c : cases) {
		const http_reply r = curl(c.path);
		ASSERT_EQ(r.status, 200) << c.path;
		EXPECT_NE(r.body.find(c.sentence), std::string::npos) << c.path;
		EXPECT_EQ(r.body.find("<script>x"), std::string::npos) << c.path;
		EXPECT_EQ(html_errors(r.body), "") << c.path;
	}
}

TEST_F(Pages, EventsPageOffersEveryNamedEventType)
{
	const http_reply r = curl("/events.html");
	ASSERT_EQ(r.status, 200);
	EXPECT_EQ(html_errors(r.body), "");
	const std::string box = "<input type='checkbox' class='evt_cb' value='";
	EXPECT_NE(r.body.find(box + "TRACK_STARTED' checked onchange='onFilterChange()'> TRACK_STARTED</label>"),
		  std::string::npos);
	EXPECT_EQ(r.body.find(box + "NONE'"), std::string::npos);
	EXPECT_EQ(r.body.find(box + "unknown'"), std::string::npos);
	EXPECT_LT(r.body.find(box + "FLAG_UPDATED'"), r.body.find(box + "TRACK_STARTED'")) << "sorted by name";
	EXPECT_NE(curl("/tasks.html").body.find("<h2>Tasks</h2>\n<hr/>\n<table class='table task_table'>"),
		  std::string::npos);
}

// The pages run their scripts in a real browser without an error; the
// screenshots stay beside the test program.
TEST_F(Pages, PagesLoadInChromiumWithoutScriptErrors)
{
	if (find_program("chromium").empty())
		GTEST_SKIP() << "chromium is not installed";
	add_entries({"t1", HOSTILE[1]});
	const std::string script = std::string(VANTREL_TEST_SOURCE_DIR) + "/qarn/webserver_pages/browser_check.py";
	for (const std::string page : {"index", "timeline", "log", "diskcache", "config", "tasks", "events"}) {
		const std::string path = page == "index" ? "/" : "/" + page + ".html";
		const std::string shot = (std::filesystem::current_path() / ("pages_" + page + ".png")).string();
		const std::string out = run_with_loop("/usr/bin/python3 " + script + " 'http://127.0.0.1:" +
						      std::to_string(port) + path + "' '" + shot + "' 3 2>&1");
		EXPECT_NE(out.find("errors: 0\n"), std::string::npos) << path << ":\n" << out;
		EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
	}
}

} // namespace
} // namespace qarn::test
