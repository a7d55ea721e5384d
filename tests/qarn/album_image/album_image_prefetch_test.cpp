#include "qarn/qarn_task_manager.h"
#include "qarn/util/promise.h"
#include "tests/qarn/album_image/album_image_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qarn {
namespace {

using test::served_image;

class AlbumImagePrefetchTest : public test::album_image_fixture {
protected:
	void start()
	{
		album_image_fixture::start();
		hold_prefetch_task();
	}

	struct pass_outcome {
		bool done = false;
		ret_t result;
	};

	// One pass under a root promise of its own, run until its downloads
	// and writes have ended.
	std::shared_ptr<pass_outcome> run_pass(bool timeline_only, ret_t *started = nullptr)
	{
		auto outcome = std::make_shared<pass_outcome>();
		auto *root = new qarn_root_promise(
			[outcome](qarn_root_promise *, const ret_t &r) {
				outcome->done = true;
				outcome->result = r;
			},
			QARN_FFL);
		ret_t r = images->album_image_prefetch(root, timeline_only);
		if (started != nullptr)
			*started = r;
		root->resolve(r);
		EXPECT_TRUE(run_until([&] { return outcome->done; }));
		return outcome;
	}

	void append(const std::string &track)
	{
		qarn_timeline_entries &entries = timeline->get_entries();
		const timeline_lock_scope lock = entries.get_lock_scope(QARN_FFL);
		qarn_timeline_entry entry(radio_entry);
		entry.track_id = qarn_track_id(track);
		ASSERT_FALSE(entries.append_entry(entry));
	}

	bool has_image(const std::string &track) { return track_db->flags_of(track) & track_flag::IMAGE_DOWNLOADED; }

	std::vector<std::string> sorted(std::vector<std::string> ids)
	{
		std::sort(ids.begin(), ids.end());
		return ids;
	}
};

TEST_F(AlbumImagePrefetchTest, TrackStartedFetchesThePlayingAndTheNextEntries)
{
	start();
	for (int i = 0; i < 8; ++i) {
		const std::string id = "c" + std::to_string(i);
		// c2 has no address and c3 a plain-http one: each is passed over,
		// and the pass goes on with the tracks behind them.
		const std::string address = i == 2 ? "" : i == 3 ? "http://127.0.0.1:9/img/c3" : url("/img/" + id);
		track_db->add(id, address);
		append(id);
	}
	fake(MODULE_PLAYBACK).current_play_pos = timeline->get_entries().get_first_play_pos() + 1;

	ASSERT_FALSE(app->fire_event(qarn_event{TRACK_STARTED, qarn_now(), QARN_FFL, {}}));
	ASSERT_TRUE(run_until([&] { return fetched.size() == 3; }));
	EXPECT_EQ(sorted(fetched), (std::vector<std::string>{"c1", "c4", "c5"}));
	EXPECT_EQ(failed, (std::vector<std::string>{"c2", "c3"}));
	for (const char *unusable : {"c2", "c3"})
		EXPECT_EQ(track_db->flags_of(unusable), track_flag::DOWNLOAD_UNAVAILABLE) << unusable;
	for (const char *untouched : {"c0", "c6", "c7"})
		EXPECT_EQ(track_db->flags_of(untouched), 0u) << untouched;

	// The images are in the cache, readable without the host.
	server.reset();
	const test::image_answer cover = from_cache("c4");
	ASSERT_FALSE(cover.result) << ret_to_string(cover.result);
	EXPECT_EQ(cover.type, content_type_t::IMAGE_JPEG);
	EXPECT_TRUE(cover.bytes == served_image("c4"));
}

TEST_F(AlbumImagePrefetchTest, AFullPassAddsCachedTracksAndAsksForTheNextRun)
{
	start();
	track_db->add("d0", url("/img/d0"), track_flag::OFFLINE);
	track_db->add("d1", url("/img/d1"));
	track_db->add("d2", url("/moved/d2"), track_flag::OFFLINE);
	track_db->add("d3", url("/img/d3"), track_flag::OFFLINE | track_flag::DOWNLOAD_UNAVAILABLE);
	track_db->add("d4", url("/nothing/d4"), track_flag::OFFLINE);
	const time_point_ns before = steady_now();
	const auto pass = run_pass(false);
	// The failed download is the pass's result; the others are stored.
	EXPECT_TRUE(ret_has_code(pass->result, FAIL_NOT_FOUND)) << ret_to_string(pass->result);
	EXPECT_EQ(sorted(fetched), (std::vector<std::string>{"d0", "d2"}));
	EXPECT_EQ(failed, std::vector<std::string>{"d4"});
	// A failed prefetch download only ends the download: the next pass
	// takes the track again.
	EXPECT_EQ(track_db->flags_of("d4"), track_flag::OFFLINE);
	EXPECT_FALSE(has_image("d1"));
	EXPECT_FALSE(has_image("d3"));
	// Each stored image asks for the next run 2 s later.
	EXPECT_GE(prefetch->get_next_run(), before + 2 * NS_PER_SEC);
	EXPECT_LE(prefetch->get_next_run(), steady_now() + 2 * NS_PER_SEC);

	// A timeline-only pass leaves the database alone.
	track_db->add("d5", url("/img/d5"), track_flag::OFFLINE);
	ret_t started;
	run_pass(true, &started);
	EXPECT_FALSE(started);
	EXPECT_FALSE(has_image("d5"));
}

TEST_F(AlbumImagePrefetchTest, PassesRefuseWithoutProviderRoomOrWritableDatabase)
{
	start();
	track_db->add("e0", url("/img/e0"), track_flag::OFFLINE);

	soundzone->content_provider = 0;
	ret_t started;
	run_pass(false, &started);
	EXPECT_EQ(ret_code(started), FAIL_MISS_DATA);
	soundzone->content_provider = 2;

	track_db->read_only = true;
	run_pass(false, &started);
	EXPECT_EQ(ret_code(started), FAIL_READ_ONLY);
	track_db->read_only = false;

	// No room for the image: nothing is asked of the host, and the track
	// keeps IMAGE_DOWNLOADING until the database's next start.
	app->find<qarn_diskcache>()->set_cache_subtotals({{resource_type::AUDIO_DATA, 5120 * DISKCACHE_MB}});
	run_pass(false, &started);
	EXPECT_EQ(ret_code(started), FAIL_TOO_FULL_TO_WRITE);
	EXPECT_TRUE(ret_has_code(started, FAIL_DISKCACHE_FULL));
	EXPECT_EQ(track_db->flags_of("e0"), track_flag::OFFLINE | track_flag::IMAGE_DOWNLOADING);
	EXPECT_EQ(failed, std::vector<std::string>{"e0"});
	EXPECT_TRUE(requests_seen().empty());

	app->get_config().set_bool(config_level::RUNTIME, false, "diskcache", "enabled", nullptr);
	run_pass(false, &started);
	EXPECT_FALSE(started);
}

} // namespace
} // namespace qarn
