// The tick on a hand-stepped clock: engine start and its retries, the pump
// and its device error, the volume ramp, reinit and the silence watchdog.

#include "qarn/interfaces/metric_collector_interface.h"
#include "tests/qarn/error_record.h"
#include "tests/qarn/playback/playback_fixture.h"

#include "tests/support/log_search.h"

using namespace qarn;
using namespace qarn::test;

namespace {

class playback_loop_test : public playback_fixture {};

// One content provider number as the zone reports it, and whether an engine is expected to come up
// for it.
struct provider_case {
	int32_t provider;
	bool engine;
};

} // namespace

TEST_F(playback_loop_test, EngineStartsOnlyForTheProviderThatHasOne)
{
	// Three outcomes are covered: 0 is not attempted at all, 1, 2, 3, 5 and 99 are attempted and
	// refused, and 6 is the one that gets an engine.
	for (const provider_case c : {provider_case{0, false}, {1, false}, {2, false}, {3, false}, {5, false}, {99, false},
				      {6, true}}) {
		SCOPED_TRACE(c.provider);
		start([&](qarn_config &, fake_soundzone &zone) { zone.content_provider = c.provider; });
		// Three ticks tell a repeated attempt from a single one: a refused provider is asked on
		// each of them, while 6 is asked once because the engine exists from then on.
		tick(3);
		EXPECT_EQ(playback->get_engine() != nullptr, c.engine);
		if (c.provider == 0) {
			EXPECT_TRUE(playback->providers_asked.empty()) << "no provider, no attempt";
		} else if (!c.engine) {
			// Refused every tick, reported once as a failed start.
			EXPECT_EQ(playback->providers_asked.size(), 3u);
			EXPECT_TRUE(error_set(DEVICE_ERROR_ENGINE_PLAYBACK_ERROR_START));
			EXPECT_EQ(test::error_record(*errors, DEVICE_ERROR_ENGINE_PLAYBACK_ERROR_START).info,
				  "Failed to init playback engine with provider id " + std::to_string(c.provider));
		} else {
			EXPECT_EQ(playback->providers_asked, std::vector<int32_t>{6});
			EXPECT_FALSE(error_set(DEVICE_ERROR_ENGINE_PLAYBACK_ERROR_START));
			// Init has to be the first call the engine sees; calls that follow it in the later
			// ticks are not checked here.
			EXPECT_EQ(script().calls.front(), "init 6");
		}
		// The counts above hold per round, so the application is taken down before the next
		// provider starts a new one.
		stop();
	}
}

TEST_F(playback_loop_test, MissingZoneDataMeansNoAttempt)
{
	struct missing_case {
		const char *what;
		std::function<void(fake_soundzone &)> clear;
	};
	// Each case empties a single field and leaves the other two as the fixture set them, so any
	// one of the three is enough to hold the attempt back.
	for (const missing_case &c : {missing_case{"zone", [](fake_soundzone &z) { z.soundzone_id.clear(); }},
				      missing_case{"device", [](fake_soundzone &z) { z.device_id.clear(); }},
				      missing_case{"country", [](fake_soundzone &z) { z.iso_country.clear(); }}}) {
		SCOPED_TRACE(c.what);
		start([&](qarn_config &, fake_soundzone &zone) { c.clear(zone); });
		tick(5);
		EXPECT_TRUE(playback->providers_asked.empty());
		EXPECT_EQ(playback->get_engine(), nullptr);
		stop();
	}
}

TEST_F(playback_loop_test, EngineThatLacksDataRetriesQuietly)
{
	start();
	// The engine is made by a tick and not by start(), so the refusal set here already meets the
	// first attempt.
	script().init_code = FAIL_UNAVAILABLE;
	tick(20);
	// There is no back-off: 20 ticks build 20 engines. Unlike a refused provider, this code does
	// not raise the start error.
	EXPECT_EQ(script().engines_made, 20);
	EXPECT_EQ(playback->get_engine(), nullptr) << "each refused start resets the engine";
	EXPECT_FALSE(error_set(DEVICE_ERROR_ENGINE_PLAYBACK_ERROR_START));
	script().init_code = T_OK;
	tick();
	EXPECT_NE(playback->get_engine(), nullptr);
}

TEST_F(playback_loop_test, RepeatedPumpFailureIsReportedOnceAndClearedBySuccess)
{
	start();
	tick();
	ASSERT_NE(playback->get_engine(), nullptr);
	script().pump_code = FAIL_DECODER_READ;
	captured_log log;
	tick();
	// One failure may write the text in more than one line, so the count after the first failing
	// tick is the baseline, and the 50 further ticks must not add to it.
	const size_t once = count_containing(log, "scripted pump failure");
	EXPECT_GE(once, 1u);
	tick(50);
	EXPECT_TRUE(error_set(DEVICE_ERROR_ENGINE_PUMP));
	EXPECT_EQ(count_containing(log, "scripted pump failure"), once) << "not again every tick";
	// A single good pump is enough to take the device error back.
	script().pump_code = T_OK;
	tick();
	EXPECT_FALSE(error_set(DEVICE_ERROR_ENGINE_PUMP));
}

TEST_F(playback_loop_test, PumpCodesThatCountAsSuccess)
{
	// Both codes leave the pump error unset. The tick before the code is set brings the engine up,
	// so it is the pump that meets the code and not the start.
	for (const ret_code_t code : {FAIL_UNINITIALIZED, FAIL_UNAVAILABLE}) {
		SCOPED_TRACE(code);
		start();
		tick();
		script().pump_code = code;
		tick(5);
		EXPECT_FALSE(error_set(DEVICE_ERROR_ENGINE_PUMP));
		stop();
	}
}

TEST_F(playback_loop_test, PumpDeliversTheEngineToneToTheHost)
{
	start();
	script().frames_per_pump = 441; // 10 ms at 44.1 kHz
	// 200 ticks of 441 frames feed in about two seconds. The check below asks for more than 88200
	// interleaved samples, which are 44100 stereo frames or one second, and so leaves room for
	// what the chain still holds.
	tick(200);
	const std::vector<int32_t> out = rec->taken_samples();
	// The chain keeps some in its buffers; most of two seconds is through.
	ASSERT_GT(out.size(), 2u * 44100);
	// The played count goes up by one per channel, so it is twice the frames the script sent. It
	// follows what the engine sent and not what the host took, which is less.
	EXPECT_EQ(playback->get_frames_played(), 2u * script().frames_sent);
	const size_t frames = out.size() / 2;
	// 4410 frames are 100 ms, or 100 whole periods of the 1000 Hz tone. The window lies at the
	// very end of the output, away from the start of the stream.
	const size_t window = 4410;
	const size_t first = frames - window;
	const double level = tone_level(out, 2, 0, first, window, 1000, 44100);
	EXPECT_GT(tone_snr_db(out, 2, 0, first, window, 1000, 44100), 30.0);
	// Half of full scale is 16383.5, and a fifth either way allows levels from about 13107 to
	// 19660.
	EXPECT_NEAR(level, 0.5 * 32767, 0.5 * 32767 * 0.2);
	EXPECT_EQ(playback->get_sample_format().track_id, "kv:track:tone");
}

// The playback thread sleeps while nothing is due (each wake-up costs the
// device's small core): a host that holds enough is offered more only when
// it runs low, a paused or idle player ticks IDLE_TICK apart, and work that
// waits brings the short tick back. The wait is never one on the host: a
// host that says nothing, or nonsense, still gets a tick soon.
TEST_F(playback_loop_test, NextTickFollowsTheHostsBufferAndWaitingWork)
{
	constexpr duration_ns TICK = qarn_playback::TICK;
	constexpr duration_ns IDLE = qarn_playback::IDLE_TICK;
	start();
	EXPECT_EQ(playback->next_tick_in(), IDLE) << "no engine, nothing queued";
	script().frames_per_pump = 441;
	tick(3);
	ASSERT_NE(playback->get_engine(), nullptr);
	// The wait is the held time less a reserve of 100 ms, kept between TICK and IDLE_TICK. 8820
	// samples are 100 ms and leave nothing to wait for; 13230 are 150 ms and give 50 ms; 22050 are
	// 250 ms, and the 150 ms left over are cut to IDLE_TICK. A negative count is treated like an
	// empty host.
	struct host_case {
		int32_t held;
		duration_ns next;
	};
	// 88.2 samples a millisecond at 44.1 kHz stereo.
	for (const host_case c : {host_case{0, TICK}, {8820, TICK}, {8820 + 882, TICK}, {13230, 50 * NS_PER_MS},
				  {22050, IDLE}, {INT32_MAX, IDLE}, {-5, TICK}}) {
		SCOPED_TRACE(c.held);
		rec->host_buffered = c.held;
		tick();
		EXPECT_EQ(playback->next_tick_in(), c.next);
	}
	// Back to a well-filled host, so that the wake below is the one reason for a short tick.
	rec->host_buffered = 22050;
	tick();
	ASSERT_EQ(playback->next_tick_in(), IDLE);
	playback->wake();
	EXPECT_EQ(playback->next_tick_in(), TICK) << "a reconcile waits";
	tick();
	ASSERT_EQ(playback->next_tick_in(), IDLE);
	// The new target is in force after the drain, and from then on the ramp itself asks for the
	// short tick although the host is full.
	ASSERT_EQ(playback->set_volume(50), nullptr);
	drain();
	EXPECT_EQ(playback->next_tick_in(), TICK) << "the volume ramps a step a tick";
	// The limit of 20 rounds lets a stuck ramp fail at the assertion below instead of hanging the
	// test; 100 to 50 needs 13.
	for (int i = 0; i < 20 && playback->get_current_volume() != 50; ++i) {
		playback->clock += NS_PER_MS;
		tick();
	}
	ASSERT_EQ(playback->next_tick_in(), IDLE);
	// An empty host would call for the short tick while playing, so the long wait seen below can
	// come from the pause alone.
	rec->host_buffered = 0;
	ASSERT_EQ(playback->set_paused(true, QARN_FFL), nullptr);
	tick();
	EXPECT_EQ(playback->next_tick_in(), IDLE) << "paused, whatever the host holds";
}

TEST_F(playback_loop_test, VolumeRampsInStepsOfFourOncePerTick)
{
	start();
	tick();
	ASSERT_EQ(playback->get_current_volume(), 100);
	ASSERT_EQ(playback->set_volume(50), nullptr);
	drain();
	ASSERT_EQ(playback->get_volume(), 50);
	std::vector<int32_t> steps;
	for (int i = 0; i < 20 && playback->get_current_volume() != 50; ++i) {
		// A tick comes a little more than its period after the last.
		playback->clock += NS_PER_MS;
		tick();
		steps.push_back(playback->get_current_volume());
	}
	// From 100 down to 50, twelve steps of 4 reach 52 and the thirteenth moves by the 2 that are
	// left, so the ramp lands on the target and does not overshoot to 48.
	ASSERT_EQ(steps.size(), 13u);
	EXPECT_EQ(steps.front(), 96);
	EXPECT_EQ(steps[11], 52);
	EXPECT_EQ(steps.back(), 50);
}

TEST_F(playback_loop_test, VolumeFromOutsideIsClampedWhereverItEnters)
{
	struct volume_case {
		int64_t stored;
		int32_t target;
	};
	// A stored value outside the range, as a restart finds it.
	for (const volume_case c : {volume_case{150, 100}, {-5, 0}, {37, 37}}) {
		SCOPED_TRACE(c.stored);
		// The value is put in before the application runs, past the clamp in set_volume, so here
		// it is the reading side that has to bring it into range.
		start([&](qarn_config &config, fake_soundzone &) {
			config.set_int64(config_level::ARGUMENT, c.stored, "playback_volume", nullptr);
		});
		// The target is already clamped before the first tick; the current volume follows when the
		// engine starts, without a ramp.
		EXPECT_EQ(playback->get_volume(), c.target);
		tick();
		EXPECT_EQ(playback->get_current_volume(), c.target) << "an engine start takes the target at once";
		stop();
	}
	start();
	// The clamp has to work on the full 64 bits: INT64_MAX cut down to 32 bits first would be -1
	// and end at 0 instead of 100.
	for (const volume_case c : {volume_case{1000, 100}, {INT64_MIN, 0}, {INT64_MAX, 100}, {-1, 0}, {64, 64}}) {
		SCOPED_TRACE(c.stored);
		ASSERT_EQ(playback->set_volume(c.stored), nullptr);
		drain();
		// The configuration gets the clamped value as well, not the one asked for, so what a
		// restart reads back is in range.
		EXPECT_EQ(app->get_config().get_int("playback_volume", nullptr, -1), c.target);
		EXPECT_EQ(playback->get_volume(), c.target);
	}
}

TEST_F(playback_loop_test, VolumeErrorsFollowTheTarget)
{
	start();
	struct error_case {
		int32_t volume;
		bool none;
		bool low;
	};
	// 0 raises the no-volume error alone, 1 to 24 the low-volume error alone, and 25 neither. No
	// tick runs in this loop, so the errors follow the target and do not wait for the ramp. The
	// last case shows the low-volume error coming back after 25 cleared it.
	for (const error_case c : {error_case{0, true, false}, {24, false, true}, {25, false, false}, {1, false, true}}) {
		SCOPED_TRACE(c.volume);
		ASSERT_EQ(playback->set_volume(c.volume), nullptr);
		drain();
		EXPECT_EQ(error_set(DEVICE_ERROR_NO_VOLUME), c.none);
		EXPECT_EQ(error_set(DEVICE_ERROR_LOW_VOLUME), c.low);
	}
}

TEST_F(playback_loop_test, ReinitUnloadsTheEngineAndStaysVisibleForTenMinutes)
{
	start();
	// With no engine loaded there is nothing to unload, so the request is dropped and not kept for
	// the engine that starts next.
	playback->request_reinit("without an engine", QARN_FFL);
	EXPECT_FALSE(playback->is_reinit_requested());
	tick();
	ASSERT_NE(playback->get_engine(), nullptr);
	captured_log log;
	playback->request_reinit("test", QARN_FFL);
	// A request made while one is pending adds neither a log line nor, as the counter below shows,
	// a second reinit.
	playback->request_reinit("test again", QARN_FFL);
	EXPECT_EQ(count_containing(log, "Content provider reinit requested"), 1u);
	EXPECT_TRUE(playback->is_reinit_requested());
	// The tick helper moves the clock on by 10 ms before the loop works, so the unload is stamped
	// with this time and not with the present one.
	const time_point_ns at = playback->clock + 10 * NS_PER_MS;
	tick();
	// The same tick that unloaded starts a new engine.
	EXPECT_EQ(script().engines_made, 2);
	EXPECT_FALSE(playback->is_reinit_requested());
	qarn_metric_families &metrics = app->find<qarn_metric_collector_interface>()->get_metrics().families();
	EXPECT_EQ(metrics.playback_reinit.Value(), 1.0);
	EXPECT_EQ(playback->get_last_reinit_time(), at);
	duration_ns next_run = 0;
	// The window is 600 seconds with its end open: at 599 the check still fails, at exactly 600 it
	// succeeds.
	EXPECT_NE(playback->check_reinit(at + 599 * NS_PER_SEC, next_run), nullptr);
	// The delay until the next run is a fixed 601 seconds, one more than the window, and not the
	// one second that is left of it.
	EXPECT_EQ(next_run, 601 * NS_PER_SEC);
	EXPECT_EQ(playback->check_reinit(at + 600 * NS_PER_SEC, next_run), nullptr);
	// The variable still held 601 seconds from the call before, so the 0 shows that a success
	// writes it too.
	EXPECT_EQ(next_run, 0);
	// The loop still ticks: alive whatever the reinit.
	EXPECT_EQ(playback->check_alive(playback->clock + NS_PER_SEC, 2 * NS_PER_SEC), nullptr);
	// Three seconds since the last tick are over the limit of two; the one second checked before
	// was within it.
	EXPECT_NE(playback->check_alive(playback->clock + 3 * NS_PER_SEC, 2 * NS_PER_SEC), nullptr);
}

TEST_F(playback_loop_test, SilenceOverTheLimitRequestsOneReinit)
{
	start([](qarn_config &config, fake_soundzone &) {
		config.set_int(config_level::RUNTIME, 30, "reinit_time_limit", nullptr);
	});
	script().frames_per_pump = 441;
	tick(5);
	// The timeline is empty here, and a reconciliation over an empty timeline takes the
	// expectation away. It is therefore set after the ticks, and the audio below comes from a
	// direct pump instead of another tick.
	playback->set_expect_playback(true, "test", QARN_FFL);
	ASSERT_EQ(playback->pump(qarn_now()), nullptr); // audio flows once more
	script().playing = false; // then the engine goes quiet
	// 31 seconds of silence against the limit of 30 set at the start.
	playback->clock += 31 * NS_PER_SEC;
	captured_log log;
	playback->silent_check();
	EXPECT_TRUE(playback->is_reinit_requested());
	// The silence goes on, but the first request is still pending since no tick has carried it
	// out, so the second check must not log again.
	playback->clock += 10 * NS_PER_SEC;
	playback->silent_check();
	EXPECT_EQ(count_containing(log, "Will reinit playback engine"), 1u);
}

TEST_F(playback_loop_test, AQuitAtTheEndOfTheSongKeepsTheWatchdogAndTheEngine)
{
	// A silent engine while the quit waits for the song's end: the watchdog
	// ends the wait, or an unattended box stays silent.
	start([](qarn_config &config, fake_soundzone &) {
		config.set_int(config_level::RUNTIME, 30, "reinit_time_limit", nullptr);
	});
	script().frames_per_pump = 441;
	tick(5);
	playback->set_expect_playback(true, "test", QARN_FFL);
	ASSERT_EQ(playback->pump(qarn_now()), nullptr);
	script().playing = false;
	qarn_session_interface &session = *app->get_session();
	session.quit_at_end_of_song.store(true);
	// Waiting for the song's end is not yet a reason to quit; this makes sure that the change seen
	// below comes from the watchdog.
	ASSERT_FALSE(session.should_quit(true));
	playback->clock += 31 * NS_PER_SEC;
	playback->silent_check();
	EXPECT_TRUE(session.should_quit(true)) << "the pending quit is carried out";
	stop();

	// Only an explicit quit keeps a new engine from starting.
	struct start_case {
		bool at_end_of_song;
		bool now;
		bool engine;
	};
	for (const start_case c : {start_case{true, false, true}, {false, true, false}}) {
		SCOPED_TRACE(c.now);
		start();
		// Set between start() and the first tick, because that tick is what decides whether an
		// engine is made.
		app->get_session()->quit_at_end_of_song.store(c.at_end_of_song);
		if (c.now)
			app->get_session()->request_quit("test", QARN_FFL);
		tick();
		EXPECT_EQ(playback->get_engine() != nullptr, c.engine);
		stop();
	}
}

TEST_F(playback_loop_test, CheckAliveBeforeTheFirstTickSucceeds)
{
	start();
	// Before the first tick there is no tick time to measure from, so even a limit of 0 asked 1000
	// seconds ahead does not count as a hang.
	for (const duration_ns limit : {duration_ns{0}, NS_PER_SEC, INT64_MAX})
		EXPECT_EQ(playback->check_alive(steady_now() + 1000 * NS_PER_SEC, limit), nullptr);
}

TEST_F(playback_loop_test, ConfirmPlayingThreshold)
{
	struct threshold_case {
		int32_t seconds;
		duration_ns expected;
	};
	start();
	// 0 is raised to the minimum of one second; 1 and 45 are taken as they stand. The setting is
	// read anew on each call, as no drain comes between the change and the question.
	for (const threshold_case c : {threshold_case{0, NS_PER_SEC}, {1, NS_PER_SEC}, {45, 45 * NS_PER_SEC}}) {
		SCOPED_TRACE(c.seconds);
		app->get_config().set_int(config_level::RUNTIME, c.seconds, "confirm_playing_threshold_seconds", nullptr);
		duration_ns threshold = 0;
		// Nothing has played and nothing is expected to, so the check succeeds, yet it still fills
		// in the threshold.
		EXPECT_EQ(playback->confirm_playing(steady_now(), threshold), nullptr);
		EXPECT_EQ(threshold, c.expected);
	}
}

TEST_F(playback_loop_test, AGapOfMoreThanHalfASecondBetweenPumpsIsCounted)
{
	start();
	tick(3);
	qarn_metric_families &metrics = app->find<qarn_metric_collector_interface>()->get_metrics().families();
	const double before = metrics.monitor_slow_non_pumps_total.Value();
	// The tick helper adds its own 10 ms: 490 + 10 makes exactly 500 ms and is not counted, 501 +
	// 10 makes 511 ms and is.
	for (const duration_ns gap : {500 * NS_PER_MS - 10 * NS_PER_MS, 500 * NS_PER_MS + NS_PER_MS}) {
		playback->clock += gap;
		tick();
	}
	EXPECT_EQ(metrics.monitor_slow_non_pumps_total.Value() - before, 1.0);
}
