#include "qarn/track/track_full.h"

#include "qarn/log/log.h"

#include <cstring>

namespace qarn {
namespace {

bool same_text(const char *a, const char *b) noexcept
{
	return std::strcmp(a, b) == 0;
}

} // namespace

std::optional<std::string_view> qarn_track_full::get_image_url() const
{
	for (const image &img : images)
		if (img.url[0] != '\0')
			return std::string_view(img.url);
	return std::nullopt;
}

uint32_t qarn_track_full::total_resource_bytes() const noexcept
{
	uint32_t total = 0;
	for (const auto &[key, value] : resources)
		total += static_cast<uint32_t>(value.total_size());
	return total;
}

void qarn_track_full::wipe_resources()
{
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_cstr("track '")
		.append_kv({"track_id", std::string(id.c_str())})
		.append_cstr("' wipe resources!");
	resources.clear();
}

bool operator==(const qarn_track_full &a, const qarn_track_full &b)
{
	if (a.id.get_hash() != b.id.get_hash()) {
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_cstr("DB corrupt? track_id mismatch ('")
			.append_kv({"track_id", std::string(a.id.c_str())})
			.append_cstr("' vs '")
			.append_kv({"id", std::string(b.id.c_str())})
			.append_cstr("')");
		return false;
	}
	if (!same_text(a.title, b.title))
		return false;
	for (int i = 0; i < qarn_track_full::MAX_ARTISTS; ++i)
		if (!same_text(a.artists[i], b.artists[i]) || !same_text(a.artist_ids[i], b.artist_ids[i]))
			return false;
	if (!same_text(a.album, b.album) || !same_text(a.album_id, b.album_id))
		return false;
	for (int i = 0; i < 2; ++i)
		if (!(a.images[i] == b.images[i]))
			return false;
	if (!same_text(a.album_color_primary, b.album_color_primary) ||
	    !same_text(a.album_color_accent, b.album_color_accent))
		return false;
	if (a.resources.size() != b.resources.size())
		return false;
	for (auto x = a.resources.begin(), y = b.resources.begin(); x != a.resources.end(); ++x, ++y)
		if (x->first.get_hash() != y->first.get_hash() || x->second.get_hash() != y->second.get_hash())
			return false;
	return same_text(a.isrc, b.isrc);
}

ret_t is_all_resources_valid(const qarn_track_full_resource_value &value, const qarn_track_full_resource_key &key)
{
	const int32_t parts = value.total_parts < qarn_track_full_resource_value::MAX_PARTS
				      ? value.total_parts
				      : qarn_track_full_resource_value::MAX_PARTS;
	for (int32_t i = 0; i < parts; ++i) {
		const content_type_t type = value.part_content_type[i];
		if (value.part_size[i] == 0)
			return QARN_RET(FAIL, "Invalid part %i size", i);
		if (is_blacklisted_content_type(type))
			return QARN_RET(FAIL, "Invalid part %i content type", i);
		if (key.get_type() == resource_type::AUDIO_DATA && type == content_type_t::UNKNOWN &&
		    key.get_eid() != content_provider_id::VADURID)
			return QARN_RET(FAIL, "Unknown part %i content type", i);
	}
	return {};
}

} // namespace qarn
