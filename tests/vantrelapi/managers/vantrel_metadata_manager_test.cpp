// The metadata manager as a host asks it, from its own thread, of a real
// application playing tones from the loopback back end: the playing track
// and its position follow the play order, and the album image crosses as a
// file the sequencing service wrote.

#include "corvo-state/playback_service.h"
#include "corvo-state/sequencing_service.h"
#include "tests/corvo-state/no_channels.h"
#include "tests/corvo-state/test_album_images.h"
#include "tests/qarn/playback/real_engine_fixture.h"
#include "vantrelapi/managers/vantrel_metadata_manager.h"

#include <future>

using namespace qarn;
using namespace qarn::test;

namespace {

class metadata_manager_test : public real_engine_fixture {
protected:
	void TearDown() override
	{
		manager.reset();
		sequencing.reset();
		playback_service.reset();
		real_engine_fixture::TearDown();
	}
	// After the tracks are in the database: each gets a stored full record.
	void make_manager()
	{
		for (auto &[id, track] : track_db->tracks)
			track.disk_offset = 4096;
		playback_service = std::make_shared<corvo_state::playback_service>(
			app.get(), corvo_state::playback_service_peers::find_in(*app));
		corvo_state::sequencing_service_peers peers = corvo_state::sequencing_service_peers::find_in(*app);
		peers.queue_collection_id = [] { return std::string("queue"); };
		peers.channels = &channels;
		peers.album_images = &images;
		peers.cache_dir = [this] { return dir; };
		sequencing = std::make_shared<corvo_state::sequencing_service>(app.get(), peers);
		manager = std::make_unique<vantrel_metadata_manager>(app.get(), playback_service, sequencing, nullptr);
	}
	// Runs fn on a host thread while this thread plays the application and
	// playback threads, until it returns; each step may answer what the
	// album-image module was asked.
	template <class Fn>
	auto on_host(Fn fn, const std::function<void()> &each_step = {})
	{
		auto done = std::async(std::launch::async, fn);
		EXPECT_TRUE(step_until([&] {
			if (each_step)
				each_step();
			return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
		}));
		return done.get();
	}

	corvo_state::test::test_album_images images;
	corvo_state::test::no_channels channels;
	std::shared_ptr<corvo_state::playback_service> playback_service;
	std::shared_ptr<corvo_state::sequencing_service> sequencing;
	std::unique_ptr<vantrel_metadata_manager> manager;
};

} // namespace

TEST_F(metadata_manager_test, TheCurrentTrackFollowsThePlayOrder)
{
	start_playing(0, {track_of(440.0), track_of(660.0), track_of(990.0)});
	make_manager();

	ASSERT_TRUE(hold_at(TRACK_RATE / 2, FIRST_POS));
	auto [first, ok] = on_host([&] { return manager->get_current_track(); });
	EXPECT_EQ(ok, nullptr);
	EXPECT_EQ(first.id(), track_of(440.0));
	const duration_ns pos = on_host([&] { return manager->get_track_play_pos(); });
	// Taken at the service's sample and carried on to now by the wall
	// clock, which a loaded machine lets run on while the call crosses.
	EXPECT_GT(pos, 0);
	EXPECT_LT(pos, 60 * NS_PER_SEC);

	// The timeline window follows: the playing entry moves on as the
	// tracks end, in the order they were put in the timeline.
	ASSERT_TRUE(hold_at(static_cast<size_t>(TRACK_RATE * TRACK_SECONDS) + TRACK_RATE / 2, FIRST_POS + 1));
	auto [second, ok2] = on_host([&] { return manager->get_current_track(); });
	EXPECT_EQ(ok2, nullptr);
	EXPECT_EQ(second.id(), track_of(660.0));

	ASSERT_TRUE(play_to_the_end());
	// Once the last track has ended nothing plays, and no image is asked for.
	auto [none, nothing_plays] = on_host([&] { return manager->get_current_track(); });
	EXPECT_EQ(ret_code(nothing_plays), FAIL_NO_TRACK_FOUND);
	EXPECT_TRUE(none.id().empty());
	vantrel_album_image_data unused;
	unused.bytes = {1, 2, 3};
	EXPECT_EQ(ret_code(on_host([&] { return manager->get_current_track_album_image(unused); })),
		  FAIL_NO_TRACK_FOUND);
	EXPECT_TRUE(images.on_demand.empty());
	EXPECT_EQ(unused.bytes, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(metadata_manager_test, TheAlbumImageIsReadFromTheFileTheServiceWrote)
{
	start_playing(0, {track_of(440.0), track_of(660.0)});
	make_manager();
	ASSERT_TRUE(hold_at(TRACK_RATE / 2, FIRST_POS));

	auto answer = [&](content_type_t type, std::string bytes) {
		return [this, type, bytes] {
			for (auto &[id, callback] : images.on_demand)
				if (callback)
					std::exchange(callback, {})(nullptr, type, bytes);
		};
	};
	vantrel_album_image_data image;
	EXPECT_EQ(on_host([&] { return manager->get_current_track_album_image(image); },
			  answer(content_type_t::IMAGE_JPEG, "JPEG-BYTES")),
		  nullptr);
	EXPECT_EQ(std::string(image.bytes.begin(), image.bytes.end()), "JPEG-BYTES");
	ASSERT_EQ(images.on_demand.size(), 1u);
	EXPECT_EQ(images.on_demand[0].first, track_of(440.0));

	// A failed image is the service's rejection, passed on; the bytes stay.
	corvo_state::Track track;
	track.set_id(track_of(660.0));
	track.mutable_album()->mutable_display()->mutable_image()->mutable_sizes()->set_image_width(640);
	const ret_t failed = on_host([&] { return manager->get_album_image_for_track_on_demand(track, image); },
				     answer(content_type_t::IMAGE_JPEG, ""));
	EXPECT_NE(failed, nullptr);
	EXPECT_EQ(image.width, 640);
	EXPECT_EQ(image.height, 0);
	EXPECT_EQ(std::string(image.bytes.begin(), image.bytes.end()), "JPEG-BYTES");
}
