// A fade of several seconds as a shop plays it: the output takes 10 ms of
// audio in each 10 ms tick and the player's clocks move with it. A kill
// inside the fade leaves in the session file what was heard of the fading
// play to within a second; a jingle shorter than the fade between two songs
// leaves each play reported with what the output played of it. The real
// engine and DSP chain, tones and a crossfade of five seconds.

#include "qarn/qarn_task_manager.h"
#include "qarn/session/session.h"
#include "tests/qarn/playback/real_engine_fixture.h"
#include "tests/support/held_clocks.h"
#include "tests/support/killed_life.h"

#include <chrono>
#include <fstream>
#include <map>

using namespace qarn;
using namespace qarn::test;

namespace {

class playback_long_fade_test : public real_engine_fixture {
protected:
	static constexpr int32_t CROSSFADE_SECS = 5;
	static constexpr auto SONG_FRAMES = static_cast<size_t>(SONG_SECONDS * TRACK_RATE);

	// One tick of a device's pace: the host takes up to 10 ms of audio, no
	// further than frame until, and the clocks move 10 ms; a save the tick
	// set going reaches the disk before the next tick, as a disk keeps up
	// with a save every few hundred milliseconds.
	void step_in_time(size_t until = std::numeric_limits<size_t>::max())
	{
		rec->allow(2 * std::min<size_t>(TRACK_RATE / 100, until - std::min(until, frames_out())));
		advance_clocks(10 * NS_PER_MS);
		step();
		std::shared_ptr<qarn_task> save = app->find<qarn_task_manager>()->get_concrete_task(qarn_session::SAVE_TASK);
		ASSERT_NE(save, nullptr);
		const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (save->is_running() && std::chrono::steady_clock::now() < give_up)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
		EXPECT_FALSE(save->is_running()) << "the save never completed";
	}

	// Steps in time until done, within the fixture's bound.
	bool play_in_time_until(const std::function<bool()> &done, size_t until = std::numeric_limits<size_t>::max())
	{
		host_takes(0);
		return step_until([&] {
			if (done())
				return true;
			step_in_time(until);
			return false;
		});
	}

	// The frame of the output where the first track began; none until it has.
	std::optional<size_t> first_start() const
	{
		if (frames_out() == 0 || end_audible(rec->taken_samples()) <= 1)
			return std::nullopt;
		return first_audible(rec->taken_samples());
	}
};

} // namespace

// Killed three seconds into the fade, without the output stopping first:
// what the file holds of the fading play is within a second of what the
// output had played of it, never more.
TEST_F(playback_long_fade_test, AKillInsideTheFadeLeavesWhatWasHeardWithinASecond)
{
	constexpr double INTO_THE_FADE = 3.0;
	const std::string life = dir + "/life.txt";
	run_killed_life([&] {
		const held_clocks held;
		start_playing(CROSSFADE_SECS, {song_of(440.0), song_of(660.0)}, SONG_SECONDS);
		std::optional<size_t> start;
		size_t kill_at = std::numeric_limits<size_t>::max();
		const bool reached = play_in_time_until(
			[&] {
				if (!start && (start = first_start()))
					kill_at = *start + SONG_FRAMES -
						  static_cast<size_t>((CROSSFADE_SECS - INTO_THE_FADE) * TRACK_RATE);
				return frames_out() >= kill_at;
			},
			kill_at);
		EXPECT_TRUE(reached) << frames_out();
		EXPECT_TRUE(entry(FIRST_POS).end_in_chain) << "the first song fades out";
		EXPECT_TRUE(entry(FIRST_POS + 1).has_flags(timeline_flag::Playing)) << "the second fades in";
		if (!reached || !start)
			return false;
		std::ofstream(life) << static_cast<double>(frames_out() - *start) / TRACK_RATE << "\n"
				    << app->get_session()->get_state_file_path(SESSION_FILE_NAME) << "\n";
		return true;
	});
	double heard = 0;
	std::string path;
	std::ifstream(life) >> heard >> path;
	ASSERT_NEAR(heard, SONG_SECONDS - CROSSFADE_SECS + INTO_THE_FADE, 0.02);
	const std::optional<qarn_timeline_entry> saved = saved_entry_in(path, FIRST_POS);
	ASSERT_TRUE(saved);
	EXPECT_TRUE(saved->has_flags(timeline_flag::Stopped | timeline_flag::ScrobblePending));
	EXPECT_LE(to_seconds(saved->played_time), heard + FRAMES);
	EXPECT_GE(to_seconds(saved->played_time), heard - 1.0);
	const std::vector<const qarn_playback_event_stop *> stops = stop_events(*saved);
	ASSERT_EQ(stops.size(), 1u);
	EXPECT_EQ(stops[0]->position, saved->played_time);
}

// A jingle shorter than the fade between two songs: the first song's end
// and the jingle's wait in the chain together, and each play closes as the
// output passes its own end, with all of it heard.
TEST_F(playback_long_fade_test, AJingleShorterThanTheFadeLeavesEveryPlayReportedWithWhatWasHeard)
{
	const held_clocks held;
	start_playing(CROSSFADE_SECS, {song_of(440.0), jingle_of(660.0), song_of(990.0)}, SONG_SECONDS);
	std::optional<size_t> start;
	// Where the output stood as each play closed.
	std::map<int32_t, size_t> closed_at;
	bool both_waited = false;
	ASSERT_TRUE(play_in_time_until([&] {
		if (!start)
			start = first_start();
		for (int32_t pos = FIRST_POS; pos <= last_pos; ++pos) {
			const qarn_timeline_entry e = entry(pos);
			if (e.has_flags(timeline_flag::Stopped) && !e.end_in_chain && !closed_at.contains(pos))
				closed_at[pos] = frames_out();
		}
		both_waited = both_waited || (entry(FIRST_POS).end_in_chain && entry(FIRST_POS + 1).end_in_chain);
		return closed_at.size() == 3;
	}));
	ASSERT_TRUE(start);
	EXPECT_TRUE(both_waited) << "the song's end and the jingle's wait together";
	// All of each was heard; the last song ends the output.
	const double lengths[] = {SONG_SECONDS, JINGLE_SECONDS, SONG_SECONDS};
	for (int32_t pos = FIRST_POS; pos <= last_pos; ++pos) {
		SCOPED_TRACE(pos);
		expect_heard(entry(pos), lengths[pos - FIRST_POS], FRAMES);
	}
	const auto seconds_at = [&](size_t frame) { return static_cast<double>(frame - *start) / TRACK_RATE; };
	EXPECT_NEAR(seconds_at(end_audible(rec->taken_samples())), 2 * SONG_SECONDS, FRAMES);
	// Each closed as the output passed its own end (within the tick that
	// passed it): the jingle, which fades in over the song's last seconds,
	// before the song.
	constexpr double TICK = 0.01;
	const double song_end = SONG_SECONDS;
	const double jingle_end = SONG_SECONDS - CROSSFADE_SECS + JINGLE_SECONDS;
	for (const auto &[pos, end] : {std::pair{FIRST_POS, song_end}, std::pair{FIRST_POS + 1, jingle_end}}) {
		SCOPED_TRACE(pos);
		EXPECT_GE(seconds_at(closed_at[pos]), end - FRAMES);
		EXPECT_LE(seconds_at(closed_at[pos]), end + 2 * TICK);
	}
}
