#include "qarn/album_image/image_download.h"
#include "tests/qarn/album_image/album_image_fixture.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qarn {
namespace {

using test::image_answer;
using test::served_image;

class AlbumImageFetchTest : public test::album_image_fixture {
protected:
	// Files below the cache directory's subdirectories.
	int cached_files() const
	{
		int count = 0;
		for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
			count += entry.is_regular_file() && entry.path().parent_path() != std::filesystem::path(dir);
		return count;
	}
};

TEST_F(AlbumImageFetchTest, OnDemandImageIsStoredAndServedFromTheCacheWhenTheHostIsGone)
{
	start();
	track_db->add("t1", url("/img/t1"));
	const int files_before = cached_files();

	const image_answer first = on_demand("t1");
	ASSERT_FALSE(first.result) << ret_to_string(first.result);
	EXPECT_EQ(first.type, content_type_t::IMAGE_JPEG);
	EXPECT_TRUE(first.bytes == served_image("t1"));
	EXPECT_EQ(track_db->flags_of("t1") & (track_flag::IMAGE_DOWNLOADED | track_flag::IMAGE_DOWNLOADING),
		  track_flag::IMAGE_DOWNLOADED);
	EXPECT_EQ(fetched, std::vector<std::string>{"t1"});
	EXPECT_EQ(cached_files(), files_before + 1);
	// The image host is no API host: it never sees the player's token.
	EXPECT_EQ(requests_seen(), std::vector<std::string>{"/img/t1 auth=-"});

	server.reset();
	const image_answer again = on_demand("t1");
	ASSERT_FALSE(again.result) << ret_to_string(again.result);
	EXPECT_EQ(again.type, content_type_t::IMAGE_JPEG);
	EXPECT_TRUE(again.bytes == served_image("t1"));
}

TEST_F(AlbumImageFetchTest, ImagesLargerThanAChunkReadBackWhole)
{
	start();
	// 150000 bytes arrive in reads of 65536, 65536 and 18928 bytes.
	const std::string big = served_image("x", 150000);
	track_db->add("t2", url("/img/t2"));
	bool written = false;
	ret_t write_result;
	images->diskcache_write_image(qarn_track_id("t2"), static_cast<int32_t>(big.size()), content_type_t::IMAGE_JPEG,
				      big, [&](const ret_t &r) {
					      written = true;
					      write_result = r;
				      });
	ASSERT_TRUE(run_until([&] { return written; }));
	ASSERT_FALSE(write_result) << ret_to_string(write_result);
	const image_answer read = from_cache("t2");
	ASSERT_FALSE(read.result) << ret_to_string(read.result);
	EXPECT_EQ(read.type, content_type_t::IMAGE_JPEG);
	EXPECT_TRUE(read.bytes == big);
}

TEST_F(AlbumImageFetchTest, RefusedImagesAreNeverStored)
{
	start();
	struct refusal {
		const char *track;
		std::string address;
		ret_code_t code;
		uint64_t flags_after;
		bool requested;
	};
	const refusal cases[] = {
		{"plain-http", "http://localhost:" + std::to_string(port) + "/img/a", FAIL_IMAGE_FETCH, 0, false},
		{"no-address", "", FAIL_IMAGE_FETCH, 0, false},
		{"html", url("/html/a"), FAIL_IMAGE_FETCH, 0, true},
		{"too-large", url("/big/a"), FAIL_IMAGE_FETCH, 0, true},
		{"redirected-to-http", url("/plain/a"), FAIL_REQUEST, 0, true},
		{"empty", url("/empty/a"), FAIL_UNAVAILABLE, 0, true},
		{"gone", url("/nothing/a"), FAIL_NOT_FOUND, track_flag::IMG_FAIL, true},
		{"down", url("/down/a"), T_FAIL_SERVER_ERROR, 0, true},
	};
	const int files_before = cached_files();
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.track);
		track_db->add(c.track, c.address);
		const size_t asked_before = requests_seen().size();
		const image_answer answer = on_demand(c.track);
		EXPECT_TRUE(ret_has_code(answer.result, c.code)) << ret_to_string(answer.result);
		EXPECT_EQ(answer.type, content_type_t::UNKNOWN);
		EXPECT_TRUE(answer.bytes.empty());
		EXPECT_EQ(track_db->flags_of(c.track), c.flags_after);
		EXPECT_EQ(requests_seen().size() > asked_before, c.requested);
	}
	EXPECT_EQ(cached_files(), files_before);
	EXPECT_TRUE(fetched.empty());

	// After a 4xx the track is answered from the cache, without a request.
	const size_t asked = requests_seen().size();
	EXPECT_EQ(ret_code(on_demand("gone").result), FAIL_IMAGE_FETCH);
	EXPECT_EQ(requests_seen().size(), asked);

	// The download into the cache announces its refusal.
	track_db->add("html-2", url("/html/b"));
	EXPECT_FALSE(images->fetch_album_image_for_track(qarn_track_id("html-2")));
	ASSERT_TRUE(run_until([&] { return !failed.empty(); }));
	EXPECT_EQ(failed, std::vector<std::string>{"html-2"});
	EXPECT_EQ(track_db->flags_of("html-2"), 0u);
	EXPECT_EQ(cached_files(), files_before);
}

TEST_F(AlbumImageFetchTest, ADownloadIntoTheCacheRunsOncePerTrack)
{
	start();
	track_db->add("t5", url("/moved/t5"));
	ASSERT_FALSE(images->fetch_album_image_for_track(qarn_track_id("t5")));
	EXPECT_EQ(track_db->flags_of("t5"), track_flag::IMAGE_DOWNLOADING);
	// While it runs a second call starts nothing.
	ASSERT_FALSE(images->fetch_album_image_for_track(qarn_track_id("t5")));
	ASSERT_TRUE(run_until([&] { return !fetched.empty(); }));
	EXPECT_EQ(fetched, std::vector<std::string>{"t5"});
	EXPECT_EQ(track_db->flags_of("t5"), track_flag::IMAGE_DOWNLOADED);
	EXPECT_EQ(requests_seen(), (std::vector<std::string>{"/moved/t5 auth=-", "/img/t5 auth=-"}));
	const image_answer stored = from_cache("t5");
	ASSERT_FALSE(stored.result) << ret_to_string(stored.result);
	EXPECT_TRUE(stored.bytes == served_image("t5"));

	// A track without an address is refused without an event.
	track_db->add("t6", "");
	EXPECT_EQ(ret_code(images->fetch_album_image_for_track(qarn_track_id("t6"))), FAIL_NOT_FOUND);
	drain();
	EXPECT_TRUE(failed.empty());
}

TEST_F(AlbumImageFetchTest, WithoutDownloadImagesOnDemandAnswersWithoutStoring)
{
	start([](qarn_config &config) { config.set_bool(config_level::ARGUMENT, false, "download_images", nullptr); });
	track_db->add("t3", url("/png/t3"));
	const int files_before = cached_files();
	const image_answer answer = on_demand("t3");
	ASSERT_FALSE(answer.result) << ret_to_string(answer.result);
	// Not a JPEG: kept as unknown.
	EXPECT_EQ(answer.type, content_type_t::UNKNOWN);
	EXPECT_TRUE(answer.bytes == served_image("t3"));
	EXPECT_EQ(track_db->flags_of("t3"), 0u);
	EXPECT_EQ(cached_files(), files_before);
	// The download into the cache does nothing at all.
	EXPECT_FALSE(images->fetch_album_image_for_track(qarn_track_id("t3")));
	EXPECT_EQ(requests_seen().size(), 1u);
}

TEST_F(AlbumImageFetchTest, NoContentProviderRefusesBeforeTheTrackDatabase)
{
	start();
	soundzone->content_provider = 0;
	const image_answer answer = on_demand("unknown-track");
	EXPECT_EQ(ret_code(answer.result), FAIL);
	EXPECT_EQ(ret_code(images->fetch_album_image_for_track(qarn_track_id("unknown-track"))), FAIL);
	EXPECT_TRUE(failed.empty());
}

TEST_F(AlbumImageFetchTest, AStoredImageWhoseFileIsGoneIsFetchedAgain)
{
	start();
	track_db->add("t4", url("/img/t4"));
	ASSERT_FALSE(on_demand("t4").result);
	for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
		if (entry.is_regular_file() && entry.path().filename().string().find("IMAGE") != std::string::npos)
			std::filesystem::remove(entry.path());

	test::captured_log log;
	const image_answer lost = from_cache("t4");
	EXPECT_TRUE(ret_has_code(lost.result, FAIL_UNAVAILABLE)) << ret_to_string(lost.result);
	EXPECT_EQ(track_db->flags_of("t4") & track_flag::IMAGE_DOWNLOADED, 0u);
	const image_answer refetched = on_demand("t4");
	ASSERT_FALSE(refetched.result) << ret_to_string(refetched.result);
	EXPECT_TRUE(refetched.bytes == served_image("t4"));
}

} // namespace
} // namespace qarn
