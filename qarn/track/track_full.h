#pragma once

#include "qarn/track/image.h"
#include "qarn/track/resource_key.h"
#include "qarn/track/resource_value.h"
#include "qarn/track/track.h"
#include "qarn/track/track_id.h"
#include "util/file.h"
#include "util/ret_value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace qarn {

// The full record of a track: catalogue metadata and the renditions stored
// for it. It lies in the track database file and is loaded into a caller's
// buffer for one task; every text is a fixed, zero-filled buffer, so a
// record is zero-initialised and copied without allocation but for its map.
struct qarn_track_full {
	static constexpr uint32_t MAGIC = 0x00F01F02;
	static constexpr int32_t VERSION = 10;
	static constexpr int32_t MAX_ARTISTS = 5;
	static constexpr size_t MAX_RESOURCES = 32;
	static constexpr size_t TEXT_SIZE = 256;
	static constexpr size_t ID_TEXT_SIZE = 128;
	static constexpr size_t COLOR_SIZE = 8;
	static constexpr size_t ISRC_SIZE = 13;
	// Version-10 byte forms with and without the 32 resource slots.
	static constexpr int32_t SERIALIZED_SIZE_WITH_RESOURCES = 10543;
	static constexpr int32_t SERIALIZED_SIZE_WITHOUT_RESOURCES = 3759;

	using resource_map = std::map<qarn_track_full_resource_key, qarn_track_full_resource_value>;

	// The first non-empty image URL.
	std::optional<std::string_view> get_image_url() const;
	uint32_t total_resource_bytes() const noexcept;
	// Logged and emptied.
	void wipe_resources();

	// Writes the current version; with has_resources the 32 resource slots
	// follow, so the record has one size whatever it stores and can be
	// rewritten in place. More than MAX_RESOURCES is refused (FAIL_LIMIT,
	// logged) before anything is written.
	ret_t serialize(qarn_file_interface &file, bool has_resources) const;
	// Reads versions 1 to 10 into this record (the oldest without magic),
	// stopping at the first failure or refusal; the caller then discards it.
	ret_t unserialize(qarn_file_interface &file);

	// Compared field by field in a fixed order; resources by their hashes.
	// A different id is logged, as it means the files disagree.
	friend bool operator==(const qarn_track_full &a, const qarn_track_full &b);

	// Not owned; the index record this was loaded or will be saved for.
	qarn_track *index_record = nullptr;
	qarn_track_id id;
	char title[TEXT_SIZE]{};
	char artists[MAX_ARTISTS][TEXT_SIZE]{};
	char artist_ids[MAX_ARTISTS][ID_TEXT_SIZE]{};
	char album[TEXT_SIZE]{};
	char album_id[ID_TEXT_SIZE]{};
	// The catalogue fills the first with the 800 x 800 cover.
	image images[2];
	char album_color_primary[COLOR_SIZE]{};
	char album_color_accent[COLOR_SIZE]{};
	// Ordered by key hash.
	resource_map resources;
	char isrc[ISRC_SIZE]{};
};

// A rendition counts as complete when each of its parts is stored with a
// content type that can be played; FAIL names the first bad part.
ret_t is_all_resources_valid(const qarn_track_full_resource_value &value, const qarn_track_full_resource_key &key);

} // namespace qarn
