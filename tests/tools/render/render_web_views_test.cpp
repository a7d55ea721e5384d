#include "tests/support/command_output.h"
#include "tests/support/web_port.h"
#include "tests/tools/render/render_files.h"
#include "tests/tools/render/render_program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qarn::test {
namespace {

// What jq makes of a view as curl fetched it: empty for a refused reply, and
// jq's failure with its exit status, so either shows in the comparison.
std::string jq_of(int port, const std::string &path, const std::string &filter)
{
	int status = 0;
	std::string out = command_output("curl -sf -m 20 'http://127.0.0.1:" + std::to_string(port) + path +
						 "' | jq -c " + shell_quote(filter) + " 2>&1",
					 &status);
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return status == 0 ? out : out + " (exit " + std::to_string(status) + ")";
}

// The render host's whole player plays long tones with its web interface
// on, and a technician's curl and jq read every JSON view meanwhile: the
// views carry a playing player's state, each member in its place.
TEST(RenderWebViews, EachViewKeepsItsMembersInOrderWhilePlaying)
{
	render_dir dir;
	// The server on the port the kernel chooses, which the player's notice
	// of its launch tells.
	std::vector<std::string> args{"-o",    dir / "out.wav", "--set", "webserver=true", "--set", "webserver_port=0",
				      "--set", "logfilter.console.corvo=notice"};
	// Long enough that a loaded machine reads every view before the end.
	for (const char *name : {"a", "b", "c"})
		args.push_back(make_tone_track(dir, {.name = name, .freq = 440, .seconds = 120, .loudness = "-15"}));
	std::atomic<bool> ended{false};
	render_run run;
	std::thread player([&] {
		run = run_render(args, {}, dir / "render.out");
		ended = true;
	});
	const int port = wait_for_launched_web_port(dir / "render.out", 120 * NS_PER_SEC);
	EXPECT_NE(port, 0) << "the web server never said it launched";
	// The interface is up once the player has started, and unpaused before
	// the first track plays: the views are read once a track has played a
	// little.
	const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
	while (!ended && std::chrono::steady_clock::now() < give_up &&
	       jq_of(port, "/progress.json", "(.track_id != null and .play_time > 0 and .is_paused == false)") != "true")
		std::this_thread::sleep_for(std::chrono::milliseconds(100));

	struct view_case {
		const char *path;
		const char *filter;
		const char *expected;
	};
	const view_case cases[] = {
		{"/progress.json", "[keys_unsorted, .track_id, .duration, .is_paused, (.play_time > 0)]",
		 R"([["track_id","duration","album_color_primary","album_color_accent","remote_cover_art","is_paused",)"
		 R"("volume","play_time","played_percent","timeline_version"],"a",120,false,true])"},
		{"/version.json", "keys_unsorted", R"(["remote_version","corvo_version","git_commit","build_number","platform_name"])"},
		{"/status.json", "[keys_unsorted, (.ip | type)]",
		 R"([["ip","global_server_time_offset","user_agent","sys_info"],"array"])"},
		{"/playback.json", "keys_unsorted",
		 R"(["engine_state","expect_playback","paused","is_playing","play_mode","audio","last_track_pos",)"
		 R"("playback_volume","last_reinit","heartbeat","current_volume","target_volume","time_since_last_lock",)"
		 R"("lock_fail_count","pump_time_taken","non_pump_time_taken","exit_playback_loop","playback_loop_started",)"
		 R"("playback_loop_running","playback_loop_finished","session_loaded","engine","tracklist","select"])"},
		{"/playback.json", "[.is_playing, .paused, (.audio.frames_played > 0), .lock_fail_count]", "[1,0,true,0]"},
		// The vendor secret the render host sets stays masked in every level
		// that holds it.
		{"/config.json", "[keys_unsorted, ([.[].vendor_secret | select(. != null)] | unique)]",
		 R"([["Default config","DMC config","File config","Account config","Location config","Soundzone config",)"
		 R"("Device config","Argument config","Runtime config","Merged config"],["********"]])"},
		{"/app.json", R"([(.[0] | keys_unsorted), (map(.name) | index("playback") != null)])",
		 R"([["index","name","state","module"],true])"},
		// The render host's cache holds the tracks it wrote, among its other
		// files in the directory's own order.
		{"/ls.json", "map(select(has(\"dname\"))) | .[0] | keys_unsorted",
		 R"(["name","path","size","mtime","atime","dname"])"},
		// Newest record first, each with the members its log gives it; the
		// records carry their severity as well.
		{"/log_buffer.json", R"([type, (.[0] | [keys_unsorted[] | select(. != "severity")])])",
		 R"(["array",["str","tag","thread_name","ffl","time","bytes"]])"},
		{"/dns_lookup_queries.json", "[keys_unsorted, (.queries | type)]", R"([["queries"],"array"])"},
		{"/http_https_queries.json", "[keys_unsorted, (.queries | type)]", R"([["queries"],"array"])"},
		{"/diskcache/track/a.json", "[length, (.[0] | keys_unsorted[0:3], .track_id, .percent_complete)]",
		 R"([1,["part","track_id","total_parts"],"a",100])"},
	};
	for (const view_case &c : cases)
		EXPECT_EQ(jq_of(port, c.path, c.filter), c.expected) << c.path << " | jq " << c.filter;
	EXPECT_FALSE(ended.load()) << "the tones ended before every view was read: " << run.output;
	player.join();
	EXPECT_EQ(run.exit_code, 0) << run.output;
}

} // namespace
} // namespace qarn::test
