// The whole appliance, as scripts/run.sh shows it: the demo
// (tools/demo/demo.py) runs the loopback back end and vantrel-host over the
// built library; what it leaves behind is checked against what the back end
// expects: the schedule's tracks in their order, heard in the WAV (by the
// tone of each), one report per play, the pushed volume change, the metrics
// upload, no device error but the start's, every page answered and no
// credential in the player's log. Once the first slot's tracks are cached
// the demo cuts the network, refusing and then silent, for longer than the
// future the player had planned, plays ending all through it: the music
// goes on from the cache in the schedule's order, the player says it is
// offline, costs no more CPU and writes no more log than before, its tries
// leave the radio host's ten-minute error window short of its limit, and it
// reports each play made offline once within a minute of the network's
// return, on the real clock.

#include "tests/support/command_output.h"
#include "tests/support/promtool.h"
#include "tests/support/socket_peers.h"
#include "tests/support/tone.h"
#include "tests/vantrelapi/host_program.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qarn::test {
namespace {

using json = nlohmann::json;

// Long enough for the demo's cut (tools/demo/demo.py: 210 s refused, 30 s
// silent) between the first slot's tracks being cached and the second
// slot; the first metrics upload comes a minute after the start.
constexpr int DEMO_SECONDS = 420;
constexpr const char *DEMO_CUT = "refuse:210,silent:30";
// The clocks do not move on at the restore: the offline plays' reports
// are timed on the real clock, which no server time lets pass sooner.
constexpr int CLOCK_AFTER_RESTORE = 0;
// The request layer's limit of failures to one host in ten minutes.
constexpr int ERROR_LIMIT_10MIN = 20;
// How soon after the return, in real time, every play of the cut is
// reported.
constexpr double REPORTED_AFTER_RETURN_SECONDS = 60;
// The player's built-in crossfade_length: a play starts that long before
// the one before it ends, so one may start that long before its slot.
constexpr double CROSSFADE_SECONDS = 5;
// What the scheduler plans at a time: the playing track and its built-in
// future_length (5) more.
constexpr size_t PLANNED_PLAYS = 6;

std::string read_text(const std::filesystem::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

json read_json(const std::filesystem::path &path)
{
	return json::parse(read_text(path), nullptr, false);
}

// Seconds since the epoch of a report's UTC time, "YYYYmmddHHMMSS".
double unix_of_compact(const std::string &compact)
{
	std::tm t{};
	std::istringstream(compact) >> std::get_time(&t, "%Y%m%d%H%M%S");
	return static_cast<double>(timegm(&t));
}

// Seconds since the epoch of the demo's UTC times, "YYYY-mm-ddTHH:MM:SS...".
double unix_of_iso(const std::string &iso)
{
	std::tm t{};
	std::istringstream(iso) >> std::get_time(&t, "%Y-%m-%dT%H:%M:%S");
	return static_cast<double>(timegm(&t));
}

// The demo's samples of the player (tools/demo/outage.py), every 2 s.
struct sample {
	double at = 0;
	double cpu_s = 0;
	// The application thread's (the loop that a spinning task would keep busy).
	double loop_cpu_s = 0;
	double log_lines = 0;
	double wav_frames = 0;
};

std::vector<sample> read_samples(const std::filesystem::path &path)
{
	std::vector<sample> samples;
	for (const json &s : read_json(path))
		samples.push_back({s.value("at", 0.0), s.value("cpu_s", 0.0),
				   s.value("thread_cpu_s", json::object()).value("corvo", 0.0), s.value("log_lines", 0.0),
				   s.value("wav_frames", 0.0)});
	return samples;
}

// A sampled value at time t, between the samples around it.
double sampled_at(const std::vector<sample> &samples, double t, double sample::*value)
{
	for (size_t i = 1; i < samples.size(); ++i)
		if (samples[i].at >= t) {
			const sample &a = samples[i - 1];
			const sample &b = samples[i];
			const double share = b.at > a.at ? std::clamp((t - a.at) / (b.at - a.at), 0.0, 1.0) : 1.0;
			return a.*value + share * (b.*value - a.*value);
		}
	return samples.empty() ? 0 : samples.back().*value;
}

// How much a sampled value grew per second over [from, to).
double rate_over(const std::vector<sample> &samples, double from, double to, double sample::*value)
{
	return (sampled_at(samples, to, value) - sampled_at(samples, from, value)) / (to - from);
}

class Appliance : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		out_ = new scratch_dir;
		// A sanitized player uses several times a device's memory.
		const json settings{{"memory_limit_mb", 4096}, {"memory_hard_limit_mb", 8192}};
		const std::string command = std::string(VANTREL_PYTHON) + " " + VANTREL_DEMO_PROGRAM +
					    " --host " + host_quote(VANTREL_HOST_PROGRAM) +
					    " --library " + host_quote(VANTREL_LIBRARY_FILE) + " --out " +
					    host_quote(out_->path().string()) + " --seconds " +
					    std::to_string(DEMO_SECONDS) + " --cut " + DEMO_CUT +
					    " --clock-after-restore " + std::to_string(CLOCK_AFTER_RESTORE) +
					    " --settings " + host_quote(settings.dump()) +
					    " 2>&1";
		status_ = 0;
		output_ = new std::string(command_output(command, &status_));
	}
	static void TearDownTestSuite()
	{
		delete out_;
		delete output_;
	}
	static std::filesystem::path file(const char *name) { return out_->path() / name; }

	static scratch_dir *out_;
	static std::string *output_;
	static int status_;
};

scratch_dir *Appliance::out_ = nullptr;
std::string *Appliance::output_ = nullptr;
int Appliance::status_ = 0;

TEST_F(Appliance, PlaysTheZonesScheduleInItsOrderAndReportsEachPlay)
{
	ASSERT_EQ(status_, 0) << *output_;
	const json summary = read_json(file("summary.json"));
	const json plays = read_json(file("scrobbles.json"));
	ASSERT_TRUE(plays.is_array()) << *output_;
	const std::vector<int16_t> pcm = host_wav_samples(file("demo.wav"));
	const std::vector<std::string> heard = heard_tracks(pcm);
	ASSERT_GE(heard.size(), 4u) << read_text(file("player.log"));

	// One report per play, under ids of its own, each play in the order
	// it was heard; all but the one cut by the exit are whole.
	std::vector<std::string> reported;
	std::vector<std::string> ids;
	for (const json &play : plays) {
		reported.push_back(play["track_id"]);
		ids.push_back(play["scrobble_id"]);
	}
	// A play the exit cut within the crossfade that began it is reported,
	// yet its tone never outlasted the fading one long enough to be heard.
	if (reported.size() == heard.size() + 1 &&
	    plays.back().value("duration_played_ms", 0) < (CROSSFADE_SECONDS + 1) * 1000)
		reported.pop_back();
	EXPECT_EQ(reported, heard) << plays.dump(1);
	std::sort(ids.begin(), ids.end());
	EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
	// A play fading out as the exit came was never heard to its end: its
	// final report, with what was heard, waits in the saved state for the
	// next start, as the playing one's does. The run's length is a whole
	// number of crossfaded plays, so the exit comes near a fade's end, when
	// the fading tone is faint: still heard in the WAV's last seconds, above
	// the other tones' leakage (a few sample units), or ended so late that
	// the quit took its report.
	const auto fading_at_exit = [&](const json &play) {
		constexpr size_t TAIL = 2 * HOST_RATE;
		const size_t frames = pcm.size() / HOST_CHANNELS;
		const auto tone = scenario_tones().find(play.value("track_id", ""));
		return frames >= TAIL && tone != scenario_tones().end() &&
		       tone_level(pcm, HOST_CHANNELS, 0, frames - TAIL, TAIL, tone->second, HOST_RATE) > 20;
	};
	for (size_t i = 0; i + 1 < plays.size(); ++i) {
		if (i + 2 == plays.size() && !plays[i].contains("iso8601_finished_playing_at") && fading_at_exit(plays[i]))
			continue;
		EXPECT_TRUE(plays[i].contains("iso8601_finished_playing_at")) << plays[i].dump();
		EXPECT_NEAR(plays[i]["duration_played_ms"].get<int>(), 15000, 1500) << plays[i].dump();
	}

	// The first slot's collection in its linear order until the switch,
	// the second slot's after it. A play that the crossfade starts before
	// the switch may be either slot's (a report's time is to the second).
	const double switch_at = unix_of_iso(summary["switch"]);
	const std::vector<std::string> first = summary["slots"][0]["tracks"];
	const std::vector<std::string> second = summary["slots"][1]["tracks"];
	size_t in_first = 0;
	size_t in_second = 0;
	for (const json &play : plays) {
		const double started = unix_of_compact(play["iso8601_started_playing_at"]);
		const std::string id = play["track_id"];
		const auto second_at = std::find(second.begin(), second.end(), id);
		const bool near_switch = started > switch_at - CROSSFADE_SECONDS - 1 && started < switch_at + 1;
		if (second_at == second.end() && (started < switch_at || near_switch)) {
			EXPECT_EQ(in_second, 0u) << "a first-slot track after the second slot began: " << plays.dump(1);
			EXPECT_EQ(id, first[in_first++ % first.size()]) << started << " " << plays.dump(1);
		} else if (second_at != second.end() && (started >= switch_at || near_switch)) {
			if (in_second == 0)
				in_second = static_cast<size_t>(second_at - second.begin());
			EXPECT_EQ(id, second[in_second++ % second.size()]) << started << " " << plays.dump(1);
		} else {
			ADD_FAILURE() << id << " started at " << started << ", in the other slot: " << plays.dump(1);
		}
	}
	EXPECT_GE(in_first, 1u);
	EXPECT_GE(in_second, 1u);
}

// The demo's cut as its summary tells it.
struct network_cut {
	double cut_at = 0;
	double restored_at = 0;
	double clock_moved = 0;
	json record;

	// A time on the player's clock in real time: the clock moved on after
	// the restore, at the player's next exchange with the auth host.
	double real_of_player(double t) const { return t > restored_at + clock_moved / 2 ? t - clock_moved : t; }
};

network_cut read_cut(const json &summary)
{
	const json &network = summary.value("network", json::object());
	return {network.value("cut_at_unix", 0.0), network.value("restored_at_unix", 0.0),
		network.value("clock_moved_seconds", 0.0), network};
}

// The longest time over [from, to] in which the WAV grew by less than the
// time itself: what the player did not play.
double most_unplayed(const std::vector<sample> &samples, double from, double to)
{
	double most = 0;
	for (size_t i = 0; i < samples.size(); ++i)
		for (size_t j = i + 1; j < samples.size(); ++j)
			if (samples[i].at >= from && samples[j].at <= to)
				most = std::max(most, samples[j].at - samples[i].at -
							      (samples[j].wav_frames - samples[i].wav_frames) / HOST_RATE);
	return most;
}

// The longest run of near-silent tenths of a second in frames [first, end).
size_t longest_silence_tenths(const std::vector<int16_t> &pcm, size_t first, size_t end)
{
	constexpr size_t TENTH = HOST_RATE / 10;
	size_t silent = 0;
	size_t longest = 0;
	for (size_t at = first; at + TENTH <= end; at += TENTH) {
		silent = channel_rms(pcm, HOST_CHANNELS, 0, at, TENTH) < 100 ? silent + 1 : 0;
		longest = std::max(longest, silent);
	}
	return longest;
}

TEST_F(Appliance, PlaysThroughTheCutFromTheCacheInTheSchedulesOrder)
{
	ASSERT_EQ(status_, 0) << *output_;
	const json summary = read_json(file("summary.json"));
	const network_cut cut = read_cut(summary);
	ASSERT_GT(cut.restored_at, cut.cut_at) << *output_;
	std::vector<std::string> kinds;
	for (const json &phase : cut.record["phases"])
		kinds.push_back(phase["kind"]);
	EXPECT_EQ(kinds, (std::vector<std::string>{"refuse", "silent"}));
	EXPECT_TRUE(cut.record["first_slot_downloaded_before"].get<bool>());
	const std::vector<sample> samples = read_samples(file("samples.json"));
	ASSERT_FALSE(samples.empty());

	// The host writes only what the player gives it: at the sample rate
	// through the cut, no second missing anywhere in it; and what it gave
	// is never silent for a second, the crossfades leave no gap.
	EXPECT_LE(most_unplayed(samples, cut.cut_at, cut.restored_at), 1.0) << "seconds";
	const std::vector<int16_t> pcm = host_wav_samples(file("demo.wav"));
	const auto first_frame = static_cast<size_t>(sampled_at(samples, cut.cut_at, &sample::wav_frames));
	const auto end_frame = std::min(static_cast<size_t>(sampled_at(samples, cut.restored_at, &sample::wav_frames)),
					pcm.size() / HOST_CHANNELS);
	EXPECT_LE(longest_silence_tenths(pcm, first_frame, end_frame), 10u) << "tenths of a second";

	// The tracks heard in the cut are the first slot's, in its order, more
	// than the player had planned when the cut began.
	const std::vector<std::string> first = summary["slots"][0]["tracks"];
	std::vector<std::string> during;
	for (const heard_run &run : heard_runs(pcm))
		if ((run.first + run.end) / 2 >= first_frame && (run.first + run.end) / 2 < end_frame)
			during.push_back(run.id);
	EXPECT_GT(during.size(), PLANNED_PLAYS) << ::testing::PrintToString(during);
	for (size_t i = 1; i < during.size(); ++i) {
		const auto at = std::find(first.begin(), first.end(), during[i - 1]);
		ASSERT_NE(at, first.end()) << ::testing::PrintToString(during);
		EXPECT_EQ(during[i], first[(static_cast<size_t>(at - first.begin()) + 1) % first.size()])
			<< ::testing::PrintToString(during);
	}
}

TEST_F(Appliance, ReportsEachPlayOfTheCutOnceAfterIt)
{
	ASSERT_EQ(status_, 0) << *output_;
	const network_cut cut = read_cut(read_json(file("summary.json")));
	ASSERT_GT(cut.restored_at, cut.cut_at) << *output_;

	// Nothing reached the back end during the cut (but what was on its way
	// as it began); each play of the run was taken once, by its id, those
	// started in the cut after it.
	std::map<std::string, std::vector<double>> accepted;
	std::vector<std::string> reached;
	for (const json &request : read_json(file("requests.json"))) {
		const double at = request.value("at", 0.0);
		if (at > cut.cut_at + 1 && at < cut.restored_at)
			reached.push_back(request.value("service", "") + " " + request.value("target", ""));
		const json body = json::parse(request.value("body", ""), nullptr, false);
		if (request["service"] == "radio" && request["status"] == 201 && body.is_object())
			accepted[body.value("scrobble_id", "")].push_back(at);
	}
	EXPECT_TRUE(reached.empty()) << ::testing::PrintToString(reached);
	size_t offline_plays = 0;
	for (const json &play : read_json(file("scrobbles.json"))) {
		const double started = unix_of_compact(play["iso8601_started_playing_at"]);
		const std::vector<double> &taken = accepted[play["scrobble_id"]];
		EXPECT_EQ(taken.size(), 1u) << play.dump();
		if (started > cut.cut_at + 1 && started < cut.restored_at - 1 && !taken.empty()) {
			++offline_plays;
			EXPECT_GE(taken.front(), cut.restored_at) << play.dump();
		}
	}
	EXPECT_GT(offline_plays, PLANNED_PLAYS);

	// The tries of the cut left the radio host's ten-minute window short
	// of its limit (a full one holds the reports back for up to its ten
	// minutes), and every play made in it was reported within a minute of
	// the restore in real time; the summary says when the last one was.
	bool window_full = false;
	std::istringstream log(read_text(file("player.log")));
	for (std::string line; std::getline(log, line);) {
		const size_t errors = line.find("errors 10m: ");
		if (line.find("Denying request since too many requests") != std::string::npos &&
		    line.find("scrobbled_tracks") != std::string::npos && errors != std::string::npos &&
		    std::atoi(line.c_str() + errors + 12) >= ERROR_LIMIT_10MIN)
			window_full = true;
	}
	EXPECT_FALSE(window_full) << "the cut filled the radio host's error window";
	const json &reports = cut.record["offline_reports"];
	EXPECT_GE(reports.value("plays", 0), static_cast<int>(offline_plays)) << reports.dump();
	EXPECT_EQ(reports.value("reported", 0), reports.value("plays", -1)) << reports.dump();
	ASSERT_TRUE(reports["last_reported_after_restore_s"].is_number()) << reports.dump();
	EXPECT_LE(reports["last_reported_after_restore_s"].get<double>(), REPORTED_AFTER_RETURN_SECONDS)
		<< reports.dump();
}

TEST_F(Appliance, SaysItIsOfflineDuringTheCutAndWorksNoHarder)
{
	ASSERT_EQ(status_, 0) << *output_;
	const network_cut cut = read_cut(read_json(file("summary.json")));
	ASSERT_GT(cut.restored_at, cut.cut_at) << *output_;

	// The troubles the host read and the troubleshooting page.
	bool told = false;
	for (const json &trouble : cut.record["looked_at"]["troubles"])
		if (trouble.get<std::string>().starts_with("Connected to Quellmoor services|1|0|"))
			told = true;
	EXPECT_TRUE(told) << cut.record["looked_at"].dump(1);
	const std::string page = read_text(file("trouble.html"));
	const size_t check = page.find("Connected to Quellmoor services");
	ASSERT_NE(check, std::string::npos) << page;
	const size_t row = page.rfind("<tr", check);
	ASSERT_NE(row, std::string::npos) << page;
	EXPECT_NE(page.substr(row, check - row).find("warning"), std::string::npos) << page.substr(row);

	// No more CPU, on the application thread or in all, and no more log
	// lines than online: the cut after its first 10 s against the 20 s
	// before it.
	const std::vector<sample> samples = read_samples(file("samples.json"));
	const auto before = [&](double sample::*value) { return rate_over(samples, cut.cut_at - 20, cut.cut_at, value); };
	const auto during = [&](double sample::*value) {
		return rate_over(samples, cut.cut_at + 10, cut.restored_at, value);
	};
	EXPECT_LT(during(&sample::cpu_s), before(&sample::cpu_s) * 1.5 + 0.05) << "CPU seconds a second";
	EXPECT_LT(during(&sample::loop_cpu_s), before(&sample::loop_cpu_s) * 1.5 + 0.05)
		<< "the application thread's CPU seconds a second";
	EXPECT_LT(during(&sample::log_lines) * 60, before(&sample::log_lines) * 60 * 2 + 30) << "log lines a minute";
}

TEST_F(Appliance, ThePushedVolumeChangeLowersWhatIsHeard)
{
	ASSERT_EQ(status_, 0) << *output_;
	const json summary = read_json(file("summary.json"));
	const std::vector<int16_t> pcm = host_wav_samples(file("demo.wav"));
	// The push lies 20 s into the run, inside the second play or later.
	const double pushed = unix_of_iso(summary["volume"]["pushed_at"]);
	const auto frame = static_cast<size_t>(sampled_at(read_samples(file("samples.json")), pushed, &sample::wav_frames));
	const size_t span = 2 * HOST_RATE;
	ASSERT_GT(frame, 4 * static_cast<size_t>(HOST_RATE));
	ASSERT_LT((frame + 4 * HOST_RATE) * HOST_CHANNELS, pcm.size());
	const double before = channel_rms(pcm, HOST_CHANNELS, 0, frame - 4 * HOST_RATE, span);
	const double after = channel_rms(pcm, HOST_CHANNELS, 0, frame + 2 * HOST_RATE, span);
	EXPECT_GT(before, 1000.0);
	EXPECT_LT(after, before * 0.6) << "before " << before << " after " << after;
}

TEST_F(Appliance, MetricsErrorsPagesAndTheLogAreAsTheBackEndExpects)
{
	ASSERT_EQ(status_, 0) << *output_;
	const std::string metrics = read_text(file("metrics.txt"));
	ASSERT_FALSE(metrics.empty()) << "no metrics upload arrived";
	if (const auto problems = promtool_problems(metrics)) {
		EXPECT_TRUE(problems->empty()) << ::testing::PrintToString(*problems);
	}

	// Besides the start's, only what the cut explains: errors raised while
	// the line was down or as its held connections were reset on restore,
	// reported once it was back.
	const json summary = read_json(file("summary.json"));
	const network_cut cut = read_cut(summary);
	for (const json &error : read_json(file("errors.json"))) {
		if (error.value("cause", "") == "DEVICE_ERROR_RESTARTED")
			continue;
		const double occurred = cut.real_of_player(unix_of_compact(error.value("iso8601_occurred_at", "")));
		EXPECT_GE(occurred, cut.cut_at - 1) << error.dump();
		EXPECT_LE(occurred, cut.restored_at + 30) << error.dump();
	}

	const json pages = read_json(file("pages.json"));
	ASSERT_TRUE(pages.is_object());
	for (const auto &[page, status] : pages.items())
		EXPECT_EQ(status, 200) << page;
	EXPECT_EQ(read_text(file("timeline.png")).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8))
		<< summary.value("screenshot_failure", json()).dump();

	// Every module shut down (the DSP chain's teardown once failed on the
	// ended playback thread).
	const std::string log = read_text(file("player.log"));
	EXPECT_EQ(log.find("Unable to shutdown module"), std::string::npos);

	// Every credential the back end saw: bearer tokens, the pairing token
	// the player signed in with.
	size_t credentials = 0;
	for (const json &request : read_json(file("requests.json"))) {
		std::vector<std::string> secrets;
		const std::string bearer = request["headers"].value("authorization", "");
		if (bearer.starts_with("Bearer "))
			secrets.push_back(bearer.substr(7));
		if (request["path"] == "/auth") {
			const json body = json::parse(request.value("body", ""), nullptr, false);
			if (body.is_object())
				secrets.push_back(body.value("username", ""));
		}
		for (const std::string &secret : secrets) {
			if (secret.size() < 16)
				continue;
			++credentials;
			EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds a credential of " << request["path"];
		}
	}
	EXPECT_GT(credentials, 0u);
}

} // namespace
} // namespace qarn::test
