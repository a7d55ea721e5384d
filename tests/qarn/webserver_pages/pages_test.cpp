#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/event.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/trouble_interface.h"
#include "qarn/log/log_entry.h"
#include "qarn/log/log_tags.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/playback_event/playback_event.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track_db_module/track_db.h"
#include "qarn/util/base64.h"
#include "qarn/webserver/answer_limiter.h"
#include "qarn/webserver_handlers/handlers.h"
#include "qarn/webserver_handlers/web_assets.h"
#include "qarn/webserver_pages/page_frame.h"
#include "qarn/webserver_pages/page_html.h"
#include "qarn/webserver_pages/remote_channel_list.h"
#include "tests/qarn/webserver/web_fixture.h"
#include "tests/qarn/webserver_pages/page_checks.h"
#include "tests/support/command_output.h"
#include "util/string.h"
#include "util/time.h"

#include <fmt/printf.h>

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
		qarn_register(table, track_db_module_descriptor);
		qarn_register(table, collection_db_module_descriptor);
		qarn_register(table, channel_db_module_descriptor);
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

	// A track with a full record titled and by an artist as given.
	void add_track(const std::string &id, const std::string &title, const std::string &artist, uint64_t flags = 0,
		       int32_t duration_ms = 1000)
	{
		auto *db = app->find<qarn_track_db>();
		ASSERT_NE(db, nullptr);
		qarn_track *track = nullptr;
		ASSERT_FALSE(db->get_or_add(qarn_track_id(id), &track));
		track->flags = flags;
		track->duration_ms = duration_ms;
		qarn_track_full full;
		std::snprintf(full.title, sizeof full.title, "%s", title.c_str());
		std::snprintf(full.artists[0], sizeof full.artists[0], "%s", artist.c_str());
		track->num_artists = 1;
		full.index_record = track;
		ASSERT_FALSE(db->save_track_full(full));
		db->sort_index();
	}

	// The record as the last of the account's library pages brought it.
	void add_remote_channel(const remote_channel &record)
	{
		qarn_music_library page;
		if (record.type == "schedule")
			page.schedules = qarn_schedule_connection{{}, {{qarn_library_schedule{record.id, record.name, {}}}}};
		else
			page.playlists = qarn_playlist_connection{
				{}, {{qarn_library_playlist{record.id, record.name, record.presentation, "", {}, {}, {}}}}};
		handlers->remote_channels().take_page(page);
	}

	// Hostile ids and texts in the library pages' data: remote channels,
	// collections, tracks and playback events.
	void add_hostile_library()
	{
		for (const char *text : HOSTILE) {
			add_remote_channel({text, text, "collection", text});
			add_remote_channel({text, text, "schedule", ""});
			ASSERT_TRUE(app->find<qarn_collection_db_interface>()->get_or_create(text));
			add_track(text, text, text);
		}
		qarn_timeline_entries &entries = timeline->get_entries();
		timeline_lock_scope lock = entries.get_lock_scope(QARN_FFL);
		for (qarn_timeline_entry &entry : entries) {
			entry.playback_events.add(std::make_unique<qarn_playback_event_start>(qarn_now(), 0, HOSTILE[1]));
			entry.playback_events.add(std::make_unique<qarn_playback_event_stop>(qarn_now(), NS_PER_SEC, 3, HOSTILE[2]));
		}
		ASSERT_FALSE(timeline->add_orphan_playback_event(
			std::make_unique<qarn_playback_event_volume>(50, qarn_now(), std::string(HOSTILE[3]))));
	}

	// browser_check.py's output for the page at path after the steps (each
	// written between double quotes); the screenshot stays beside the test.
	std::string browse(const std::string &path, const std::string &shot, const std::vector<std::string> &steps)
	{
		std::string command = "/usr/bin/python3 " + std::string(VANTREL_TEST_SOURCE_DIR) +
				      "/qarn/webserver_pages/browser_check.py 'http://127.0.0.1:" + std::to_string(port) +
				      path + "' '" + (std::filesystem::current_path() / shot).string() + "' 2";
		for (const std::string &step : steps)
			command += " \"" + step + "\"";
		return run_with_loop(command + " 2>&1");
	}

	qarn_webserver_handlers *handlers = nullptr;
	qarn_timeline_interface *timeline = nullptr;
};

TEST(PageEscaping, EachPlaceHasItsEscaping)
{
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
	add_hostile_library();
	for (const char *path : {"/", "/timeline.html", "/ui.html", "/cmd.html", "/log.html", "/diskcache.html", "/config.html",
				 "/tasks.html", "/events.html", "/logfilter.html", "/log_files.html", "/playback_events.html",
				 "/my_music.html", "/collection_db.html", "/track_db.html"}) {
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

TEST_F(Pages, APlayedTimeBelowZeroDrawsAnEmptyBar)
{
	{
		qarn_timeline_entries &entries = timeline->get_entries();
		timeline_lock_scope lock = entries.get_lock_scope(QARN_FFL);
		qarn_timeline_entry entry;
		entry.track_id = qarn_track_id("fifteen-seconds");
		entry.duration = 15 * NS_PER_SEC;
		entry.played_time = -4300 * NS_PER_MS;
		ASSERT_FALSE(entries.append_entry(entry));
	}
	const std::string body = curl("/timeline.html").body;
	EXPECT_EQ(body.find("width:-"), std::string::npos);
	EXPECT_NE(body.find("style='width:0%;'"), std::string::npos);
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
	EXPECT_NE(curl("/log_show/missing.html").body.find("no such log file"), std::string::npos);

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
	EXPECT_EQ(r.body.find("<form id='vendor_secret_set'>"), std::string::npos) << "nor offered to be saved masked";
	EXPECT_NE(r.body.find("<span class='input-group-field'>********</span>"), std::string::npos);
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

// The pages run their scripts in a real browser without an error or a
// dialog, every button clicked, over hostile texts; the screenshots stay
// beside the test program.
TEST_F(Pages, PagesLoadInChromiumWithoutScriptErrors)
{
	if (find_program("chromium").empty())
		GTEST_SKIP() << "chromium is not installed";
	add_entries({"t1", HOSTILE[1]});
	add_hostile_library();
	const std::string script = std::string(VANTREL_TEST_SOURCE_DIR) + "/qarn/webserver_pages/browser_check.py";
	for (const std::string page : {"index", "timeline", "log", "diskcache", "config", "tasks", "events",
				       "playback_events", "my_music", "collection_db", "track_db"}) {
		const std::string path = page == "index" ? "/" : "/" + page + ".html";
		const std::string shot = (std::filesystem::current_path() / ("pages_" + page + ".png")).string();
		const std::string out = run_with_loop("/usr/bin/python3 " + script + " 'http://127.0.0.1:" +
						      std::to_string(port) + path + "' '" + shot + "' 3 ALL_BUTTONS 2>&1");
		EXPECT_NE(out.find("errors: 0\n"), std::string::npos) << path << ":\n" << out;
		EXPECT_NE(out.find("clicked buttons: "), std::string::npos) << path << ":\n" << out;
		EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
	}
}

// The events page in a real browser opens the stream and draws what comes over it.
TEST_F(Pages, EventsPageDrawsTheEventsOfItsStream)
{
	if (find_program("chromium").empty())
		GTEST_SKIP() << "chromium is not installed";
	const std::string script = std::string(VANTREL_TEST_SOURCE_DIR) + "/qarn/webserver_pages/browser_check.py";
	const std::string shot = (std::filesystem::current_path() / "pages_events_stream.png").string();
	auto done = std::async(std::launch::async, [&] {
		return command_output("/usr/bin/python3 " + script + " 'http://127.0.0.1:" + std::to_string(port) +
				      "/events.html' '" + shot + "' 1 'WAIT=#events b' 2>&1");
	});
	qarn_event_clients &clients = server->get_event_clients();
	// Once the page holds its stream, an event each 50 ms until the browser is done.
	for (int i = 0; i < 120000 && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
		(void)app->get_loop().run_for(5 * NS_PER_MS);
		if (i % 10 == 0 && clients.has_clients()) {
			EXPECT_FALSE(app->fire_event_no_data(TRACK_STARTED, 0, QARN_FFL));
		}
	}
	const std::string out = done.get();
	EXPECT_NE(out.find("waited: #events b found\n"), std::string::npos) << out;
	EXPECT_NE(out.find("errors: 0\n"), std::string::npos) << out;
}

// With every place of the event stream taken by other pages, the events page
// in a real browser says why it has no live events and when it tries again,
// rather than an error.
TEST_F(Pages, AnEventsPageBeyondTheCapSaysWhyItHasNoLiveEvents)
{
	if (find_program("chromium").empty())
		GTEST_SKIP() << "chromium is not installed";
	const http_reply page = curl("/events.html");
	EXPECT_NE(page.body.find("var EVT_MAX_PAGES = " + std::to_string(qarn_event_clients::MAX_CLIENTS) + ";"),
		  std::string::npos);
	// The other pages' streams.
	std::vector<unique_fd> streams;
	for (size_t i = 0; i < qarn_event_clients::MAX_CLIENTS; ++i) {
		streams.push_back(connect_to_server());
		const std::string upgrade = "GET /events HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
					    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
		ASSERT_EQ(::send(streams.back().get(), upgrade.data(), upgrade.size(), MSG_NOSIGNAL),
			  static_cast<ssize_t>(upgrade.size()));
		std::string reply;
		char byte = 0;
		while (reply.find("\r\n\r\n") == std::string::npos && ::recv(streams.back().get(), &byte, 1, 0) == 1)
			reply += byte;
		ASSERT_EQ(reply.rfind("HTTP/1.1 101 ", 0), 0U) << reply;
	}
	qarn_event_clients &clients = server->get_event_clients();
	for (int i = 0; i < 2000 && clients.client_count() < qarn_event_clients::MAX_CLIENTS; ++i)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	ASSERT_EQ(clients.client_count(), qarn_event_clients::MAX_CLIENTS);
	const std::string out = browse("/events.html", "pages_events_refused.png", {"WAIT=#status.evt_refused"});
	EXPECT_NE(out.find("waited: #status.evt_refused found\n"), std::string::npos) << out;
	EXPECT_NE(out.find("errors: 0\n"), std::string::npos) << out;
}

// Each severity's rows, as Chromium draws them with the pages' style sheets,
// stand on their severity's colour, the even rows too, and keep their text
// readable (WCAG AA: 4.5:1).
TEST_F(Pages, LogRowsOfEverySeverityAreReadable)
{
	if (find_program("chromium").empty())
		GTEST_SKIP() << "chromium is not installed";
	auto *log_module = app->find<qarn_log_module_interface>();
	ASSERT_NE(log_module, nullptr);
	for (const log_severity severity : {log_severity::DEBUG, log_severity::INFO, log_severity::NOTICE,
					    log_severity::WARN, log_severity::ERROR}) {
		auto record = std::make_unique<log_entry>();
		record->tags = LOG_CORVO;
		record->severity = severity;
		record->ffl = QARN_FFL;
		record->time = qarn_now();
		record->thread = "main";
		record->append(std::string("a record of its severity"));
		ASSERT_TRUE(log_module->get_log_buffer().push(record));
	}
	const struct {
		const char *css;
		const char *backgrounds;
	} rows[] = {
		{"tr.error", "#fce6e2"},
		{"tr.warning", "#ffa500"},
		// The others alternate between the table's two greys.
		{"tbody tr:not(.error):not(.warning)", "#f1f1f1,#fefefe"},
	};
	std::vector<std::string> steps;
	for (const auto &row : rows)
		steps.push_back(std::string("CONTRAST=") + row.css);
	const std::string out = browse("/log.html", "pages_log_contrast.png", steps);
	EXPECT_NE(out.find("errors: 0\n"), std::string::npos) << out;
	for (const auto &row : rows) {
		const std::optional<contrast_figures> c = contrast_of(out, row.css);
		ASSERT_TRUE(c) << row.css << ":\n" << out;
		EXPECT_GT(c->texts, 0) << row.css;
		EXPECT_GE(c->least, 4.5) << row.css << ":\n" << out;
		EXPECT_EQ(c->backgrounds, row.backgrounds) << row.css;
	}
}

// The view masks the password inside the proxy URL: the page offers no Save
// over it, and the command refuses a value that still holds a mask where
// the view puts one; the secret stays as it was.
TEST_F(Pages, AMaskedValueIsNeverSavedOverItsSecret)
{
	qarn_config &config = app->get_config();
	const std::string proxy = "http://proxyuser:s3cret@127.0.0.1:9/";
	config.set_string(config_level::ARGUMENT, proxy, "proxy_server", nullptr);
	config.set_string(config_level::ARGUMENT, "very-secret", "qarn_password", nullptr);
	config.set_string(config_level::ARGUMENT, "https://key@sentry.invalid/1", "exception_handler", "sentry_dsn",
			  nullptr);
	ASSERT_FALSE(config.update_merged(false));
	const std::string page = curl("/config.html").body;
	EXPECT_EQ(page.find("s3cret"), std::string::npos);
	EXPECT_NE(page.find(html_text("http://proxyuser:********@127.0.0.1:9/")), std::string::npos) << "shown, masked";
	EXPECT_EQ(page.find("<form id='proxy_server_set'>"), std::string::npos);
	EXPECT_EQ(page.find("AJAXPostCMD(\"proxy_server_set\")"), std::string::npos);

	const struct {
		const char *setting;
		const char *value;
		int status;
	} cases[] = {
		{"proxy_server", "http://proxyuser:********@127.0.0.1:9/", 500},
		{"proxy_server", "http://proxyuser:********@10.0.0.1:3128/", 500},
		{"qarn_password", "********", 500},
		{"soft_pair_key", "x********", 500},
		{"exception_handler.sentry_dsn", "https://********@sentry.invalid/1", 500},
		// Where the views show no mask, the text is the setting's own.
		{"os_name", "Player ********", 200},
	};
	for (const auto &c : cases) {
		const http_reply r = post("/cmd.json", std::string("action=set_runtime&setting=") + c.setting +
								 "&value=" + url_part(c.value));
		EXPECT_EQ(r.status, c.status) << c.setting << " " << c.value << " " << r.body;
		if (c.status != 200) {
			EXPECT_NE(r.body.find("holds the mask that views show for a secret"), std::string::npos) << r.body;
		}
	}
	EXPECT_EQ(config.get_string("proxy_server", nullptr), proxy);
	EXPECT_EQ(config.get_string("qarn_password", nullptr), "very-secret");
	EXPECT_EQ(config.get_string("soft_pair_key", nullptr), "");
	EXPECT_EQ(config.get_string("exception_handler", "sentry_dsn", nullptr), "https://key@sentry.invalid/1");
	EXPECT_EQ(config.get_string("os_name", nullptr), "Player ********");
	// A whole new value is taken.
	ASSERT_EQ(post("/cmd.json", "action=set_runtime&setting=proxy_server&value=" +
					    url_part("http://other:new@127.0.0.1:9/")).status,
		  200);
	EXPECT_EQ(config.get_string("proxy_server", nullptr), "http://other:new@127.0.0.1:9/");
	ASSERT_FALSE(config.del(config_level::RUNTIME, "proxy_server", nullptr));

	if (find_program("chromium").empty())
		GTEST_SKIP() << "chromium is not installed";
	const std::string out = browse("/config.html", "pages_config_masked.png",
				       {"COUNT=[onclick*=proxy_server_set]", "COUNT=[onclick*=crossfade_length_set]",
					"[onclick*=proxy_server_set]"});
	EXPECT_NE(out.find("errors: 0\n"), std::string::npos) << out;
	EXPECT_EQ(figure_after(out, "count: [onclick*=proxy_server_set] "), 0) << out;
	EXPECT_EQ(figure_after(out, "count: [onclick*=crossfade_length_set] "), 1) << "the other rows keep theirs:\n"
										      << out;
	EXPECT_EQ(config.get_string("proxy_server", nullptr), proxy) << out;
}

// A check's result and the device's label come from outside; however long,
// and without a blank to break at, they wrap inside a normal window.
TEST_F(Pages, TroublePageWrapsLongOutsideTexts)
{
	if (find_program("chromium").empty())
		GTEST_SKIP() << "chromium is not installed";
	auto *errors = app->find<qarn_error_set_interface>();
	ASSERT_NE(errors, nullptr);
	ASSERT_FALSE(errors->set_error(DEVICE_ERROR_PING_CDN, std::string(900, 'R')));
	ASSERT_FALSE(errors->set_error(DEVICE_ERROR_PING_DNS, "a result of many words " + std::string(900, 'w')));
	zone->device_label = std::string(900, 'L');
	drain();
	const http_reply page = curl("/trouble.html");
	ASSERT_NE(page.body.find(std::string(900, 'R')), std::string::npos) << "the result is on the page";
	const std::string out = browse("/trouble.html", "pages_trouble_wide.png", {"WIDTH"});
	EXPECT_NE(out.find("errors: 0\n"), std::string::npos) << out;
	const std::optional<long> scroll = figure_after(out, "width: scroll=");
	const std::optional<long> viewport = figure_after(out, " viewport=");
	ASSERT_TRUE(scroll && viewport) << out;
	EXPECT_GT(*viewport, 0);
	EXPECT_LE(*scroll, *viewport) << out;
}

// Wrong answers to the access code past a technician's slips: the
// troubleshooting page says the code is being guessed, and Chromium shows
// it without a complaint.
TEST_F(Pages, TroublePageSaysTheAccessCodeIsBeingGuessed)
{
	{
		const std::lock_guard lock(zone->mutex);
		zone->remote_access_code = "4711";
	}
	const std::string wrong = "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Digest username=\"technician\", "
				  "realm=\"vantrel\", nonce=\"n\", uri=\"/\", algorithm=MD5, response=\"" +
				  std::string(32, '0') + "\", qop=auth, nc=00000001, cnonce=\"c\"\r\n\r\n";
	for (uint32_t i = 0; i <= qarn_answer_limiter::FREE_PER_ADDRESS; ++i)
		ASSERT_EQ(raw_exchange(wrong).rfind("HTTP/1.1 401", 0), 0u) << i;
	{
		const std::lock_guard lock(zone->mutex);
		zone->remote_access_code.clear();
	}
	const http_reply page = curl("/trouble.html");
	EXPECT_NE(page.body.find("is being guessed: 6 wrong answers"), std::string::npos) << page.body;
	EXPECT_NE(page.body.find("the last from 127.0.0.1"), std::string::npos) << page.body;
	EXPECT_EQ(html_errors(page.body), "");
	if (find_program("chromium").empty())
		GTEST_SKIP() << "chromium is not installed";
	const std::string out = browse("/trouble.html", "pages_trouble_guessed.png", {"COUNT=p.warning"});
	EXPECT_NE(out.find("errors: 0\n"), std::string::npos) << out;
	EXPECT_EQ(figure_after(out, "count: p.warning "), 1) << out;
}

// A command that finishes later is answered 202, queued: the page takes it
// as done and reloads, with no dialog.
TEST_F(Pages, AQueuedCommandReloadsThePageWithoutADialog)
{
	if (find_program("chromium").empty())
		GTEST_SKIP() << "chromium is not installed";
	qarn_cmd_done kept;
	app->find<qarn_cmd_interface>()->register_command(
		"later", [&kept](qarn_cmd_args, qarn_cmd_done done) { kept = std::move(done); }, CMD_ON_APP_THREAD);
	int loads = 0;
	server->register_handler({"^/queued.html$", [this, &loads](const std::shared_ptr<qarn_request_context> &r) {
					  ++loads;
					  page_peers peers;
					  peers.webserver = server;
					  std::string out;
					  print_head(peers, {}, *r, out, "Queued");
					  out += "<button id='queue' onclick=\"return AJAXPost('/cmd.json?action=later')\">Queue</button>";
					  print_tail(peers, out);
					  return r->buffer_reply(200, out, "text/html");
				  }});
	const std::string out = browse("/queued.html", "pages_queued.png", {"#queue"});
	EXPECT_NE(out.find("clicked: #queue"), std::string::npos) << out;
	EXPECT_NE(out.find("errors: 0\n"), std::string::npos) << out;
	EXPECT_EQ(loads, 2) << "the page reloads once the command is queued";
	ASSERT_TRUE(kept) << "the command ran";
	kept({});
}

// A right-to-left override in a collection's id, written by the task
// manager into its tasks' names, stays inside the name as Chromium lays the
// tasks page out.
TEST_F(Pages, ARightToLeftOverrideInANameStaysInsideTheName)
{
	if (find_program("chromium").empty())
		GTEST_SKIP() << "chromium is not installed";
	ASSERT_TRUE(app->find<qarn_collection_db_interface>()->get_or_create(HOSTILE[5]));
	const std::string script = std::string(VANTREL_TEST_SOURCE_DIR) + "/qarn/webserver_pages/browser_check.py";
	for (const std::string page : {"tasks"}) {
		const std::string shot = (std::filesystem::current_path() / ("pages_bidi_" + page + ".png")).string();
		const std::string out = run_with_loop("/usr/bin/python3 " + script + " 'http://127.0.0.1:" + std::to_string(port) +
						      "/" + page + ".html' '" + shot + "' 2 BIDI 2>&1");
		const std::optional<bidi_counts> bidi = bidi_of(out);
		ASSERT_TRUE(bidi) << page << ":\n" << out;
		EXPECT_GT(bidi->names, 0) << page;
		EXPECT_EQ(bidi->isolated, bidi->names) << page << ": every name in its own <bdi>";
		EXPECT_EQ(bidi->ordered, bidi->checked) << page << ": the texts after a name keep their order";
		EXPECT_NE(out.find("errors: 0\n"), std::string::npos) << page << ":\n" << out;
	}
}

TEST_F(Pages, PlaybackEventsAreDrawnWhereTheyHappened)
{
	const time_point_ns start = 1700000000 * NS_PER_SEC;
	{
		qarn_timeline_entries &entries = timeline->get_entries();
		timeline_lock_scope lock = entries.get_lock_scope(QARN_FFL);
		qarn_timeline_entry entry;
		entry.track_id = qarn_track_id("ten-seconds");
		entry.duration = 10 * NS_PER_SEC;
		entry.played_time = 5 * NS_PER_SEC;
		entry.playback_start = start;
		entry.playback_events.add(std::make_unique<qarn_playback_event_start>(start, 0, std::nullopt));
		entry.playback_events.add(std::make_unique<qarn_playback_event_pause>(start, true, 5 * NS_PER_SEC, std::nullopt));
		entry.playback_events.add(std::make_unique<qarn_playback_event_volume>(30, 0, std::nullopt));
		entry.playback_events.add(std::make_unique<qarn_playback_event_order>(2, start + 2500 * NS_PER_MS, "r-1"));
		entry.playback_events.add(std::make_unique<qarn_playback_event_stop>(start, 20 * NS_PER_SEC, 5, std::nullopt));
		ASSERT_FALSE(entries.append_entry(entry));
		qarn_timeline_entry empty;
		empty.track_id = qarn_track_id("no-start");
		empty.playback_events.add(std::make_unique<qarn_playback_event_start>(start, 3 * NS_PER_SEC, std::nullopt));
		ASSERT_FALSE(entries.append_entry(empty));
	}
	http_reply r = curl("/playback_events.html");
	ASSERT_EQ(r.status, 200);
	EXPECT_EQ(html_errors(r.body), "");
	const struct {
		const char *what;
		std::string text;
	} cases[] = {
		{"a start at 0 at the left end", "<circle cx='0' cy='17' r='8' fill='#22c55e'"},
		{"a pause half way", "<circle cx='290' cy='17' r='8' fill='#f97316'"},
		{"a volume without a time at 0", "<circle cx='0' cy='17' r='8' fill='#14b8a6'"},
		{"an order by its time", "<circle cx='145' cy='17' r='8' fill='#a855f7'"},
		{"a stop past the end at the right end", "<circle cx='580' cy='17' r='8' fill='#ef4444'"},
		{"the played half", "<rect x='0' y='6' width='290' height='22' fill='#d1d5db' rx='4'/>"},
		{"the duration label", ">10s</text>"},
		{"the reply-to and the order name", "TYPE=order | id=3 | time=" + html_text(format_time_utc(start + 2500 * NS_PER_MS)) +
							 " | order=linear | replyTo=r-1</title>"},
		{"the stop's reason", "pos=20.000s | reason=SkippedByUser</title>"},
		{"the start in whole milliseconds", "data-start-ms='1700000000000'"},
		{"no start time", "data-start-ms='0'"},
		{"a zero duration entry's markers at 0", "<circle cx='0' cy='17' r='8' fill='#22c55e' stroke='white' stroke-width='1.5' "
							 "style='cursor:default'><title>TYPE=start | id=0 | time=" +
								 html_text(format_time_utc(start)) + " | pos=3.000s"},
		{"the list of events", "<summary>5 event(s) &#9656;</summary><ul><li>[scrobble=PENDING] "},
	};
	for (const auto &c : cases)
		EXPECT_NE(r.body.find(c.text), std::string::npos) << c.what;
	EXPECT_EQ(r.body.find("Orphan Playback Events"), std::string::npos) << "no orphans, no second table";

	// Orphans all at one time stand at 0: the span is taken as a microsecond.
	for (int i = 0; i < 2; ++i)
		ASSERT_FALSE(timeline->add_orphan_playback_event(
			std::make_unique<qarn_playback_event_volume>(10 * i, start, std::nullopt)));
	r = curl("/playback_events.html");
	EXPECT_EQ(html_errors(r.body), "");
	EXPECT_NE(r.body.find("(2 event(s), not attached to a timeline entry)"), std::string::npos);
	EXPECT_NE(r.body.find("<rect x='0' y='6' width='580' height='22' fill='#fef3c7' rx='4'/>\n  <circle cx='0'"),
		  std::string::npos);
	EXPECT_NE(r.body.find("volume=10% | scrobble=PENDING</title>"), std::string::npos);
}

TEST_F(Pages, MyMusicGroupsByKindInByteOrder)
{
	zone->channel_id = "sch-1";
	for (const remote_channel &record : std::vector<remote_channel>{
		     {"sch-1", "Morning", "schedule", ""},
		     {"pl-1", "", "collection", "station"},
		     {"pl-2", "Jazz", "collection", ""},
		     {"pl-3", "Rock", "collection", "station"},
		     {"sch-2", "", "schedule", ""},
	     })
		add_remote_channel(record);
	ASSERT_TRUE(app->find<qarn_collection_db_interface>()->get_or_create("pl-2"));
	const http_reply r = curl("/my_music.html");
	ASSERT_EQ(r.status, 200);
	EXPECT_EQ(html_errors(r.body), "");
	const size_t plain = r.body.find("<h3>ChannelType: collection</h3> Count: 1\n");
	const size_t station = r.body.find("<h3>ChannelType: collection_station</h3> Count: 2\n");
	const size_t schedule = r.body.find("<h3>ChannelType: schedule</h3> Count: 2\n");
	ASSERT_NE(plain, std::string::npos);
	EXPECT_LT(plain, station);
	EXPECT_LT(station, schedule);
	EXPECT_NE(r.body.find("<td><a href=\"/remote_collection/pl-1.html\">" + html_text("N/A") +
				      "</a></td><td>collection_station</td>"),
		  std::string::npos);
	EXPECT_NE(r.body.find("<td>" + html_text("N/A") + "</td><td>schedule</td><td>No</td><td><b>sch-2</b></td>"), std::string::npos);
	EXPECT_NE(r.body.find("<td><a href=\"/collection/pl-2.html\">Yes</a></td><td><b>pl-2</b></td>"), std::string::npos)
		<< "the registry holds it";
	EXPECT_NE(r.body.find("<tr style='background-color: #1ed760'><td><input type='submit' class='button small' "
			      "value='Play Now' onclick='return AJAXPost(\"/cmd.json?action=set_play_from&amp;type=schedule&amp;"
			      "id=sch-1&amp;immediate=true\");'>"),
		  std::string::npos)
		<< "the zone's channel is highlighted, its Play buttons send the type";
	const std::string lit = "<tr style='background-color: #1ed760'>";
	EXPECT_EQ(r.body.find(lit, r.body.find(lit) + 1), std::string::npos) << "only one row is";
	EXPECT_NE(r.body.find("action=remove_channel&amp;id=pl-3"), std::string::npos);
}

TEST_F(Pages, CollectionDatabaseGivesSaneCellsForAnEmptyCollection)
{
	auto *db = app->find<qarn_collection_db_interface>();
	const std::shared_ptr<qarn_collection> c = db->get_or_create("pl-empty");
	ASSERT_TRUE(c);
	ASSERT_FALSE(c->load_json({{"id", "pl-empty"}, {"name", "Empty"}}));
	db->mark_delete("pl-empty");
	const http_reply r = curl("/collection_db.html");
	ASSERT_EQ(r.status, 200);
	EXPECT_EQ(html_errors(r.body), "");
	EXPECT_NE(r.body.find("<h2>Collection Database <small>1 entries</small></h2>\n<hr/><a href = '/collection/"),
		  std::string::npos);
	EXPECT_NE(r.body.find("<td style='width:25%'>Valid</td>"), std::string::npos);
	const size_t row = r.body.find("<tr class='");
	ASSERT_NE(row, std::string::npos);
	const std::string cls = r.body.substr(row + 11, r.body.find('\'', row + 11) - row - 11);
	EXPECT_TRUE(cls == "invalid" || cls == "no_tracks_loaded") << cls;
	// Under a minute in all counts as all offline: no division by zero.
	EXPECT_NE(r.body.find("<div style=\"width: 100.000000%; background-color:#00ff00; height: 5px;\">"), std::string::npos);
	EXPECT_NE(r.body.find("<td>PT0S<br>(100.00%)</td><td>0<br>(0.00%)</td>"), std::string::npos) << r.body.substr(row, 1500);
	EXPECT_NE(r.body.find("<td>Yes</td><td></td><td></td><td></td><td>  <input"), std::string::npos)
		<< "marked deleted, never loaded or fetched";
	for (const char *label : {"Trigger fech", "Mark bad", "Mark deleted", "Unload"})
		EXPECT_NE(r.body.find(std::string("value='") + label + "'"), std::string::npos) << label;
	EXPECT_NE(r.body.find("action=collection_db::mark_delete&amp;collection_id=pl-empty"), std::string::npos);
	EXPECT_EQ(r.body.find("<tr class='missing'"), std::string::npos);
}

TEST_F(Pages, TrackDatabasePagesWrapAndSumUpTheWholeDatabase)
{
	const http_reply empty = curl("/track_db.html");
	ASSERT_EQ(empty.status, 200);
	EXPECT_EQ(html_errors(empty.body), "");
	EXPECT_NE(empty.body.find("<small>0 entries</small>"), std::string::npos);
	EXPECT_NE(empty.body.find("page_index=0\");'>&laquo;</a>  <a href=\"#\" onclick='return AJAXPost(\"/cmd.json?"
				  "action=track_db_show_page&amp;page_index=0\");'><strong>1</strong></a>"),
		  std::string::npos);
	EXPECT_NE(empty.body.find("<p>0/0 tracks are offline (DATA) (0.00 hours)</p><p>0/0 tracks metadata are out of "
				  "dated</p>"),
		  std::string::npos);

	for (int i = 0; i < 1001; ++i)
		add_track(fmt::sprintf("t%04d", i), fmt::sprintf("Title %d", i), "Artist",
			  i < 2 ? track_flag::OFFLINE : 0, 1800000);
	const struct {
		int32_t index;
		const char *shown;
		const char *not_shown;
	} pages[] = {{2, "t1000", "t0999"}, {3, "t0000", "t1000"}};
	for (const auto &p : pages) {
		handlers->track_db_page_index = p.index;
		const http_reply r = curl("/track_db.html");
		ASSERT_EQ(r.status, 200) << p.index;
		EXPECT_NE(r.body.find(std::string("<a href='/track/") + p.shown + ".html'>"), std::string::npos) << p.index;
		EXPECT_EQ(r.body.find(std::string("<a href='/track/") + p.not_shown + ".html'>"), std::string::npos) << p.index;
		EXPECT_NE(r.body.find("page_index=2\");'>"), std::string::npos) << "three pages, not more";
		EXPECT_EQ(r.body.find("page_index=3\");'>"), std::string::npos);
		// Two cached tracks of half an hour; nothing synced, so all out of date.
		EXPECT_NE(r.body.find("<p>2/1001 tracks are offline (DATA) (1.00 hours)</p><p>1001/1001 tracks metadata"),
			  std::string::npos);
	}
	EXPECT_EQ(handlers->track_db_page_index, 3) << "the stored index keeps its value";
	handlers->track_db_page_index = 2;
	const std::string last = curl("/track_db.html").body;
	EXPECT_NE(last.find("page_index=2\");'>&raquo;</a>"), std::string::npos) << "the last page's next is itself";
	EXPECT_NE(last.find("<tr class='outdated'>"), std::string::npos);
	EXPECT_EQ(html_errors(last), "");

	handlers->track_db_page_index = 0;
	handlers->track_db_details_visible = true;
	const std::string details = curl("/track_db.html").body;
	EXPECT_NE(details.find("<th>Collection ID</th><th>Audio Resources</th>"), std::string::npos);
	EXPECT_NE(details.find("</td><td></td><td></td></tr>"), std::string::npos) << "no collection, no audio parts";
}

TEST_F(Pages, TimelineNamesTheChannelAndCountsViolations)
{
	zone->channel_id = "unknown-channel";
	const std::shared_ptr<qarn_collection> named = app->find<qarn_collection_db_interface>()->get_or_create("same");
	ASSERT_TRUE(named);
	ASSERT_FALSE(named->load_json({{"id", "same"}, {"name", "Same <list>"}}));
	add_entries({"same", "same", "other"});
	handlers->timeline_info_visible = true;
	handlers->violations_visible = true;
	handlers->recent_entries_count = -1;
	const http_reply r = curl("/timeline.html");
	ASSERT_EQ(r.status, 200);
	EXPECT_EQ(html_errors(r.body), "");
	EXPECT_NE(r.body.find("<dt>Channel</dt><dd><a href=\"/channel/unknown-channel.html\">(no channel)</a></dd>"),
		  std::string::npos);
	EXPECT_NE(r.body.find("<dt>Diskcache read only</dt><dd>No</dd>"), std::string::npos);
	EXPECT_NE(r.body.find("<dt>Scheduler state</dt><dd>No Channel</dd>"), std::string::npos);
	EXPECT_NE(r.body.find("<tr><td colspan='4'>NO CHANNEL</td></tr>"), std::string::npos);
	EXPECT_NE(r.body.find("<a href='/collection/same.html'>Same &lt;list&gt;</a>"), std::string::npos)
		<< "the collection by its name";
	EXPECT_NE(r.body.find("<a href='/collection/other.html'>other</a>"), std::string::npos) << "by its id when unknown";
	EXPECT_NE(r.body.find("<th>Violations</th>"), std::string::npos);
	EXPECT_NE(r.body.find("<tr class='violated' >"), std::string::npos) << "the second of two side by side";
	EXPECT_NE(r.body.find("<h3>Violations: duplication_side_by_side: 1 | </h3>"), std::string::npos)
		<< r.body.substr(r.body.find("<h3>Violations"), 200);

	handlers->violations_visible = false;
	const std::string off = curl("/timeline.html").body;
	EXPECT_EQ(off.find("Violations"), std::string::npos);

	// A channel the store holds is shown by its name, with its state.
	const std::shared_ptr<qarn_channel_interface> channel =
		app->find<qarn_channel_db_interface>()->get_or_create("ch-1", qarn_channel_type::COLLECTION);
	ASSERT_TRUE(channel);
	zone->channel_id = "ch-1";
	const std::string known = curl("/timeline.html").body;
	EXPECT_NE(known.find("<h3>Playing</h3>\n<dl><dt>Channel</dt><dd><a href=\"/channel/ch-1.html\">" +
			     html_text(channel->get_name()) + "</a></dd>\n</dl>"),
		  std::string::npos);
	EXPECT_EQ(known.find("(no channel)"), std::string::npos);
	EXPECT_EQ(known.find("No Channel"), std::string::npos);
	ASSERT_FALSE(app->find<qarn_diskcache_interface>()->set_read_only(true, "test", QARN_FFL));
	EXPECT_NE(curl("/timeline.html").body.find("<dt>Diskcache read only</dt><dd>Yes</dd>"), std::string::npos);
	EXPECT_EQ(html_errors(known), "");
}

TEST_F(Pages, PageOverThePushChannelCarriesItsStyleSheetsAndFonts)
{
	std::optional<web_view_reply> got;
	handlers->get_view({"/timeline.html", {}}, [&got](const ret_t &served, web_view_reply reply) {
		EXPECT_EQ(served, nullptr);
		got = std::move(reply);
	});
	drain();
	ASSERT_TRUE(got.has_value());
	const std::string &body = got->body;
	EXPECT_EQ(body.find("<link"), std::string::npos);
	EXPECT_EQ(body.find("/css/"), std::string::npos);
	EXPECT_NE(body.find(std::string("<style>") + std::string(web_asset_bytes(web_asset_id::FOUNDATION_CSS)).substr(0, 200)),
		  std::string::npos);
	const std::string icons = base64_encode(web_asset_bytes(web_asset_id::FOUNDATION_ICONS_WOFF), BASE64_STANDARD);
	EXPECT_NE(body.find("font-family: 'foundation-icons';src: url('data:font/woff2;base64," + icons +
			    "') format('woff2');"),
		  std::string::npos);
	EXPECT_NE(body.find("font-family: 'Tesselmark Aeonik';src: url('data:font/woff2;base64," +
			    base64_encode(web_asset_bytes(web_asset_id::TEXT_WOFF2), BASE64_STANDARD)),
		  std::string::npos);
	EXPECT_GT(body.size(), 150000u);
	EXPECT_EQ(body.find("var qarnToken = \"" + server->get_request_token()), std::string::npos)
		<< "the relay never carries the token";
	EXPECT_NE(curl("/timeline.html").body.find("<link href='/css/foundation.css' rel='stylesheet'>"), std::string::npos);
}

} // namespace
} // namespace qarn::test
