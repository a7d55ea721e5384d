#pragma once

// The playback module with the real engine: Ogg Vorbis tracks made by sox,
// streamed from the loopback back end's content service, queued through the
// timeline and played through the real DSP chain into the recording host
// output. The test is the playback thread; the host takes what the test
// allows, so a test can hold the output at a chosen point of a track.

#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/engine_core/kelvane_engine.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/event.h"
#include "qarn/interfaces/monitor_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/request/request_manager.h"
#include "qarn/session_file.h"
#include "qarn/socket/ssl_context.h"
#include "tests/qarn/engine_decode/track_files.h"
#include "tests/qarn/playback/playback_fixture.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/support/protoc_decode.h"
#include "tests/support/socket_peers.h"
#include "tests/support/tone.h"

#include "util/nlohmann_json.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

namespace qarn::test {

class real_engine_fixture : public playback_fixture {
public:
	// The timeline's first play position and the tracks' rate and length.
	static constexpr int32_t FIRST_POS = 1000;
	static constexpr int32_t TRACK_RATE = 44100;
	static constexpr double TRACK_SECONDS = 2.0;
	// A track whose content tells the position: LOW_HALF Hz for its first
	// second, HIGH_HALF Hz for its second.
	static constexpr double LOW_HALF = 660.0;
	static constexpr double HIGH_HALF = 880.0;
	static constexpr const char *HALVES = "t660-880";
	// Tracks that fail: the service has no such track; the bytes are no audio.
	static constexpr const char *MISSING = "missing";
	static constexpr const char *GARBAGE = "garbage";

protected:
	static std::string track_of(double freq) { return "t" + std::to_string(static_cast<int>(freq)); }
	// The same tones, long enough to fade in and out whole.
	static constexpr double LONG_SECONDS = 4.0;
	static constexpr auto LONG_FRAMES = static_cast<size_t>(LONG_SECONDS * TRACK_RATE);
	// Within a frame or two of the host's output, in seconds.
	static constexpr double FRAMES = 2.0 / TRACK_RATE;
	static std::string long_track_of(double freq) { return track_of(freq) + "-long"; }
	// Tracks for a fade of several seconds: songs longer than it and a
	// jingle shorter.
	static constexpr double SONG_SECONDS = 9.0;
	static constexpr double JINGLE_SECONDS = 3.0;
	static std::string song_of(double freq) { return track_of(freq) + "-song"; }
	static std::string jingle_of(double freq) { return track_of(freq) + "-jingle"; }

	static void SetUpTestSuite()
	{
		files = std::make_unique<scratch_dir>();
		const scratch_dir &dir = *files;
		for (const double freq : {440.0, 660.0, 990.0}) {
			write_bytes(dir / track_of(freq), tone_bytes({"ogg", freq, TRACK_SECONDS, TRACK_RATE, 2}));
			write_bytes(dir / long_track_of(freq), tone_bytes({"ogg", freq, LONG_SECONDS, TRACK_RATE, 2}));
			write_bytes(dir / song_of(freq), tone_bytes({"ogg", freq, SONG_SECONDS, TRACK_RATE, 2}));
			write_bytes(dir / jingle_of(freq), tone_bytes({"ogg", freq, JINGLE_SECONDS, TRACK_RATE, 2}));
		}
		// Served as Ogg, decodes as nothing.
		write_text(dir / GARBAGE, std::string(20000, 'x'));
		// sox joins the two halves into one Vorbis stream.
		const double half = TRACK_SECONDS / 2;
		write_bytes(dir / "low.wav", tone_bytes({"wav", LOW_HALF, half, TRACK_RATE, 2}));
		write_bytes(dir / "high.wav", tone_bytes({"wav", HIGH_HALF, half, TRACK_RATE, 2}));
		EXPECT_TRUE(run_shell(dir.path(), "sox low.wav high.wav -t ogg " + std::string(HALVES)));
		// The content service holds them all but MISSING, each tagged
		// "<id>-v1".
		nlohmann::json tracks;
		const auto serve = [&](const std::string &id) {
			tracks[id] = {{"audio", {{"file", (dir / id).string()}}}, {"etag", "\"" + id + "-v1\""}};
		};
		for (const double freq : {440.0, 660.0, 990.0}) {
			serve(track_of(freq));
			serve(long_track_of(freq));
			serve(song_of(freq));
			serve(jingle_of(freq));
		}
		serve(GARBAGE);
		serve(HALVES);
		peer = new backend_peer(nlohmann::json{{"tokens", {TOKEN}}, {"tracks", tracks}});
	}
	static void TearDownTestSuite()
	{
		delete peer;
		peer = nullptr;
		files.reset();
	}

	static void write_bytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes)
	{
		std::ofstream(path, std::ios::binary)
			.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	}

	// What a test adds to the configuration and the zone of start_playing
	// before the application starts (app is made by then).
	virtual void before_start(qarn_config &, fake_soundzone &) {}

	// The module starts the real engine, over the loopback service; the
	// tracks, each track_seconds long, follow each other in the timeline
	// from first_pos on: FIRST_POS, or after what an earlier life of the
	// test left in it.
	void start_playing(int32_t crossfade_secs, const std::vector<std::string> &tracks,
			   double track_seconds = TRACK_SECONDS)
	{
		// A test may play several times, each from a fresh recording.
		rec = std::make_shared<audio_recording>();
		started.clear();
		stopped.clear();
		start([&](qarn_config &config, fake_soundzone &zone) {
			config.set_string(config_level::ARGUMENT, peer->url("content"), "content_host", nullptr);
			config.set_int(config_level::ARGUMENT, crossfade_secs, "crossfade_length", nullptr);
			before_start(config, zone);
		});
		// The real authentication module signs in for its token itself.
		if (auto *auth = app->find<fake_auth>())
			auth->token = TOKEN;
		qarn_application *a = app.get();
		playback->make_engine = [a] {
			return qarn_engine_kelvane::create(engine_peers{a, a->find<qarn_diskcache_interface>(), a->find<qarn_monitor_interface>(),
									  a->find<qarn_request_manager_interface>()->context()}, a->get_loop());
		};
		track_db = app->find<fake_track_db>();
		ASSERT_NE(track_db, nullptr);
		app->add_event_listener("track-events", [this](const qarn_event &event) -> ret_t {
			if (event.type == TRACK_STARTED)
				started.push_back(event.get_data<qarn_event_track_started>().track_id);
			else if (event.type == TRACK_STOPPED)
				stopped.push_back(event.get_data<qarn_event_track_stopped>().track_id);
			return {};
		});
		const time_point_ns now = qarn_now();
		const auto length = static_cast<duration_ns>(track_seconds * 1e9);
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		first_pos = timeline->get_entries().get_last_play_pos();
		for (size_t i = 0; i < tracks.size(); ++i) {
			track_db->add(tracks[i]);
			qarn_timeline_entry entry = radio_entry_of(tracks[i], timeline_flag::None,
								   now + static_cast<duration_ns>(i) * length, length);
			entry.content_provider = content_provider_id::KELVANE;
			entry.bitrate = bitrate_t::HIGH;
			ASSERT_EQ(timeline->get_entries().append_entry(entry), nullptr);
		}
		last_pos = first_pos + static_cast<int32_t>(tracks.size()) - 1;
	}

	qarn_timeline_entry entry(int32_t pos)
	{
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		const qarn_timeline_entry *e = timeline->get_entries().get(pos);
		return e != nullptr ? *e : qarn_timeline_entry{};
	}

	// The stop events of the entry, in order.
	static std::vector<const qarn_playback_event_stop *> stop_events(const qarn_timeline_entry &e)
	{
		std::vector<const qarn_playback_event_stop *> stops;
		for (const auto &event : e.playback_events.events())
			if (const auto *stop = dynamic_cast<const qarn_playback_event_stop *>(event.get()))
				stops.push_back(stop);
		return stops;
	}

	// The entry's played time and its one stop event say heard (seconds).
	static void expect_heard(const qarn_timeline_entry &e, double heard, double tolerance)
	{
		EXPECT_NEAR(to_seconds(e.played_time), heard, tolerance);
		const std::vector<const qarn_playback_event_stop *> stops = stop_events(e);
		ASSERT_EQ(stops.size(), 1u) << "one stop of the play";
		EXPECT_NEAR(to_seconds(stops[0]->position), heard, tolerance);
	}

	// A quit as the application asks for it, and the playback thread's
	// part of it.
	void quit_now()
	{
		app->get_session()->request_quit("test", QARN_FFL);
		ASSERT_TRUE(app->loop_iteration(qarn_now(), NS_PER_MS));
		ASSERT_EQ(playback->run_jobs(), nullptr);
	}

	// The entry at pos as the session file on the disk holds it, which is
	// what a kill leaves; none while the file holds no such entry.
	std::optional<qarn_timeline_entry> saved_entry(int32_t pos) const
	{
		return saved_entry_in(app->get_session()->get_state_file_path(SESSION_FILE_NAME), pos);
	}
	// The same of the session file at path.
	static std::optional<qarn_timeline_entry> saved_entry_in(const std::string &path, int32_t pos)
	{
		std::ifstream in(path, std::ios::binary);
		const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
		for (const std::string &record : split_delimited_records(bytes)) {
			module_data_entry module;
			timeline_module_data data;
			if (!module.ParseFromString(record) || module.module_name() != "timeline" ||
			    !module.data().UnpackTo(&data))
				continue;
			const int64_t at = int64_t{pos} - data.offset();
			if (at >= 0 && at < data.entries_size())
				return qarn_timeline_entry::unpack_data(data.entries(static_cast<int>(at)));
		}
		return std::nullopt;
	}

	// Steps until the session file holds the entry at pos with that played
	// time (within tolerance), as the player's own saves write it; the entry
	// it holds at the bound otherwise.
	std::optional<qarn_timeline_entry> step_until_saved(int32_t pos, duration_ns played, duration_ns tolerance)
	{
		std::optional<qarn_timeline_entry> saved;
		int turn = 0;
		(void)step_until([&] {
			// The file is read now and then, not at every tick.
			if (turn++ % 20 != 0)
				return false;
			saved = saved_entry(pos);
			return saved && std::abs(saved->played_time - played) <= tolerance;
		});
		return saved;
	}

	// One tick and the network's turn.
	void step()
	{
		tick();
		EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	}

	// Steps until done says so, within a bound; false at the bound.
	bool step_until(const std::function<bool()> &done)
	{
		const time_point_ns give_up = steady_now() + 30 * NS_PER_SEC;
		while (steady_now() < give_up) {
			if (done())
				return true;
			step();
		}
		return false;
	}

	// Ticks until the last track (or the one at until) has stopped and the
	// chain has let go of what it held, or the bound.
	bool play_to_the_end(std::optional<int32_t> until = std::nullopt)
	{
		rec->allow_all();
		int after_end = 0;
		return step_until([&] {
			if (entry(until.value_or(last_pos)).has_flags(timeline_flag::Stopped))
				++after_end;
			return after_end >= 100;
		});
	}

	// As play_to_the_end, with the host taking 10 ms of audio in each 10 ms
	// tick as a device does: the chain holds what the engine decoded ahead.
	bool play_paced_to_the_end()
	{
		host_takes(0);
		int after_end = 0;
		return step_until([&] {
			rec->allow(2 * TRACK_RATE / 100);
			if (entry(last_pos).has_flags(timeline_flag::Stopped))
				++after_end;
			return after_end >= 300;
		});
	}

	// The host takes exactly this much from now on and nothing more: the
	// test stands at a chosen point of the output.
	void host_takes(size_t frames)
	{
		std::lock_guard lock(rec->mutex);
		rec->budget = frames * 2;
	}
	size_t frames_out() const { return rec->taken_samples().size() / 2; }
	// Plays until the host has taken the given frames, with the entry at
	// pos playing.
	bool hold_at(size_t frames, int32_t pos)
	{
		host_takes(frames);
		const bool held = step_until(
			[&] { return frames_out() >= frames && entry(pos).has_flags(timeline_flag::Playing); });
		if (!held)
			ADD_FAILURE() << "held " << frames_out() << " of " << frames << ", flags "
				      << timeline_entry_flags_to_string(entry(pos));
		return held;
	}

	// Runs a command as the dispatcher runs one on the playback thread.
	ret_t command(const char *name, qarn_cmd_args args = {})
	{
		qarn_cmd_def def;
		if (ret_t r = app->find<qarn_cmd_interface>()->get_def(name, def))
			return r;
		ret_t result = QARN_RET(FAIL, "the command did not complete");
		def.handler(std::move(args), [&result](const ret_t &r) { result = r; });
		return result;
	}

	// The frame from which on a 10 ms window of the output holds freq
	// cleanly (in the left channel), searching in 1 ms steps from first;
	// nullopt when it never does.
	static std::optional<size_t> tone_from(const std::vector<int32_t> &pcm, size_t first, double freq)
	{
		constexpr size_t WINDOW = TRACK_RATE / 100;
		constexpr size_t STEP = TRACK_RATE / 1000;
		for (size_t at = first; (at + WINDOW) * 2 <= pcm.size(); at += STEP)
			if (tone_snr_db(pcm, 2, 0, at, WINDOW, freq, TRACK_RATE) > 20.0)
				return at;
		return std::nullopt;
	}
	// The frame of the first audible sample.
	static size_t first_audible(const std::vector<int32_t> &pcm)
	{
		const auto it = std::ranges::find_if(pcm, [](int32_t v) { return std::abs(static_cast<int64_t>(v)) > 100; });
		return static_cast<size_t>(it - pcm.begin()) / 2;
	}
	// The frame after the last audible sample.
	static size_t end_audible(const std::vector<int32_t> &pcm)
	{
		const auto it = std::ranges::find_if(pcm.rbegin(), pcm.rend(),
						     [](int32_t v) { return std::abs(static_cast<int64_t>(v)) > 100; });
		return static_cast<size_t>(pcm.rend() - it + 1) / 2;
	}

	// The kinds of all events of the entry at pos, and the reason names and
	// positions of its stop events.
	struct entry_events {
		std::vector<std::string> kinds;
		std::vector<std::string> stop_reasons;
		std::vector<int64_t> stop_positions_ms;
	};
	entry_events events_of(int32_t pos)
	{
		entry_events out;
		const qarn_timeline_entry e = entry(pos);
		for (const auto &event : e.playback_events.events()) {
			const nlohmann::json json = event->to_json();
			const std::string kind = json.begin().key();
			// A pause event that ends a pause is a resume.
			out.kinds.push_back(kind == "pause" && !json["pause"]["paused"].get<bool>() ? "resume" : kind);
			if (kind == "stop") {
				out.stop_reasons.push_back(json["stop"]["reason"].get<std::string>());
				out.stop_positions_ms.push_back(json["stop"]["positionMs"].get<int64_t>());
			}
		}
		return out;
	}

	static constexpr const char *TOKEN = "tok-1";
	static backend_peer *peer;
	static inline std::unique_ptr<scratch_dir> files;
	fake_track_db *track_db = nullptr;
	// Where start_playing placed its first and last tracks.
	int32_t first_pos = FIRST_POS;
	int32_t last_pos = FIRST_POS;
	// The track ids of TRACK_STARTED and TRACK_STOPPED, in firing order.
	std::vector<std::string> started;
	std::vector<std::string> stopped;
};

inline backend_peer *real_engine_fixture::peer = nullptr;

} // namespace qarn::test
