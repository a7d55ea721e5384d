/*
 * Builds, hashes, compares and serialises the key of a stored rendition. The hash is kept beside
 * the fields and leads every comparison, so each function that changes a field finishes with
 * update_hash; a stale hash would make equal keys differ and misplace them in ordered maps.
 */
#include "qarn/track/resource_key.h"

#include "util/string.h"

#include <fmt/printf.h>
#include "util/nlohmann_json.h"

#include <cstring>
#include <tuple>

namespace qarn {

const name_table<resource_type> &resource_type_names()
{
	static const name_table<resource_type> table{
		{
			{resource_type::AUDIO_DATA, "AUDIO_DATA"},
			{resource_type::ALBUM_IMAGE, "ALBUM_IMAGE"},
			{resource_type::SESSION_STATE, "SESSION_STATE"},
			{resource_type::UNKNOWN, "UNKNOWN"},
		},
		resource_type::AUDIO_DATA,
		"AUDIO_DATA",
	};
	return table;
}

// Hashes the default fields too; with the hash left at 0, this key could differ from one
// constructed with the same values.
qarn_track_full_resource_key::qarn_track_full_resource_key() noexcept
{
	update_hash();
}

qarn_track_full_resource_key::qarn_track_full_resource_key(resource_type type, content_provider_id eid,
							   bitrate_t bitrate,
							   std::string_view cache_key)
	: type(type), eid(eid), bitrate(bitrate)
{
	qarn_cpy_real(this->cache_key, cache_key, CACHE_KEY_SIZE, QARN_FFL);
	update_hash();
}

qarn_track_full_resource_key qarn_track_full_resource_key::album_image(content_provider_id eid)
{
	return {resource_type::ALBUM_IMAGE, eid, bitrate_t::NA, "NA"};
}

void qarn_track_full_resource_key::set_eid(content_provider_id value) noexcept
{
	eid = value;
	update_hash();
}

void qarn_track_full_resource_key::set_bitrate(bitrate_t value) noexcept
{
	bitrate = value;
	update_hash();
}

// Over the fields' little-endian bytes, the cache key up to its terminator.
void qarn_track_full_resource_key::update_hash() noexcept
{
	// Each call continues from the previous result, so the order of the fields is part of the
	// hash; changing it would also change the order of maps.
	uint32_t h = fnv1a_32_bytes(FNV1A_32_BASIS, &type, sizeof(type));
	h = fnv1a_32_bytes(h, &eid, sizeof(eid));
	h = fnv1a_32_bytes(h, &bitrate, sizeof(bitrate));
	hash = fnv1a_32_string(h, cache_key);
}

std::string qarn_track_full_resource_key::to_string() const
{
	return fmt::sprintf("type: '%s' content_provider_id: '%s' bitrate: '%s' cache_key: '%s'",
			    resource_type_names().name_of(type), content_provider_name(eid),
			    bitrate_names().name_of(bitrate), cache_key);
}

namespace {

// The hash leads, so maps stay ordered by hash.
auto resource_key_fields(const qarn_track_full_resource_key &key) noexcept
{
	// The view makes the tuple compare the characters; a bare const char * would compare
	// addresses. It points into key, which must outlive the tuple.
	return std::make_tuple(key.get_hash(), key.get_type(), key.get_eid(), key.get_bitrate(),
			       std::string_view(key.get_cache_key()));
}

} // namespace

bool operator==(const qarn_track_full_resource_key &a, const qarn_track_full_resource_key &b) noexcept
{
	return resource_key_fields(a) == resource_key_fields(b);
}

bool operator<(const qarn_track_full_resource_key &a, const qarn_track_full_resource_key &b) noexcept
{
	// The fields decide only between equal hashes: a key with hash 5 precedes one with hash 9
	// whatever their types.
	return resource_key_fields(a) < resource_key_fields(b);
}

ret_t qarn_track_full_resource_key::serialize(qarn_file_interface &file) const
{
	// Assembled first so that the record goes out in one write: offsets 0, 4 and 8 for the
	// numbers, 12 for the cache key, 44 bytes in all.
	char bytes[SERIALIZED_SIZE];
	std::memcpy(bytes, &type, 4);
	std::memcpy(bytes + 4, &eid, 4);
	std::memcpy(bytes + 8, &bitrate, 4);
	std::memcpy(bytes + 12, cache_key, CACHE_KEY_SIZE);
	return file.write(bytes, SERIALIZED_SIZE);
}

ret_t qarn_track_full_resource_key::unserialize(qarn_file_interface &file)
{
	// Read and checked in a local buffer before a member is touched, so a failed read or a bad
	// cache key leaves both fields and hash as they were.
	char bytes[SERIALIZED_SIZE];
	if (ret_t ret = file.read(bytes, SERIALIZED_SIZE))
		return ret;
	if (ret_t ret = check_text_field(bytes + 12, CACHE_KEY_SIZE, "Cache key", file))
		return ret;
	std::memcpy(&type, bytes, 4);
	std::memcpy(&eid, bytes + 4, 4);
	std::memcpy(&bitrate, bytes + 8, 4);
	std::memcpy(cache_key, bytes + 12, CACHE_KEY_SIZE);
	// The hash is not part of the record, so it has to be derived from the fields just read.
	update_hash();
	return {};
}

void to_json(nlohmann::json &out, const qarn_track_full_resource_key &key)
{
	out = nlohmann::json{
		{"type", resource_type_names().json_name_of(key.get_type())},
		{"eid", content_provider_json_name(key.get_eid())},
		{"bitrate", bitrate_names().json_name_of(key.get_bitrate())},
		{"cache_key", key.get_cache_key()},
	};
}

} // namespace qarn
