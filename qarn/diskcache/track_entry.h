#pragma once

#include "qarn/track/content_type.h"
#include "qarn/track/resource_key.h"
#include "qarn/track/track_id.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qarn {

// Which resource a cache request is for, as the engine, the album images
// and the disk cache's own views describe it.
struct track_entry {
	// The registry slot that serves the request (a resource_id value).
	int32_t resource_id = 0;
	qarn_track_id track_id;
	qarn_track_full_resource_key resource_key;
	// The item within the resource; part of the file name.
	std::string item_id;
	content_type_t content_type = content_type_t::UNKNOWN;
	// On a write: the resource starts over (a download with a new nonce),
	// so every block the file held before is dropped, whatever its header
	// says. A block of the old content must never count as stored.
	bool restart = false;

	// "track_entry[ resource_id: %d resource_key_key: '%s' track_id: '%s' item_id: '%s' ]"
	std::string to_string() const;
};

// The longest item id: the header's field holds 40 characters.
constexpr size_t MAX_ITEM_ID_LENGTH = 40;

// Whether the entry may name a resource file: a cache key of letters,
// digits and "_." (its field bounds its length), an item id of the same
// characters and at most MAX_ITEM_ID_LENGTH long, neither holding "..".
// FAIL "Missing cache_key %s" for an empty cache key, FAIL "Bad/too long
// item_id. %s" for an item id too long, FAIL_PARAM for other characters.
ret_t check_valid(const track_entry &entry);

// {"resource_id": its name, "track_id", "resource_key", "item_id", "content_type"}.
json_ptr to_json(const track_entry &entry);

} // namespace qarn
