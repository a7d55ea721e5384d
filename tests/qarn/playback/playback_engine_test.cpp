// The playback module with the real engine: three Ogg Vorbis tracks of
// distinct tones, streamed from a loopback HTTPS content service, queued
// through the timeline and played through the real DSP chain. What the host
// received is measured: the order of the tones, their lengths, no gap.

#include "tests/qarn/playback/real_engine_fixture.h"
#include "tests/support/captured_log.h"

using namespace qarn;
using namespace qarn::test;

namespace {

constexpr double TRACK_TONES[] = {440.0, 660.0, 990.0};

class playback_engine_test : public real_engine_fixture {
protected:
	void start_playing(int32_t crossfade_secs)
	{
		real_engine_fixture::start_playing(crossfade_secs,
						   {track_of(TRACK_TONES[0]), track_of(TRACK_TONES[1]), track_of(TRACK_TONES[2])});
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
		out.first = first_audible(out.pcm);
		out.frames = end_audible(out.pcm) - std::min(out.first, end_audible(out.pcm));
		return out;
	}
};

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

// The host takes audio at a device's pace, so the chain holds the outgoing
// track's end when the next one begins. The tracks are long enough for the
// chain to hold a whole fade of each.
TEST_F(playback_engine_test, WithCrossfadeEachTrackFadesIntoTheNextOverTheCrossfadeLength)
{
	constexpr int32_t CROSSFADE_SECS = 1;
	real_engine_fixture::start_playing(CROSSFADE_SECS,
					   {long_track_of(TRACK_TONES[0]), long_track_of(TRACK_TONES[1]),
					    long_track_of(TRACK_TONES[2])},
					   LONG_SECONDS);
	ASSERT_TRUE(play_paced_to_the_end());
	const audible out = measured();
	// Each boundary folds a crossfade length of the two tracks into one.
	EXPECT_NEAR(static_cast<double>(out.frames) / TRACK_RATE, 3 * LONG_SECONDS - 2 * CROSSFADE_SECS, 0.05);

	// Where both tones of a boundary are heard, in 20 ms windows: the fade
	// but its ends, where one of them is below a tenth of its full level.
	constexpr size_t WINDOW = TRACK_RATE / 50;
	const double full = tone_level(out.pcm, 2, 0, out.first + TRACK_RATE, WINDOW, TRACK_TONES[0], TRACK_RATE);
	for (size_t i = 0; i + 1 < std::size(TRACK_TONES); ++i) {
		SCOPED_TRACE(TRACK_TONES[i]);
		size_t both = 0;
		size_t first_both = 0;
		for (size_t at = out.first; at + WINDOW < out.first + out.frames; at += WINDOW) {
			if (tone_level(out.pcm, 2, 0, at, WINDOW, TRACK_TONES[i], TRACK_RATE) > 0.1 * full &&
			    tone_level(out.pcm, 2, 0, at, WINDOW, TRACK_TONES[i + 1], TRACK_RATE) > 0.1 * full) {
				if (both++ == 0)
					first_both = at - out.first;
			}
		}
		EXPECT_NEAR(static_cast<double>(both * WINDOW) / TRACK_RATE, 0.8 * CROSSFADE_SECS, 0.1);
		// The fade ends where the outgoing track ends (a short window lets a
		// little of one tone into the other's measure: hence the margin).
		const double fade_start = static_cast<double>(i + 1) * (LONG_SECONDS - CROSSFADE_SECS);
		EXPECT_NEAR(static_cast<double>(first_both) / TRACK_RATE, fade_start + 0.1 * CROSSFADE_SECS, 0.1);
	}
	for (int32_t i = 0; i < 3; ++i)
		EXPECT_NEAR(to_seconds(entry(FIRST_POS + i).played_time), LONG_SECONDS, 0.05) << i;
}

namespace {

struct quit_case {
	const char *name;
	// Seconds from the first track's end in the output; none: as soon as
	// the first track has stopped, which may be before the second one's
	// audio has reached the chain.
	std::optional<double> at_seconds;
};

void PrintTo(const quit_case &c, std::ostream *os)
{
	*os << c.name;
}

class playback_crossfade_quit_test : public real_engine_fixture, public ::testing::WithParamInterface<quit_case> {};

} // namespace

// With crossfade on the chain holds up to a crossfade length and more ahead
// of the output, and during a fade the tails of both tracks: a quit writes
// what the host took of each track, not what the engine handed the chain.
TEST_P(playback_crossfade_quit_test, WritesWhatWasHeardOfBothTracks)
{
	constexpr int32_t CROSSFADE_SECS = 1;
	const quit_case &c = GetParam();
	test::captured_log log;
	real_engine_fixture::start_playing(CROSSFADE_SECS, {long_track_of(TRACK_TONES[0]), long_track_of(TRACK_TONES[1])},
					   LONG_SECONDS);
	// As a device takes audio, 10 ms in each 10 ms tick, so that the chain
	// holds what the engine decoded ahead. The output is silent until the
	// first track's stream has started.
	std::optional<size_t> first_end;
	size_t at = std::numeric_limits<size_t>::max();
	host_takes(0);
	ASSERT_TRUE(step_until([&] {
		if (!first_end && frames_out() > 0 && end_audible(rec->taken_samples()) > 1) {
			first_end = first_audible(rec->taken_samples()) + LONG_FRAMES;
			if (c.at_seconds)
				at = static_cast<size_t>(static_cast<double>(*first_end) + *c.at_seconds * TRACK_RATE);
		}
		if (!c.at_seconds && entry(FIRST_POS).has_flags(timeline_flag::Stopped))
			at = frames_out();
		rec->allow(2 * std::min<size_t>(TRACK_RATE / 100, at - std::min(at, frames_out())));
		return frames_out() >= at;
	}));
	ASSERT_EQ(frames_out(), at);
	ASSERT_TRUE(first_end);
	// The fade ends with the first track; how long it was the chain says (a
	// stream that starts late leaves less of the first track to fade).
	size_t fade_frames = 0;
	for (const std::string &text : log.texts(LOG_AUDIO, log_severity::INFO))
		if (const size_t found = text.find("fade_length_samples: "); found != std::string::npos)
			fade_frames = std::stoul(text.substr(found + 21)) / 2;
	if (c.at_seconds > -CROSSFADE_SECS) {
		ASSERT_GT(static_cast<double>(fade_frames), -*c.at_seconds * TRACK_RATE) << "no fade under way";
	}
	const size_t heard_of_first = std::min(at, *first_end) - (*first_end - LONG_FRAMES);
	const size_t heard_of_second = at - std::min(at, *first_end - fade_frames);

	app->get_session()->request_quit("test", QARN_FFL);
	ASSERT_TRUE(app->loop_iteration(qarn_now(), NS_PER_MS));
	ASSERT_EQ(playback->run_jobs(), nullptr);
	// Within a frame or two of the output.
	EXPECT_NEAR(to_seconds(entry(FIRST_POS).played_time), static_cast<double>(heard_of_first) / TRACK_RATE,
		    2.0 / TRACK_RATE);
	EXPECT_NEAR(to_seconds(entry(FIRST_POS + 1).played_time), static_cast<double>(heard_of_second) / TRACK_RATE,
		    2.0 / TRACK_RATE);
}

INSTANTIATE_TEST_SUITE_P(, playback_crossfade_quit_test,
			 ::testing::Values(quit_case{"as_the_first_track_stops", std::nullopt},
					   quit_case{"before_the_fade", -1.5}, quit_case{"inside_the_fade", -0.5},
					   quit_case{"after_the_fade", 0.5}),
			 [](const ::testing::TestParamInfo<quit_case> &info) { return std::string(info.param.name); });
