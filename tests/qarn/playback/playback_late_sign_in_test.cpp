// A restart whose sign-in answers long after its request's time-out: the
// real authentication module signs in at the loopback back end's auth host,
// which takes every sign-in sent before the given moment and never answers
// it. Each attempt times out at 30 s and is retried; the engine asks for an
// uncached track meanwhile, and its download waits on the held clocks for
// the token the late answer brings. Nothing is skipped and no device error
// is set for the wait.

#include "qarn/auth/auth.h"
#include "qarn/diskcache/diskcache.h"
#include "tests/qarn/playback/real_engine_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/held_clocks.h"
#include "tests/support/socket_peers.h"

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using namespace qarn;
using namespace qarn::test;

namespace {

constexpr const char *DEVICE = "dev-1";
constexpr const char *SECRET = "Hx4Tm-late-vendor-secret-9c2d";

// How late the sign-in answers (s), and how many sign-ins met their
// request's time-out before: the first at the start, each retry 40 s after
// the time-out of the one before.
struct lateness {
	int seconds;
	int timed_out;
};

void PrintTo(const lateness &late, std::ostream *out)
{
	*out << late.seconds << " s";
}

class playback_late_sign_in_test : public real_engine_fixture, public ::testing::WithParamInterface<lateness> {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table modules = table(auth_module_descriptor);
		qarn_register(modules, diskcache_module_descriptor);
		return modules;
	}

	void before_start(qarn_config &config, fake_soundzone &) override
	{
		config.set_string(config_level::ARGUMENT, peer->url("auth"), "auth_host", nullptr);
		config.set_string(config_level::ARGUMENT, DEVICE, "device_id", nullptr);
		config.set_string(config_level::ARGUMENT, SECRET, "vendor_secret", nullptr);
		// The zone's poll that a sign-in asks for: the zone is the test's.
		app->find<qarn_task_manager_interface>()->register_task(
			make_task_def(qarn_auth::POLL_SOUNDZONE_TASK, 3600 * NS_PER_SEC, 3600 * NS_PER_SEC,
				      [](qarn_task_interface *, qarn_promise *, time_point_ns) { return ret_t{}; }, 0, 0,
				      nullptr, 0));
	}

	// The world as loaded with the device the auth host knows.
	static void reset_world()
	{
		peer->reset();
		peer->update({{"identity",
			       {{"devices",
				 {{DEVICE, {{"secret", SECRET}, {"zone", "zone"}, {"location", "loc-1"}, {"account", "acc-1"}}}}}}}});
	}
	// Every sign-in from now on is taken and never answered.
	static void hold_sign_ins() { peer->script({{"service", "auth"}, {"path", "/auth"}, {"stall", true}, {"times", 0}}); }
	// From now on sign-ins are answered; those held stay unanswered.
	void answer_sign_ins()
	{
		held_sign_ins = static_cast<int>(sign_ins_on_the_back_end());
		received_before_reset = held_sign_ins;
		reset_world();
	}

	// The sign-ins the back end has taken, across its reset.
	size_t sign_ins_received() const { return received_before_reset + sign_ins_on_the_back_end(); }
	static size_t sign_ins_on_the_back_end()
	{
		size_t n = 0;
		for (const backend_request &r : peer->requests("auth"))
			n += r.path == "/auth";
		return n;
	}
	// The sign-ins the player has sent on their way.
	size_t sign_ins_sent()
	{
		const std::string auth_url = peer->url("auth");
		size_t n = 0;
		for (const std::string &text : log.texts(LOG_REQUEST, log_severity::INFO))
			n += text.starts_with("Performing HTTP request") && text.find(auth_url) != std::string::npos;
		return n;
	}
	// A sign-in on its way reaches the back end before the held clocks move
	// on: its connect and handshake run in real time, and on a loaded
	// machine its time-out could otherwise pass on the held clock first, so
	// that the back end never saw the attempt.
	// Each new one is waited for once, within a bound.
	void let_sign_ins_arrive()
	{
		const size_t sent = sign_ins_sent() - sent_before_restart;
		if (sent <= arrivals_waited_for)
			return;
		const real_deadline arrival(30 * NS_PER_SEC);
		while (sign_ins_received() < sent && !arrival.passed())
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
		arrivals_waited_for = sent;
	}

	bool signed_in() const
	{
		if (auth == nullptr)
			return false;
		const std::optional<std::string> token = auth->get_qarn_access_token();
		return token && !token->empty();
	}

	std::vector<std::string> warnings() { return log.texts(LOG_ENGINE, log_severity::WARN); }
	bool download_failed()
	{
		for (const std::string &text : warnings())
			if (text.find("Download of track") != std::string::npos || text.find("Failed track") != std::string::npos)
				return true;
		return false;
	}

	// The device errors set now of those a held or failed download, a
	// failed track or a failed sign-in sets, by name. (The session's online
	// estimate reads the sign-in's own time-out, as it reads any request's:
	// that is the back end's trouble, not the wait's.)
	std::set<std::string> errors_set()
	{
		std::set<std::string> set;
		for (const int32_t code : {DEVICE_ERROR_REST_SOCKET_ERROR, DEVICE_ERROR_REST_UNAVAILABLE,
					   DEVICE_ERROR_ENGINE_FAILED, DEVICE_ERROR_ENGINE_PLAYBACK_ERROR_START,
					   DEVICE_ERROR_NOT_PLAYING, DEVICE_ERROR_QARN_AUTH})
			if (device_error_is_set(*errors, code))
				set.insert(errors->get_error_name(code));
		return set;
	}

	// The lives before the restart: the first signs in at once, which
	// clears the timeline of a device new to these credentials, and quits
	// with its sign-in kept in the session file; the next, if there are
	// tracks, plays them whole, which stores them in the cache.
	void first_lives(const std::vector<std::string> &cached)
	{
		for (const bool playing : {false, true}) {
			if (playing && cached.empty())
				return;
			reset_world();
			start_playing(0, playing ? cached : std::vector<std::string>{});
			auth = app->find<qarn_auth>();
			EXPECT_TRUE(step_until([&] { return signed_in(); }));
			if (playing) {
				EXPECT_TRUE(play_to_the_end());
			}
			EXPECT_FALSE(download_failed()) << ::testing::PrintToString(warnings());
			stop();
			auth = nullptr;
			errors = nullptr;
		}
	}

	// The restart: the tracks after those of the first life (the cached
	// ones as the track database knows them), the first asked for while the
	// sign-in is held, answered from late seconds on (held clocks); until
	// the last track has begun after the answer.
	void restart_signed_in_late(int late, const std::vector<std::string> &tracks,
				    const std::set<std::string> &cached = {})
	{
		reset_world();
		hold_sign_ins();
		sent_before_restart = sign_ins_sent();
		const held_clocks held;
		start_playing(0, tracks);
		auth = app->find<qarn_auth>();
		ASSERT_NE(auth, nullptr);
		{
			const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
			for (int32_t pos = first_pos; pos <= last_pos; ++pos)
				if (qarn_timeline_entry *e = timeline->get_entries().get(pos); cached.contains(e->track_id.c_str()))
					e->set_flags(timeline_flag::Cached);
		}
		const time_point_ns began = steady_now();
		// Bounded: a wait that never ends fails here.
		for (int i = 0; i < 2000 && !download_failed() &&
				!(signed_in() && entry(last_pos).has_flags(timeline_flag::Started));
		     ++i) {
			if (held_sign_ins == 0 && steady_now() - began >= late * NS_PER_SEC)
				answer_sign_ins();
			if (!first_sound && first_audible(rec->taken_samples()) < frames_out())
				first_sound = steady_now() - began;
			let_sign_ins_arrive();
			advance_clocks(100 * NS_PER_MS);
			step();
		}
		EXPECT_TRUE(signed_in());
		EXPECT_EQ(sign_ins_received(), sign_ins_sent() - sent_before_restart);
	}

	// Every track of the restart played whole, no download failed, no device
	// error came.
	void expect_nothing_skipped(const std::vector<std::string> &tracks)
	{
		EXPECT_FALSE(download_failed()) << ::testing::PrintToString(warnings());
		EXPECT_TRUE(play_to_the_end());
		EXPECT_EQ(started, tracks);
		for (int32_t i = 0; i < static_cast<int32_t>(tracks.size()); ++i) {
			SCOPED_TRACE(i);
			const qarn_timeline_entry e = entry(first_pos + i);
			EXPECT_EQ(e.track_id.c_str(), tracks[static_cast<size_t>(i)]);
			EXPECT_TRUE(e.has_flags(timeline_flag::Started | timeline_flag::Stopped));
			EXPECT_EQ(e.get_flags() & failed_flags, timeline_flag::None) << timeline_entry_flags_to_string(e);
			EXPECT_NEAR(to_seconds(e.played_time), TRACK_SECONDS, 0.05);
		}
		EXPECT_FALSE(download_failed()) << ::testing::PrintToString(warnings());
		EXPECT_EQ(errors_set(), std::set<std::string>{});
	}

	captured_log log;
	qarn_auth *auth = nullptr;
	int held_sign_ins = 0;
	// The sign-ins of the restart: those the back end took before its
	// reset, those the lives before it sent, and those already waited for.
	size_t received_before_reset = 0;
	size_t sent_before_restart = 0;
	size_t arrivals_waited_for = 0;
	// When the restart was first heard, from its start (held clocks).
	std::optional<duration_ns> first_sound;
};

} // namespace

TEST_P(playback_late_sign_in_test, ASignInPastItsTimeOutSkipsNothing)
{
	first_lives({});
	const std::vector<std::string> tracks{track_of(440.0), track_of(660.0)};
	restart_signed_in_late(GetParam().seconds, tracks);
	EXPECT_EQ(held_sign_ins, GetParam().timed_out);
	expect_nothing_skipped(tracks);
}

// The next track is not cached, the one after it is: the cached one plays
// within seconds, in the waiting one's place, and the waiting one follows
// it once the token has come, whole.
TEST_P(playback_late_sign_in_test, ACachedTrackPlaysWhileTheNextWaitsForTheSignIn)
{
	const std::string uncached = track_of(440.0);
	const std::string cached = track_of(660.0);
	first_lives({cached});
	restart_signed_in_late(GetParam().seconds, {uncached, cached}, {cached});
	EXPECT_EQ(held_sign_ins, GetParam().timed_out);
	ASSERT_TRUE(first_sound.has_value());
	EXPECT_LE(*first_sound, 5 * NS_PER_SEC);
	expect_nothing_skipped({cached, uncached});
}

INSTANTIATE_TEST_SUITE_P(Late, playback_late_sign_in_test, ::testing::Values(lateness{40, 1}, lateness{90, 2}),
			 [](const ::testing::TestParamInfo<lateness> &info) {
				 return std::to_string(info.param.seconds) + "s";
			 });
