// The playback module with the real engine: three Ogg Vorbis tracks of
// distinct tones, streamed from a loopback HTTPS content service, queued
// through the timeline and played through the real DSP chain. What the host
// received is measured: the order of the tones, their lengths, no gap.

#include "qarn/config.h"
#include "qarn/engine/core/kelvane_engine.h"
#include "qarn/socket/ssl_context.h"
#include "tests/qarn/engine/decode/track_files.h"
#include "tests/qarn/playback/module/playback_fixture.h"
#include "tests/support/socket_peers.h"

#include <algorithm>
#include <fstream>

using namespace qarn;
using namespace qarn::test;

namespace {

// The timeline's first play position, the tracks' rate, length and tones.
constexpr int32_t FIRST_POS = 1000;
constexpr int32_t TRACK_RATE = 44100;
constexpr double TRACK_SECONDS = 2.0;
constexpr double TRACK_TONES[] = {440.0, 660.0, 990.0};

std::string track_of(double freq)
{
	return "t" + std::to_string(static_cast<int>(freq));
}

class playback_engine_test : public playback_fixture {
protected:
	static void SetUpTestSuite()
	{
		dir = new scratch_dir();
		pki = new test_pki(dir->path());
		set_extra_trusted_pem(pki->ca_pem());
		const std::filesystem::path tracks = *dir / "tracks";
		std::filesystem::create_directories(tracks);
		for (const double freq : TRACK_TONES) {
			const std::vector<uint8_t> &bytes = tone_bytes({"ogg", freq, TRACK_SECONDS, TRACK_RATE, 2});
			std::ofstream(tracks / track_of(freq), std::ios::binary)
				.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
		}
		server = new child_process({"python3", std::string(VANTREL_TEST_SOURCE_DIR) + "/qarn/engine/core/track_server.py",
					    pki->path("good.crt"), pki->path("server.key"), tracks.string()},
					   *dir / "server.log", dir->path());
		port = announced_port(*server);
		ASSERT_NE(port, 0);
	}
	static void TearDownTestSuite()
	{
		delete server;
		delete pki;
		delete dir;
		set_extra_trusted_pem({});
	}

	// The module starts the real engine, over the loopback service; the
	// three tracks follow each other in the timeline.
	void start_playing(int32_t crossfade_secs)
	{
		start([&](qarn_config &config, fake_soundzone &) {
			config.set_string(config_level::ARGUMENT, "https://localhost:" + std::to_string(port), "content_host",
					  nullptr);
			config.set_int(config_level::ARGUMENT, crossfade_secs, "crossfade_length", nullptr);
		});
		auto *auth = app->find<fake_auth>();
		ASSERT_NE(auth, nullptr);
		auth->token = "tok-1";
		qarn_application *a = app.get();
		playback->make_engine = [a] { return qarn_engine_kelvane::create(a, a->get_loop()); };
		track_db = app->find<fake_track_db>();
		ASSERT_NE(track_db, nullptr);
		const time_point_ns now = qarn_now();
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		for (size_t i = 0; i < std::size(TRACK_TONES); ++i) {
			track_db->add(track_of(TRACK_TONES[i]));
			qarn_timeline_entry entry =
				radio_entry_of(track_of(TRACK_TONES[i]), timeline_flag::None,
					       now + static_cast<duration_ns>(i) * static_cast<duration_ns>(TRACK_SECONDS * 1e9),
					       static_cast<duration_ns>(TRACK_SECONDS * 1e9));
			entry.content_provider = content_provider_id::KELVANE;
			entry.bitrate = bitrate_t::HIGH;
			ASSERT_EQ(timeline->get_entries().append_entry(entry), nullptr);
		}
	}

	qarn_timeline_entry entry(int32_t pos)
	{
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		const qarn_timeline_entry *e = timeline->get_entries().get(pos);
		return e != nullptr ? *e : qarn_timeline_entry{};
	}

	// Ticks (and lets the network in between) until the last track has
	// stopped and the chain has let go of what it held, or the bound.
	bool play_to_the_end()
	{
		const time_point_ns give_up = steady_now() + 60 * NS_PER_SEC;
		int after_end = 0;
		while (steady_now() < give_up && after_end < 100) {
			tick();
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
			if (entry(FIRST_POS + 2).has_flags(timeline_flag::Stopped))
				++after_end;
		}
		return after_end >= 100;
	}

	// Frames of the host's output from the first to the last audible one.
	struct audible {
		std::vector<int32_t> pcm;
		size_t first = 0;
		size_t frames = 0;
	};
	audible measured() const
	{
		audible out{rec->taken_samples()};
		const auto loud = [](int32_t v) { return std::abs(static_cast<int64_t>(v)) > 100; };
		const auto begin = std::ranges::find_if(out.pcm, loud);
		const auto end = std::ranges::find_if(out.pcm.rbegin(), out.pcm.rend(), loud).base();
		if (begin < end) {
			out.first = static_cast<size_t>(begin - out.pcm.begin()) / 2;
			out.frames = static_cast<size_t>(end - begin + 1) / 2;
		}
		return out;
	}

	static scratch_dir *dir;
	static test_pki *pki;
	static child_process *server;
	static int port;
	fake_track_db *track_db = nullptr;
};

scratch_dir *playback_engine_test::dir = nullptr;
test_pki *playback_engine_test::pki = nullptr;
child_process *playback_engine_test::server = nullptr;
int playback_engine_test::port = 0;

} // namespace

TEST_F(playback_engine_test, ThreeTracksPlayInTimelineOrderWholeAndWithoutAGap)
{
	start_playing(0);
	ASSERT_TRUE(play_to_the_end());
	const audible out = measured();
	const auto track_frames = static_cast<size_t>(TRACK_SECONDS * TRACK_RATE);
	// Every frame of the three tracks, and nothing more than a few
	// milliseconds of the decoder's edges.
	ASSERT_NEAR(static_cast<double>(out.frames), 3.0 * static_cast<double>(track_frames), TRACK_RATE * 0.01);

	// Each tone in its own third, switching at the track's boundary.
	constexpr size_t WINDOW = 4410;
	for (size_t i = 0; i < std::size(TRACK_TONES); ++i) {
		SCOPED_TRACE(TRACK_TONES[i]);
		for (const size_t at : {i * track_frames + 2 * WINDOW, (i + 1) * track_frames - 2 * WINDOW})
			for (size_t ch = 0; ch < 2; ++ch)
				EXPECT_GT(tone_snr_db(out.pcm, 2, ch, out.first + at, WINDOW, TRACK_TONES[i], TRACK_RATE), 25.0) << at;
	}

	// No gap: every 5 ms of the span carries the tone's level.
	constexpr size_t SLICE = 220;
	const double full = channel_rms(out.pcm, 2, 0, out.first + track_frames / 2, WINDOW);
	size_t quiet = 0;
	for (size_t at = SLICE; at + 2 * SLICE < out.frames; at += SLICE)
		if (channel_rms(out.pcm, 2, 0, out.first + at, SLICE) < 0.5 * full)
			++quiet;
	EXPECT_EQ(quiet, 0u);

	// The timeline followed the engine: each entry started, stopped and
	// played whole; the service's entity tags reached the track database.
	for (int32_t i = 0; i < 3; ++i) {
		SCOPED_TRACE(i);
		const qarn_timeline_entry e = entry(FIRST_POS + i);
		EXPECT_TRUE(e.has_flags(timeline_flag::Started | timeline_flag::Stopped));
		EXPECT_NEAR(to_seconds(e.played_time), TRACK_SECONDS, 0.05);
		EXPECT_STREQ(e.content_type, "ogg_vorbis");
		const std::string id = track_of(TRACK_TONES[i]);
		EXPECT_EQ(track_db->tracks[id].etag, "\"" + id + "-v1\"");
	}
}
