// The byte form of the full record in the track database file. Readers
// accept every version still found on devices; the writer writes the newest.

#include "qarn/track/track_full.h"

#include "qarn/log/log.h"

#include <fmt/printf.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace qarn {
namespace {

constexpr uint32_t SLOT_MARKER = 0x00FFFF02;
constexpr int32_t SLOT_SIZE = 4 + qarn_track_full_resource_key::SERIALIZED_SIZE +
			      qarn_track_full_resource_value::SERIALIZED_SIZE;
constexpr int32_t LEGACY_SLOT_SIZE = 4 + qarn_track_full_resource_key::SERIALIZED_SIZE +
				     qarn_track_full_resource_value::LEGACY_SERIALIZED_SIZE;
static_assert(SLOT_SIZE == 212 && LEGACY_SLOT_SIZE == 180);

constexpr int32_t LEGACY_BITRATES = 5;
constexpr int32_t LEGACY_MAX_PARTS = 512;

template <size_t N>
ret_t read_text(qarn_file_interface &file, char (&field)[N], const char *what)
{
	if (ret_t ret = file.read(field, static_cast<int32_t>(N)))
		return ret;
	return check_text_field(field, N, what, file);
}

ret_t read_image(qarn_file_interface &file, image &img)
{
	if (ret_t ret = img.unserialize(file))
		return ret;
	return check_text_field(img.url, image::URL_SIZE, "Album image url", file);
}

// "( 1 0(why)[key] ...)": which renditions of a record are complete.
std::string validity_text(const qarn_track_full::resource_map &resources)
{
	std::string text = "(";
	for (const auto &[key, value] : resources) {
		const ret_t ret = is_all_resources_valid(value, key);
		text += ret ? " 0(" + ret->get_message() + ")[" + key.to_string() + "]" : " 1";
	}
	return text + ")";
}

ret_t read_slots(qarn_file_interface &file, int32_t version, qarn_track_full::resource_map &resources)
{
	const bool legacy = version < 5;
	const int32_t slot_size = legacy ? LEGACY_SLOT_SIZE : SLOT_SIZE;
	for (int32_t i = 0; i < static_cast<int32_t>(qarn_track_full::MAX_RESOURCES); ++i) {
		uint32_t marker;
		if (ret_t ret = read_field(file, marker))
			return ret;
		if (marker != SLOT_MARKER) {
			// Used slots come first: the rest are empty.
			const int64_t rest = static_cast<int64_t>(qarn_track_full::MAX_RESOURCES - i) * slot_size;
			return file.seek_relative(rest - 4);
		}
		qarn_track_full_resource_key key;
		if (ret_t ret = key.unserialize(file))
			return ret;
		qarn_track_full_resource_value &value = resources[key];
		if (ret_t ret = legacy ? value.unserialize_legacy(file) : value.unserialize(file))
			return ret;
	}
	return {};
}

// The oldest records kept up to 512 part sizes for each of five bitrates.
// A rendition keeps its first MAX_PARTS parts: the record has no room for
// more, and a count beyond the arrays must never reach a loop over them.
ret_t read_legacy_resources(qarn_file_interface &file, const qarn_track_id &id,
			    qarn_track_full::resource_map &resources)
{
	std::vector<int32_t> sizes(LEGACY_BITRATES * LEGACY_MAX_PARTS);
	std::array<uint8_t, LEGACY_BITRATES * LEGACY_MAX_PARTS / 8> bitmaps;
	std::array<int32_t, LEGACY_BITRATES> counts;
	if (ret_t ret = file.read(sizes.data(), static_cast<int32_t>(sizes.size() * sizeof(int32_t))))
		return ret;
	if (ret_t ret = read_field(file, bitmaps))
		return ret;
	if (ret_t ret = read_field(file, counts))
		return ret;
	constexpr int32_t max_parts = qarn_track_full_resource_value::MAX_PARTS;
	for (int32_t j = 0; j < LEGACY_BITRATES; ++j) {
		const int32_t count = counts[j];
		if (count > LEGACY_MAX_PARTS)
			return QARN_RET(FAIL, "total_parts bitrate %d: %d is bigger then LEGACY_MAX_PARTS", j, count);
		const int32_t kept = std::clamp(count, 0, max_parts);
		const uint8_t *bits = bitmaps.data() + j * (LEGACY_MAX_PARTS / 8);
		bool stored = false;
		for (int32_t k = 0; k < kept && !stored; ++k)
			stored = (bits[k / 8] & (1u << (k % 8))) != 0;
		if (!stored)
			continue;
		if (count > max_parts)
			QARN_LOG(LOG_TRACKDB, log_severity::WARN)
				.append_string(fmt::sprintf("Track '%s' bitrate %d has %d parts, keeping the first %d",
							    id.c_str(), j, count, max_parts));
		qarn_track_full_resource_value value;
		std::copy_n(sizes.begin() + j * LEGACY_MAX_PARTS, max_parts, value.part_size.begin());
		value.total_parts = kept;
		value.update_hash();
		resources[qarn_track_full_resource_key(resource_type::AUDIO_DATA, content_provider_id::NONE,
						       static_cast<bitrate_t>(j), "")] = value;
	}
	return {};
}

} // namespace

ret_t qarn_track_full::serialize(qarn_file_interface &file, bool has_resources) const
{
	if (resources.size() > MAX_RESOURCES) {
		QARN_LOG(LOG_TRACKDB, log_severity::ERROR)
			.append_cstr("MAX_RESOURCES exceeded maximum with ")
			.append_string(std::to_string(resources.size()))
			.append_cstr(" entries, resource validity: ")
			.append_string(validity_text(resources))
			.append_cstr(", track id: ")
			.append_string(id.c_str());
		return QARN_RET(FAIL_LIMIT, "Track '%s' holds %d resources, at most %d fit its record", id.c_str(),
				resources.size(), MAX_RESOURCES);
	}
	ret_t ret;
	// Every write below stops at the first failure: ret is then set.
	auto put = [&](const auto &field) {
		if (!ret)
			ret = write_field(file, field);
	};
	put(MAGIC);
	put(VERSION);
	if (!ret)
		ret = id.serialize(file);
	put(title);
	put(artists);
	// The album title comes before the artist ids in the file.
	put(album);
	put(artist_ids);
	put(album_id);
	for (const image &img : images)
		if (!ret)
			ret = img.serialize(file);
	put(album_color_primary);
	put(album_color_accent);
	put(static_cast<uint8_t>(has_resources ? 1 : 0));
	if (has_resources) {
		for (const auto &[key, value] : resources) {
			put(SLOT_MARKER);
			if (!ret)
				ret = key.serialize(file);
			if (!ret)
				ret = value.serialize(file);
		}
		static constexpr std::array<char, SLOT_SIZE> empty_slot{};
		for (size_t i = resources.size(); i < MAX_RESOURCES; ++i)
			put(empty_slot);
	}
	put(isrc);
	return ret;
}

ret_t qarn_track_full::unserialize(qarn_file_interface &file)
{
	const int64_t start = file.tell();
	uint32_t magic;
	int32_t version;
	if (ret_t ret = read_field(file, magic))
		return ret;
	if (ret_t ret = read_field(file, version))
		return ret;
	if (magic != MAGIC) {
		QARN_LOG(LOG_TRACKDB, log_severity::INFO)
			.append_cstr("Reading legacy track_db without magic, expecting version 1");
		if (ret_t ret = file.seek_to(start))
			return ret;
		version = 1;
	}
	if (version <= 0)
		return QARN_RET(FAIL, "Unsupported old track_db version %d min %d", version, 1);
	if (version > VERSION)
		return QARN_RET(FAIL, "Unsupported new track_db version %d max %d", version, VERSION);

	resources.clear();
	if (ret_t ret = id.unserialize(file))
		return ret;
	if (ret_t ret = read_text(file, title, "Track title"))
		return ret;
	for (auto &artist : artists)
		if (ret_t ret = read_text(file, artist, "Artist name"))
			return ret;
	if (ret_t ret = read_text(file, album, "Album title"))
		return ret;
	for (auto &artist_id : artist_ids)
		if (ret_t ret = read_text(file, artist_id, "Artist id"))
			return ret;
	if (ret_t ret = read_text(file, album_id, "Album id"))
		return ret;
	for (image &img : images)
		if (ret_t ret = read_image(file, img))
			return ret;
	if (version >= 3) {
		if (ret_t ret = read_text(file, album_color_primary, "Album primary colour"))
			return ret;
		if (ret_t ret = read_text(file, album_color_accent, "Album accent colour"))
			return ret;
	} else {
		std::fill(std::begin(album_color_primary), std::end(album_color_primary), '\0');
		std::fill(std::begin(album_color_accent), std::end(album_color_accent), '\0');
	}
	if (version <= 7)
		if (ret_t ret = skip_field(file, 129))
			return ret;

	if (version == 1) {
		if (ret_t ret = read_legacy_resources(file, id, resources))
			return ret;
	} else {
		uint8_t has_resources = 1;
		if (version >= 9)
			if (ret_t ret = read_field(file, has_resources))
				return ret;
		if (has_resources == 1)
			if (ret_t ret = read_slots(file, version, resources))
				return ret;
	}
	if (version <= 6)
		if (ret_t ret = skip_field(file, 4))
			return ret;
	if (version <= 5)
		if (ret_t ret = skip_field(file, 513))
			return ret;
	if (version >= 4)
		return read_text(file, isrc, "ISRC");
	return {};
}

} // namespace qarn
