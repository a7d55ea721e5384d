#include "vantrelapi/track_records.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"

#include <cstdlib>
#include <cstring>

namespace qarn {
namespace {

// The fields both record versions share.
template <class Metadata>
Metadata *metadata_record(const corvo_state::Track &track, duration_ns position)
{
	auto *record = new Metadata{};
	record->title = ::strdup(track.title().c_str());
	record->album = ::strdup(track.album().title().c_str());
	record->duration_ms = track.duration_ms();
	record->position_secs = static_cast<int32_t>(position / NS_PER_SEC);
	record->isrc = ::strdup(track.isrc().c_str());
	record->artist_count = track.artists_size();
	record->artists = new char *[static_cast<size_t>(track.artists_size())];
	for (int32_t i = 0; i < track.artists_size(); ++i)
		record->artists[i] = ::strdup(track.artists(i).name().c_str());
	return record;
}

// True when there is something to free.
template <class Metadata>
bool free_common(Metadata *record)
{
	if (record == nullptr) {
		QARN_LOG(LOG_CORVO, log_severity::WARN).append_cstr("Can't free track metadata since it is NULL\n");
		return false;
	}
	std::free(record->title);
	std::free(record->album);
	std::free(record->isrc);
	for (int32_t i = 0; i < record->artist_count; ++i)
		std::free(record->artists[i]);
	delete[] record->artists;
	return true;
}

} // namespace

vantrel_track_metadata_v1 *make_track_metadata_v1(const corvo_state::Track &track, duration_ns position)
{
	return metadata_record<vantrel_track_metadata_v1>(track, position);
}

vantrel_track_metadata_v2 *make_track_metadata_v2(const corvo_state::Track &track, duration_ns position)
{
	vantrel_track_metadata_v2 *record = metadata_record<vantrel_track_metadata_v2>(track, position);
	record->album_image_url = ::strdup(track.album().display().image().sizes().corvo_url().c_str());
	record->reserved_flag = 0;
	return record;
}

vantrel_album_image *make_album_image(const vantrel_album_image_data &image)
{
	auto *record = new vantrel_album_image{};
	record->data = new uint8_t[image.bytes.size()];
	if (!image.bytes.empty())
		std::memcpy(record->data, image.bytes.data(), image.bytes.size());
	record->size = static_cast<int32_t>(image.bytes.size());
	record->width = image.width;
	record->height = image.height;
	return record;
}

void free_track_metadata_v1(vantrel_track_metadata_v1 *record)
{
	if (!free_common(record))
		return;
	free_album_image(&record->album_image);
	delete record;
}

void free_track_metadata_v2(vantrel_track_metadata_v2 *record)
{
	if (!free_common(record))
		return;
	std::free(record->album_image_url);
	delete record;
}

void free_album_image(vantrel_album_image **image)
{
	if (image == nullptr || *image == nullptr)
		return;
	delete[] (*image)->data;
	delete *image;
	*image = nullptr;
}

} // namespace qarn
