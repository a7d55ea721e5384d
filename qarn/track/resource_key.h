#pragma once

#include "qarn/log/log_tags.h"
#include "qarn/track/bitrate.h"
#include "qarn/track/content_provider.h"
#include "qarn/track/serializable.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qarn {

enum class resource_type : int32_t {
	AUDIO_DATA = 0,
	ALBUM_IMAGE = 1,
	SESSION_STATE = 2,
	UNKNOWN = 15,
};

// "AUDIO_DATA", "ALBUM_IMAGE", ...; a type without a row is named
// "AUDIO_DATA" in texts and JSON alike.
const name_table<resource_type> &resource_type_names();

// Names one encoded rendition of a track (not the track): its type,
// provider, bitrate and the back end's cache key (at most 31 bytes). The
// hash always belongs to the four fields: every change goes through the
// constructors, the setters or unserialize.
class qarn_track_full_resource_key final : public qarn_serializable {
public:
	static constexpr size_t CACHE_KEY_SIZE = 32;
	// type, eid, bitrate and the whole cache-key buffer.
	static constexpr int32_t SERIALIZED_SIZE = 12 + CACHE_KEY_SIZE;

	// AUDIO_DATA, provider NONE, bitrate NA, empty cache key.
	qarn_track_full_resource_key() noexcept;
	// A cache key of CACHE_KEY_SIZE bytes or more is refused whole: the key
	// then has an empty cache key and the bounded copy logs it.
	qarn_track_full_resource_key(resource_type type, content_provider_id eid, bitrate_t bitrate,
				     std::string_view cache_key);
	// The album image of a provider: ALBUM_IMAGE, bitrate NA, cache key "NA".
	static qarn_track_full_resource_key album_image(content_provider_id eid);

	resource_type get_type() const noexcept { return type; }
	content_provider_id get_eid() const noexcept { return eid; }
	bitrate_t get_bitrate() const noexcept { return bitrate; }
	const char *get_cache_key() const noexcept { return cache_key; }
	uint32_t get_hash() const noexcept { return hash; }

	void set_eid(content_provider_id value) noexcept;
	void set_bitrate(bitrate_t value) noexcept;

	// "type: '%s' content_provider_id: '%s' bitrate: '%s' cache_key: '%s'"
	// with the names of the type, provider and bitrate ("unknown" without one).
	std::string to_string() const;

	// Ordered by hash taken as unsigned, then by the fields, so keys whose
	// hashes collide stay two entries of a map.
	friend bool operator==(const qarn_track_full_resource_key &a,
			       const qarn_track_full_resource_key &b) noexcept;
	friend bool operator<(const qarn_track_full_resource_key &a,
			      const qarn_track_full_resource_key &b) noexcept;

	// type, eid, bitrate as little-endian int32, then the 32-byte cache key.
	ret_t serialize(qarn_file_interface &file) const override;
	// Refuses (FAIL_BAD_DATA) a cache key without a terminator and then keeps
	// the key it had; the hash is recomputed.
	ret_t unserialize(qarn_file_interface &file) override;

private:
	void update_hash() noexcept;

	resource_type type = resource_type::AUDIO_DATA;
	content_provider_id eid = content_provider_id::NONE;
	bitrate_t bitrate = bitrate_t::NA;
	char cache_key[CACHE_KEY_SIZE]{};
	uint32_t hash = 0;
};

// {"type", "eid", "bitrate", "cache_key"}; the provider and bitrate by their
// JSON names (an id without a row is named by the table's first row).
void to_json(nlohmann::json &out, const qarn_track_full_resource_key &key);

} // namespace qarn
