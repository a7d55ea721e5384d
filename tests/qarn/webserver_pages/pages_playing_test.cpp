// The pages in headless Chromium while the real player plays: the real
// playback module, engine and DSP chain play the loopback content service's
// tracks into the recording host at the pace of a device; the player bar's
// buttons, clicked in the browser, are held against what the host is told
// and takes, and the timeline page against the entry that plays.

#include "qarn/playback/playback_impl.h"
#include "qarn/webserver/webserver.h"
#include "qarn/webserver_handlers/handlers.h"
#include "tests/qarn/playback/real_engine_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/emulation.h"

#include <fmt/printf.h>
#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>

namespace qarn {
namespace {

constexpr int32_t RATE = test::real_engine_fixture::TRACK_RATE;
// The tones in the timeline's order, each track four seconds long. The
// player is held while the browser only loads a page, so they last through
// every run however long a loaded machine takes over it.
constexpr double TONES[] = {440.0, 660.0, 990.0};
constexpr size_t TIMELINE_TRACKS = 36;
double freq_at(size_t index)
{
	return TONES[index % std::size(TONES)];
}

// Runs the command, one turn after another meanwhile. Bounded.
std::string run_turning(const std::string &command, const std::function<void()> &turn)
{
	auto done = std::async(std::launch::async, [command] { return test::command_output(command); });
	const time_point_ns give_up = steady_now() + 120 * NS_PER_SEC * test::emulation_slowdown();
	while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && steady_now() < give_up)
		turn();
	return done.get();
}

class PagesPlaying : public test::real_engine_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table modules = table();
		qarn_register(modules, webserver_module_descriptor);
		qarn_register(modules, webserver_handlers_module_descriptor);
		return modules;
	}
	void before_start(qarn_config &config, test::fake_soundzone &zone) override
	{
		config.set_bool(config_level::ARGUMENT, true, "webserver", nullptr);
		config.set_int(config_level::ARGUMENT, 0, "webserver_port", nullptr);
		zone.soundzone_name = "Shop";
	}

	void start_all()
	{
		std::vector<std::string> tracks;
		for (size_t i = 0; i < TIMELINE_TRACKS; ++i)
			tracks.push_back(long_track_of(freq_at(i)));
		start_playing(0, tracks, LONG_SECONDS);
		// The track database page lists what the timeline plays, each track
		// with a full record.
		track_db->lists_tracks = true;
		for (const double freq : TONES) {
			const std::string id = long_track_of(freq);
			track_db->tracks.at(id).disk_offset = 1;
			std::snprintf(track_db->fulls[id].title, sizeof track_db->fulls[id].title, "Tone %d Hz",
				      static_cast<int>(freq));
		}
		auto *server = app->find<qarn_webserver>();
		ASSERT_NE(server, nullptr);
		// A loaded machine can take seconds to answer.
		server->set_timing({NS_PER_MS, 20 * NS_PER_SEC});
		port = server->port();
		host_takes(0);
		paced_from = steady_now();
	}

	// One turn of the player in real time: a tick for each 10 ms of the
	// wall clock, the host taking 10 ms of audio each, then the loop's turn.
	void play_turn()
	{
		if ((steady_now() - paced_from) / (10 * NS_PER_MS) > ticks) {
			++ticks;
			rec->allow(2 * RATE / 100);
			tick();
		}
		EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	}

	// Runs the command while the player plays; watch sees the player after
	// every turn.
	std::string run_playing(const std::string &command, const std::function<void()> &watch = {})
	{
		return run_turning(command, [&] {
			play_turn();
			if (watch)
				watch();
		});
	}

	// Runs the command with the player held where it stands and the
	// application loop serving; the pacing then goes on from where it
	// stood rather than catching up.
	std::string run_held(const std::string &command)
	{
		std::string out = run_turning(command, [this] { EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS)); });
		paced_from = steady_now() - ticks * 10 * NS_PER_MS;
		return out;
	}

	// Fetches the page with the player held still once the entry at the play
	// position is heard: the play position moves on as the engine starts to
	// decode the next track, a second before its start is heard and drawn,
	// so a page fetched while playing may show either. Bounded.
	std::string fetch_still(const std::string &path)
	{
		const time_point_ns give_up = steady_now() + 30 * NS_PER_SEC * test::emulation_slowdown();
		while (!entry(playback->get_current_play_pos()).has_flags(timeline_flag::Playing) && steady_now() < give_up)
			play_turn();
		return run_held(curl(path));
	}

	std::string curl(const std::string &path) const
	{
		return "curl -s -m 20 'http://127.0.0.1:" + std::to_string(port) + path + "'";
	}

	// The browser's check of the page, with the clicks given, as a command.
	std::string browser_check(const std::string &path, const std::string &shot,
				  const std::vector<std::string> &clicks = {}) const
	{
		std::string command = "/usr/bin/python3 " + std::string(VANTREL_TEST_SOURCE_DIR) +
				      "/qarn/webserver_pages/browser_check.py 'http://127.0.0.1:" + std::to_string(port) + path +
				      "' '" + (std::filesystem::current_path() / shot).string() + "' 3";
		for (const std::string &click : clicks)
			command += " \"" + click + "\"";
		return command + " 2>&1";
	}

	std::string browse(const std::string &path, const std::string &shot, const std::vector<std::string> &clicks,
			   const std::function<void()> &watch = {})
	{
		return run_playing(browser_check(path, shot, clicks), watch);
	}

	bool host_told(const std::string &event)
	{
		const std::vector<std::string> events = rec->events_copy();
		return std::find(events.begin(), events.end(), event) != events.end();
	}

	// The loudest sample of the left channel from frame first on.
	int32_t peak_from(size_t first)
	{
		const std::vector<int32_t> pcm = rec->taken_samples();
		int32_t peak = 0;
		for (size_t i = first * 2; i < pcm.size(); i += 2)
			peak = std::max(peak, std::abs(pcm[i]));
		return peak;
	}

	int port = 0;
	time_point_ns paced_from = 0;
	int64_t ticks = 0;
};

TEST_F(PagesPlaying, PlayerBarButtonsChangeWhatIsHeardAndTheTimelineShowsTheEntry)
{
	if (test::find_program("chromium").empty())
		GTEST_SKIP() << "chromium is not installed";
	start_all();

	// Pause: the host is told, the player stops and no tone follows.
	std::optional<size_t> paused_at;
	const std::string paused = browse("/", "pages_playing_index.png", {"#btn_pause"}, [&] {
		if (!paused_at && !playback->is_playing())
			paused_at = frames_out();
	});
	EXPECT_NE(paused.find("clicked: #btn_pause"), std::string::npos) << paused;
	EXPECT_NE(paused.find("errors: 0\n"), std::string::npos) << paused;
	ASSERT_TRUE(paused_at.has_value()) << paused;
	EXPECT_GT(*paused_at, static_cast<size_t>(RATE / 2)) << "a tone played before the click";
	EXPECT_FALSE(playback->is_playing());
	EXPECT_TRUE(host_told("pause 1"));
	const size_t at_pause_end = frames_out();
	// What the chain held when the pause came may still drain; then silence.
	EXPECT_LT(peak_from(std::min(at_pause_end, *paused_at + RATE / 2)), 100)
		<< "heard after the pause: " << frames_out() - *paused_at << " frames";

	// Resume, then skip: the next track's tone takes over.
	int32_t pos_at_skip = -1;
	size_t skipped_at = 0;
	int32_t resumed_pos = -1;
	const std::string skipped = browse("/", "pages_playing_skip.png", {"#btn_resume", "button[title=skip]"}, [&] {
		if (resumed_pos < 0 && playback->is_playing())
			resumed_pos = playback->get_current_play_pos();
		if (resumed_pos >= 0 && pos_at_skip < 0 && playback->get_current_play_pos() > resumed_pos) {
			pos_at_skip = playback->get_current_play_pos();
			skipped_at = frames_out();
		}
	});
	EXPECT_NE(skipped.find("clicked: #btn_resume"), std::string::npos) << skipped;
	EXPECT_NE(skipped.find("clicked: button[title=skip]"), std::string::npos) << skipped;
	EXPECT_NE(skipped.find("errors: 0\n"), std::string::npos) << skipped;
	EXPECT_TRUE(host_told("pause 0"));
	ASSERT_GE(resumed_pos, FIRST_POS) << skipped;
	ASSERT_EQ(pos_at_skip, resumed_pos + 1) << "the skip moved to the next entry";
	const double next_freq = freq_at(static_cast<size_t>(pos_at_skip - FIRST_POS));
	const std::optional<size_t> heard = tone_from(rec->taken_samples(), skipped_at, next_freq);
	ASSERT_TRUE(heard.has_value()) << next_freq << " Hz after the skip";
	EXPECT_LT(*heard - skipped_at, static_cast<size_t>(RATE)) << "heard within a second";

	// The timeline page shows the entry that plays as the one at the play
	// position, in the page and in the browser.
	// The page is made while the player stands still at a heard entry, so
	// the row it marks is the entry at the play position.
	const std::string page = fetch_still("/timeline.html");
	const int32_t playing_now = playback->get_current_play_pos();
	ASSERT_GE(playing_now, FIRST_POS);
	const size_t row = page.find("<tr  tabindex='1'>\n<td class='table__indicator-cell'>  <div class='table__indicator "
				     "play_pos'></div>");
	ASSERT_NE(row, std::string::npos) << page.substr(0, 400);
	const size_t number = page.find("</td><td><p>", row);
	ASSERT_NE(number, std::string::npos);
	const int32_t playing = std::atoi(page.c_str() + number + std::strlen("</td><td><p>"));
	EXPECT_EQ(playing, playing_now);
	const std::string id(entry(playing).track_id.view());
	EXPECT_EQ(page.find("<a href='/track/", row), page.find("<a href='/track/" + id + ".html'>", row)) << id;
	EXPECT_NE(page.find("<i class='fi-play'></i>", row), std::string::npos);
	// Volume down: the playback module and the host take the lower volume.
	const int32_t before = playback->get_volume();
	const std::string lowered = browse("/", "pages_playing_volume.png", {"#btn_voldown"});
	EXPECT_NE(lowered.find("clicked: #btn_voldown"), std::string::npos) << lowered;
	EXPECT_LT(playback->get_volume(), before);
	EXPECT_TRUE(host_told("volume " + std::to_string(playback->get_volume())));

	for (const char *path : {"/timeline.html", "/track_db.html", "/playback_events.html"}) {
		const std::string name = std::string(path) == "/timeline.html"   ? "pages_playing_timeline.png"
					 : std::string(path) == "/track_db.html" ? "pages_playing_track_db.png"
										 : "pages_playing_events.png";
		const std::string out = run_held(browser_check(path, name));
		EXPECT_NE(out.find("errors: 0\n"), std::string::npos) << path << ":\n" << out;
		EXPECT_TRUE(std::filesystem::exists(std::filesystem::current_path() / name)) << name;
	}
	const std::string tracks = run_held(curl("/track_db.html"));
	EXPECT_NE(tracks.find("<small>3 entries</small>"), std::string::npos) << "the three tones, each listed once";
	EXPECT_NE(tracks.find("<a href='/track/" + long_track_of(440.0) + ".html'>Tone 440 Hz</a>"), std::string::npos);
	const std::string events = fetch_still("/playback_events.html");
	const size_t current = events.find("<tr class='pe-row pe-current'");
	ASSERT_NE(current, std::string::npos) << playback->get_current_play_pos();
	EXPECT_NE(events.find("TYPE=start", current), std::string::npos) << "the playing entry's start is drawn";
}

// The player as the box runs it: the playback module on its own thread with
// the engine on that thread's loop, the test thread the application thread
// alone, serving the pages while the host holds the output where it stands.
class PagesPlayerThread : public test::real_engine_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table modules = table();
		qarn_unregister(modules, test::stepped_playback_descriptor);
		qarn_register(modules, playback_module_descriptor);
		qarn_register(modules, webserver_module_descriptor);
		qarn_register(modules, webserver_handlers_module_descriptor);
		return modules;
	}
	void TearDown() override
	{
		if (app) {
			quit_and_shut_down(*app);
			app.reset();
		}
		real_engine_fixture::TearDown();
	}

	// The tracks follow each other in the timeline from FIRST_POS on; the
	// host takes held frames of the first and then nothing.
	void start_player(const std::vector<std::string> &tracks, size_t held)
	{
		host_takes(held);
		app = make_app(module_table(), test::recording_factory(rec));
		auto *zone = app->find<test::fake_soundzone>();
		ASSERT_NE(zone, nullptr);
		zone->content_provider = static_cast<int32_t>(content_provider_id::KELVANE);
		zone->device_id = "dev-1";
		zone->iso_country = "SE";
		app->find<test::fake_auth>()->token = TOKEN;
		qarn_config &config = app->get_config();
		config.set_string(config_level::ARGUMENT, peer->url("content"), "content_host", nullptr);
		config.set_int(config_level::ARGUMENT, 0, "crossfade_length", nullptr);
		config.set_bool(config_level::ARGUMENT, true, "webserver", nullptr);
		config.set_int(config_level::ARGUMENT, 0, "webserver_port", nullptr);
		ASSERT_EQ(app->start(), nullptr);
		ASSERT_NE(app->find<qarn_playback_impl>(), nullptr) << "the module with its own thread";
		app->find<qarn_webserver>()->set_timing({NS_PER_MS, 20 * NS_PER_SEC});
		port = app->find<qarn_webserver>()->port();
		track_db = app->find<test::fake_track_db>();
		timeline = app->find<qarn_timeline>();
		// Each entry's slot in the schedule is far longer than its tone: the
		// player starts at the entry whose slot holds the present, and on a
		// loaded machine it may first look seconds after the timeline was
		// written.
		const time_point_ns now = qarn_now();
		const duration_ns slot = 120 * NS_PER_SEC;
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		for (size_t i = 0; i < tracks.size(); ++i) {
			track_db->add(tracks[i]);
			qarn_timeline_entry entry = test::radio_entry_of(tracks[i], timeline_flag::None,
									 now + static_cast<duration_ns>(i) * slot, slot);
			entry.content_provider = content_provider_id::KELVANE;
			entry.bitrate = bitrate_t::HIGH;
			ASSERT_EQ(timeline->get_entries().append_entry(entry), nullptr);
		}
	}

	// Runs the command while the application loop serves; bounded.
	std::string serving(const std::string &command)
	{
		return run_turning(command, [this] { EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS)); });
	}
	std::string get(const std::string &path)
	{
		return serving("curl -s -m 20 'http://127.0.0.1:" + std::to_string(port) + path + "'");
	}
	// The engine's queue as "/playback.json" lists it: track id and
	// timeline index of each entry; empty without an engine.
	std::vector<std::pair<std::string, int32_t>> listed_queue()
	{
		const nlohmann::json view = nlohmann::json::parse(get("/playback.json"), nullptr, false);
		std::vector<std::pair<std::string, int32_t>> out;
		const nlohmann::json *engine = view.is_object() && view.contains("engine") ? &view["engine"] : nullptr;
		if (engine == nullptr || !engine->is_object() || !engine->contains("queue"))
			return out;
		for (const nlohmann::json &item : (*engine)["queue"])
			out.emplace_back(item.value("track_id", ""), item.value("timeline_index", -1));
		return out;
	}

	int port = 0;
};

TEST_F(PagesPlayerThread, ShowPlaybackEntriesListsTheQueueThePlayerPublishes)
{
	std::vector<std::string> tracks;
	for (const double freq : {440.0, 660.0, 990.0, 440.0})
		tracks.push_back(long_track_of(freq));
	start_player(tracks, TRACK_RATE / 2);
	// The first track plays until the host stops taking; by then the engine
	// has taken the next entries into its queue.
	std::vector<std::pair<std::string, int32_t>> queue;
	const time_point_ns give_up = steady_now() + 60 * NS_PER_SEC * test::emulation_slowdown();
	while (steady_now() < give_up) {
		if (entry(FIRST_POS).has_flags(timeline_flag::Playing) && frames_out() >= TRACK_RATE / 2) {
			queue = listed_queue();
			if (!queue.empty() && queue == listed_queue())
				break;
		}
		EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
	}
	ASSERT_FALSE(queue.empty()) << "the engine queued nothing: " << get("/playback.json");

	// The button, clicked in the browser, turns the section on.
	if (!test::find_program("chromium").empty()) {
		const std::string out = serving("/usr/bin/python3 " + std::string(VANTREL_TEST_SOURCE_DIR) +
						"/qarn/webserver_pages/browser_check.py 'http://127.0.0.1:" + std::to_string(port) +
						"/timeline.html' '" +
						(std::filesystem::current_path() / "pages_player_thread_timeline.png").string() +
						"' 3 \"input[value='Show playback entries']\" 2>&1");
		EXPECT_NE(out.find("clicked: input[value='Show playback entries']"), std::string::npos) << out;
		EXPECT_NE(out.find("errors: 0\n"), std::string::npos) << out;
	} else {
		app->find<qarn_webserver_handlers>()->playback_entries_visible = true;
	}
	const std::string page = get("/timeline.html");
	ASSERT_EQ(listed_queue(), queue) << "the player stood still while the page was made";
	const size_t section = page.find("<h3>\nPlayback <small>");
	ASSERT_NE(section, std::string::npos) << page.substr(0, 400);
	const std::string shown = page.substr(section, page.find("<hr>", section) - section);
	EXPECT_NE(shown.find(fmt::sprintf("Playback <small>%d entries</small>", queue.size())), std::string::npos) << shown;
	size_t at = 0;
	for (const auto &[id, index] : queue) {
		SCOPED_TRACE(id);
		at = shown.find(fmt::sprintf("<p>%d</p></td><td>  <p class='wide'><a href='/track/%s.html'>", index, id), at);
		ASSERT_NE(at, std::string::npos) << shown;
	}
	size_t rows = 0;
	for (size_t row = shown.find("<tr  >"); row != std::string::npos; row = shown.find("<tr  >", row + 1))
		++rows;
	EXPECT_EQ(rows, queue.size()) << shown;
}

// The player bar, the progress view and the timeline page say paused only
// when the pause control paused the player: one the audio session has
// suspended plays nothing, but is not paused.
TEST_F(PagesPlayerThread, OnlyAPausedPlayerIsShownAsPaused)
{
	start_player({long_track_of(440.0)}, TRACK_RATE / 2);
	auto *playback = app->find<qarn_playback_impl>();
	app->find<qarn_webserver_handlers>()->timeline_info_visible = true;
	const auto wait_for = [&](const std::function<bool()> &reached) {
		const time_point_ns give_up = steady_now() + 30 * NS_PER_SEC * test::emulation_slowdown();
		while (!reached() && steady_now() < give_up)
			EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
		return reached();
	};
	const struct {
		const char *what;
		std::function<ret_t()> change;
		std::function<bool()> reached;
		bool paused;
	} cases[] = {
		{"suspended by the audio session", [&] { return playback->set_audio_allowed(false); },
		 [&] { return !playback->is_playing(); }, false},
		{"paused", [&] { return playback->set_paused(true, QARN_FFL); }, [&] { return playback->is_paused(); }, true},
		{"resumed", [&] { return playback->set_paused(false, QARN_FFL); }, [&] { return !playback->is_paused(); },
		 false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_FALSE(c.change());
		ASSERT_TRUE(wait_for(c.reached));
		const nlohmann::json progress = nlohmann::json::parse(get("/progress.json"), nullptr, false);
		ASSERT_TRUE(progress.is_object());
		EXPECT_EQ(progress.value("is_paused", !c.paused), c.paused);
		EXPECT_NE(get("/timeline.html").find(std::string("<dt>Paused</dt><dd>") + (c.paused ? "Yes" : "No") + "</dd>"),
			  std::string::npos);
		const std::string bar = get("/");
		EXPECT_NE(bar.find(std::string("id='btn_pause' class='button mini tiny hollow' style='") +
				   (c.paused ? "display:none;" : "") + "'"),
			  std::string::npos);
	}
}

} // namespace
} // namespace qarn
