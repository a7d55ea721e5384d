// A restart whose cache lacks the next track: the engine asks for it before
// the first sign-in has brought the access token its download is sent
// with. The download waits for the token, and the track plays whole.

#include "tests/qarn/playback/real_engine_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/held_clocks.h"

#include <json-c/json.h>

using namespace qarn;
using namespace qarn::test;

namespace {

class playback_sign_in_test : public real_engine_fixture {
protected:
	// Whether the engine has a track under way: its download was asked for.
	bool engine_playing() const
	{
		if (engine == nullptr)
			return false;
		const json_ptr shown = engine->to_json();
		json_object *playing = nullptr;
		return json_object_object_get_ex(shown.get(), "playing", &playing);
	}

	void set_token(std::optional<std::string> token)
	{
		auto *auth = app->find<fake_auth>();
		const std::lock_guard lock(auth->mutex);
		auth->token = std::move(token);
	}

	bool download_failed()
	{
		for (const std::string &text : log.texts(LOG_ENGINE, log_severity::WARN))
			if (text.find("Download of track") != std::string::npos)
				return true;
		return false;
	}

	// Two tracks start playing while no token is held, the sign-in as
	// given; back once the engine has asked for the first: its download
	// waits, or (as it did) failed at once.
	void start_unsigned(sign_in_state sign_in)
	{
		peer->reset();
		start_playing(0, tracks);
		set_token(std::nullopt);
		app->find<fake_auth>()->sign_in = sign_in;
		auto make = playback->make_engine;
		playback->make_engine = [this, make] {
			std::unique_ptr<qarn_engine_interface> made = make();
			engine = made.get();
			return made;
		};
		ASSERT_TRUE(step_until([&] { return engine_playing() || download_failed(); }));
	}

	// Signed in now: both tracks play whole, and the wait was no failed
	// download, nor a trouble of the network.
	void sign_in_and_play()
	{
		// The connectivity checks go their own way.
		for (const backend_request &r : peer->requests("content"))
			EXPECT_TRUE(r.path.starts_with("/.well-known/")) << "sent without a token: " << r.target;
		EXPECT_FALSE(download_failed()) << "given up before the sign-in answered";
		set_token(TOKEN);
		app->find<fake_auth>()->sign_in = sign_in_state::signed_in;

		ASSERT_TRUE(play_to_the_end());
		EXPECT_EQ(started, tracks);
		for (int32_t i = 0; i < 2; ++i) {
			SCOPED_TRACE(i);
			const qarn_timeline_entry e = entry(FIRST_POS + i);
			EXPECT_TRUE(e.has_flags(timeline_flag::Started | timeline_flag::Stopped));
			EXPECT_NEAR(to_seconds(e.played_time), TRACK_SECONDS, 0.05);
		}
		EXPECT_FALSE(download_failed()) << ::testing::PrintToString(log.texts(LOG_ENGINE, log_severity::WARN));
		EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_REST_SOCKET_ERROR));
	}

	// A sign-in under way that answers late seconds after the engine asked:
	// the download waits that long on the held clocks, while only the
	// downloads' loop runs.
	void sign_in_late(int late)
	{
		start_unsigned(sign_in_state::awaited);
		{
			const held_clocks held;
			for (int i = 0; i < late * 10 && !download_failed(); ++i) {
				advance_clocks(100 * NS_PER_MS);
				EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
			}
		}
		sign_in_and_play();
	}

	const std::vector<std::string> tracks{track_of(440.0), track_of(660.0)};
	captured_log log;
	qarn_engine_interface *engine = nullptr;
};

} // namespace

TEST_F(playback_sign_in_test, ATrackAskedForBeforeSignInWaitsForTheTokenAndPlaysWhole)
{
	// Signed in only once the engine has asked for the first track.
	start_unsigned(sign_in_state::unknown);
	for (int i = 0; i < 20; ++i)
		step();
	sign_in_and_play();
}

// Past the scheduler's hold for the zone's state and the old window after
// it: the wait follows the sign-in under way, not a clock of its own.
TEST_F(playback_sign_in_test, ASignIn25sLateSkipsNothing)
{
	sign_in_late(25);
}

TEST_F(playback_sign_in_test, ASignIn40sLateSkipsNothing)
{
	sign_in_late(40);
}
