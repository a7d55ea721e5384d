// The playback module with the real engine: three Ogg Vorbis tracks of
// distinct tones, streamed from a loopback HTTPS content service, queued
// through the timeline and played through the real DSP chain. What the host
// received is measured: the order of the tones, their lengths, no gap.

#include "tests/qarn/playback/module/real_engine_fixture.h"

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
