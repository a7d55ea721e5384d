// The sub-tables whose managers this build does not have yet: every entry
// keeps its place and its type, checks its context and answers "not
// supported" (FAIL_UNSUPPORTED as the context's last error, 1, 0 or null),
// never touching the player.

#include "vantrelapi/sub_tables.h"
#include "vantrelapi/vantrel_context.h"

#include <cstdlib>
#include <cstring>

namespace {

using qarn::is_valid_vantrel_context;

// 1 for an entry that acts, after noting why in the context's last error.
int32_t unsupported(vantrel *context, const qarn::qarn_ffl &place)
{
	if (!is_valid_vantrel_context(context))
		return 1;
	return qarn::LT(context, qarn::qarn_make_ret(qarn::FAIL_UNSUPPORTED, place, "Not supported in this build"), place) != 0 ? 1 : 0;
}

// A getter answers 0 (or null) for what it cannot read.
int32_t unsupported_getter(vantrel *context)
{
	(void)is_valid_vantrel_context(context);
	return 0;
}

int32_t metadata_update_config(vantrel *context, bool) { return unsupported_getter(context); }
template <class Metadata> Metadata *metadata_current(vantrel *context)
{
	(void)unsupported_getter(context);
	return nullptr;
}
int64_t metadata_play_pos(vantrel *context) { return unsupported_getter(context); }
vantrel_album_image *metadata_album_image(vantrel *context)
{
	(void)unsupported_getter(context);
	return nullptr;
}
template <class Metadata> void metadata_free(Metadata *metadata)
{
	if (metadata == nullptr)
		return;
	std::free(metadata->title);
	std::free(metadata->album);
	std::free(metadata->isrc);
	for (int32_t i = 0; i < metadata->artist_count; ++i)
		std::free(metadata->artists[i]);
	delete[] metadata->artists;
	delete metadata;
}
void album_image_free(vantrel_album_image **image)
{
	if (image == nullptr || *image == nullptr)
		return;
	delete[] (*image)->data;
	delete *image;
	*image = nullptr;
}

int32_t library_fetch_sync(vantrel *context, int32_t, vantrel_library_result **out)
{
	if (out != nullptr)
		*out = nullptr;
	return unsupported(context, QARN_FFL);
}
int32_t library_fetch(vantrel *context, int32_t) { return unsupported(context, QARN_FFL); }
int32_t library_status(vantrel *context)
{
	(void)unsupported_getter(context);
	return VANTREL_LIBRARY_IDLE;
}
int32_t library_consume(vantrel *context, vantrel_library_result **out)
{
	if (out != nullptr)
		*out = nullptr;
	return unsupported(context, QARN_FFL);
}
// No page is ever handed out, so there is none to read or free.
void library_free(vantrel_library_result *) {}
void library_reset(vantrel *context) { (void)unsupported_getter(context); }
vantrel_music_source *library_item(vantrel_library_result *, int32_t) { return nullptr; }
int32_t library_count(vantrel_library_result *) { return 0; }
int32_t library_has_more(vantrel_library_result *) { return 0; }
const char *source_text(vantrel_music_source *) { return nullptr; }
int32_t source_type(vantrel_music_source *) { return -1; }
int32_t library_set_play_from(vantrel *context, const char *, int32_t, int32_t) { return unsupported(context, QARN_FFL); }

} // namespace

namespace qarn {

const vantrel_metadata_api_v1 METADATA_API_V1 = {
	1, metadata_update_config, metadata_current<vantrel_track_metadata_v1>, metadata_play_pos,
	metadata_free<vantrel_track_metadata_v1>,
};
const vantrel_metadata_api_v2 METADATA_API_V2 = {
	2, metadata_update_config, metadata_current<vantrel_track_metadata_v2>, metadata_play_pos,
	metadata_album_image, metadata_free<vantrel_track_metadata_v2>, album_image_free,
};
const vantrel_library_api_v1 LIBRARY_API_V1 = {
	1, library_fetch_sync, library_fetch, library_status, library_consume, library_free, library_reset,
	library_item, library_count, library_has_more, source_text, source_text, source_type, source_text,
	library_set_play_from,
};

} // namespace qarn
