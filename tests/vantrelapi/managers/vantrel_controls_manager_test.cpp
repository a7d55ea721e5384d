// The controls manager as a host drives it: each control crosses from the
// host's thread to the playback service of a real application playing
// tones from the loopback back end, and takes effect there.

#include "corvo-state/playback_service.h"
#include "tests/qarn/playback/real_engine_fixture.h"
#include "vantrelapi/managers/vantrel_controls_manager.h"

#include <future>

using namespace qarn;
using namespace qarn::test;

namespace {

class controls_manager_test : public real_engine_fixture {
protected:
	void TearDown() override
	{
		manager.reset();
		service.reset();
		real_engine_fixture::TearDown();
	}
	void make_manager()
	{
		service = std::make_shared<corvo_state::playback_service>(
			app.get(), corvo_state::playback_service_peers::find_in(*app));
		manager = std::make_unique<vantrel_controls_manager>(app.get(), service, nullptr);
	}
	// Runs fn on a host thread while this thread plays the application and
	// playback threads, until it returns.
	template <class Fn>
	auto on_host(Fn fn)
	{
		auto done = std::async(std::launch::async, fn);
		EXPECT_TRUE(step_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
		return done.get();
	}

	std::shared_ptr<corvo_state::playback_service> service;
	std::unique_ptr<vantrel_controls_manager> manager;
};

} // namespace

TEST_F(controls_manager_test, HostControlsTakeEffect)
{
	start_playing(0, {track_of(440.0), track_of(660.0), track_of(990.0)});
	make_manager();
	ASSERT_TRUE(hold_at(TRACK_RATE / 2, FIRST_POS));
	EXPECT_EQ(on_host([&] { return manager->is_playing(); }), 1);
	EXPECT_EQ(on_host([&] { return manager->is_paused(); }), 0);

	EXPECT_EQ(on_host([&] { return manager->set_volume(35); }), nullptr);
	step();
	EXPECT_EQ(playback->get_volume(), 35);
	EXPECT_EQ(on_host([&] { return manager->get_volume(); }), 35);

	EXPECT_EQ(on_host([&] { return manager->skip_tracks(1); }), nullptr);
	ASSERT_TRUE(step_until([&] { return entry(FIRST_POS).has_flags(timeline_flag::SkippedByUser); }));

	EXPECT_EQ(on_host([&] { return manager->pause(); }), nullptr);
	step();
	EXPECT_FALSE(playback->is_playing());
	EXPECT_EQ(on_host([&] { return manager->is_paused(); }), 1);
	EXPECT_EQ(on_host([&] { return manager->play(); }), nullptr);
	step();
	EXPECT_TRUE(playback->is_playing());
}

TEST_F(controls_manager_test, OnTheApplicationThreadEveryControlFailsAtOnce)
{
	start_playing(0, {track_of(440.0)});
	make_manager();
	ret_t paused, skipped;
	int volume = -1;
	ASSERT_EQ(app->post(
			  [&] {
				  paused = manager->pause();
				  skipped = manager->skip_tracks(0);
				  volume = manager->get_volume();
				  return ret_t{};
			  },
			  QARN_FFL),
		  nullptr);
	drain();
	EXPECT_EQ(ret_code(paused), FAIL_UNSUPPORTED);
	EXPECT_EQ(ret_code(skipped), FAIL_UNSUPPORTED);
	EXPECT_EQ(volume, 0);
	EXPECT_TRUE(playback->is_playing());
}
