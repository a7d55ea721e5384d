// The metadata sub-tables' C records, made from track messages: every text
// present, empty where the track has none, the artists array allocated even
// for none, the position in whole seconds, and the image's bytes copied.

#include "tests/support/captured_log.h"
#include "vantrelapi/track_records.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

corvo_state::Track full_track()
{
	corvo_state::Track track;
	track.set_id("t1");
	track.set_title("Track 1");
	track.set_isrc("SEAAA0000001");
	track.set_duration_ms(180001);
	track.add_artists()->set_name("Artist 1");
	track.add_artists()->set_name("Artist 2");
	corvo_state::Album &album = *track.mutable_album();
	album.set_title("Album 1");
	album.mutable_display()->mutable_image()->mutable_sizes()->set_corvo_url("https://img.test/t1/64x64.jpg");
	return track;
}

TEST(TrackRecords, BothVersionsCopyTheTrackAndTruncateThePosition)
{
	const corvo_state::Track track = full_track();
	const duration_ns position = 59 * NS_PER_SEC + 900 * NS_PER_MS;
	vantrel_track_metadata_v1 *v1 = make_track_metadata_v1(track, position);
	vantrel_track_metadata_v2 *v2 = make_track_metadata_v2(track, position);
	EXPECT_STREQ(v1->title, "Track 1");
	EXPECT_STREQ(v1->album, "Album 1");
	EXPECT_STREQ(v1->isrc, "SEAAA0000001");
	ASSERT_EQ(v1->artist_count, 2);
	EXPECT_STREQ(v1->artists[0], "Artist 1");
	EXPECT_STREQ(v1->artists[1], "Artist 2");
	EXPECT_EQ(v1->duration_ms, 180001);
	EXPECT_EQ(v1->position_secs, 59);
	EXPECT_EQ(v1->album_image, nullptr);
	EXPECT_STREQ(v2->album_image_url, "https://img.test/t1/64x64.jpg");
	EXPECT_EQ(v2->position_secs, 59);
	EXPECT_EQ(v2->reserved_flag, 0);
	free_track_metadata_v1(v1);
	free_track_metadata_v2(v2);
}

TEST(TrackRecords, ATrackWithoutAlbumOrArtistsHasEmptyTextsAndAnEmptyArray)
{
	corvo_state::Track track;
	track.set_title("Only a title");
	vantrel_track_metadata_v2 *v2 = make_track_metadata_v2(track, 0);
	ASSERT_NE(v2->album, nullptr);
	EXPECT_STREQ(v2->album, "");
	EXPECT_STREQ(v2->isrc, "");
	ASSERT_NE(v2->album_image_url, nullptr);
	EXPECT_STREQ(v2->album_image_url, "");
	EXPECT_EQ(v2->artist_count, 0);
	EXPECT_NE(v2->artists, nullptr);
	free_track_metadata_v2(v2);
}

TEST(TrackRecords, ImagesAreCopiedAndFreeingClearsThePointer)
{
	vantrel_album_image_data data;
	data.bytes = {0xff, 0xd8, 0xff};
	data.width = 640;
	data.height = 480;
	vantrel_album_image *image = make_album_image(data);
	ASSERT_EQ(image->size, 3);
	EXPECT_EQ(image->width, 640);
	EXPECT_EQ(image->height, 480);
	EXPECT_EQ(std::vector<uint8_t>(image->data, image->data + image->size), data.bytes);
	free_album_image(&image);
	EXPECT_EQ(image, nullptr);
	free_album_image(&image);
	free_album_image(nullptr);

	// No bytes is still a record, of size 0.
	vantrel_album_image *empty = make_album_image({});
	EXPECT_EQ(empty->size, 0);
	EXPECT_NE(empty->data, nullptr);
	free_album_image(&empty);

	// Version 1 frees the image it carries with the record.
	vantrel_track_metadata_v1 *v1 = make_track_metadata_v1(full_track(), 0);
	v1->album_image = make_album_image(data);
	free_track_metadata_v1(v1);
}

TEST(TrackRecords, FreeingNullIsLoggedOnly)
{
	captured_log log;
	free_track_metadata_v1(nullptr);
	free_track_metadata_v2(nullptr);
	EXPECT_EQ(log.texts(LOG_CORVO, log_severity::WARN),
		  (std::vector<std::string>{"Can't free track metadata since it is NULL\n",
					    "Can't free track metadata since it is NULL\n"}));
}

} // namespace
} // namespace qarn::test
