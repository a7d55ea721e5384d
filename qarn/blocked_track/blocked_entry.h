#pragma once

// One track's state in the zone's blocked set, and the forms it travels in:
// the JSON object that the back end, the push channel and the web interface
// share, and the text of log records.

#include "qarn/track/track_id.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <json-c/json_object.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// Bits of blocked_entry::flags; the whole word is stored.
enum blocked_entry_flag : uint64_t {
	ENTRY_BLOCKED = 1,
	// Changed on the device, not yet confirmed by the back end.
	ENTRY_PENDING_REPORT = 2,
	// Sent in a report whose reply has not come yet.
	ENTRY_REPORT_IN_FLIGHT = 4,
};

struct blocked_entry {
	qarn_track_id track_id;
	uint64_t flags = ENTRY_BLOCKED;
	std::vector<std::string> reasons;
	std::string play_from;

	bool is_blocked() const noexcept { return (flags & ENTRY_BLOCKED) != 0; }
	bool has(uint64_t flag) const noexcept { return (flags & flag) == flag; }
};

// {"track_id", "blocked", "reasons", "play_from": {"id"}}; the marks of an
// unconfirmed change never leave the device.
json_ptr to_json(const blocked_entry &entry);

// Reads one object of that form into entry, as a confirmed entry. An object
// without a usable "track_id" (missing, empty or longer than an id holds) is
// FAIL_BAD_DATA "No track_id found" and leaves entry as it was.
[[nodiscard]] ret_t from_json(blocked_entry &entry, json_object *object);

// "Blocked entry, track_id: '...', reasons: [...], blocked: '1', play_from_id: '...'"
std::string to_string(const blocked_entry &entry);

// "[a, b]"
std::string reasons_text(const std::vector<std::string> &reasons);

// The "reasons" argument of the commands: split at every ",", nothing
// trimmed, empty pieces kept; an empty text gives no reasons.
std::vector<std::string> split_reasons(std::string_view text);

} // namespace qarn
