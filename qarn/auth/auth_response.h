#pragma once

// The reply of the sign-in and of the pairing token's upgrade. Any thread.

#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <optional>
#include <string>

struct json_object;

namespace qarn {

// The ids of what the signed-in device belongs to; each absent when the
// reply leaves it out or gives null.
struct auth_keys {
	std::optional<std::string> account;
	std::optional<std::string> device;
	std::optional<std::string> location;
	std::optional<std::string> soundzone;
};

struct auth_response {
	std::string token;
	// Absent when the reply gives null.
	std::optional<auth_keys> keys;
	// The id of the signed-in principal.
	std::string principal;
};

// "token", "keys" and "principal" are required, "keys" may be null; a member
// of the wrong type is FAIL_BAD_DATA "Failed to parse json into auth_response:
// ..." naming it. The reply's text never enters the message: it holds a token.
[[nodiscard]] ret_t parse_auth_response(json_object *reply, auth_response &out);

// {"token", "keys": null or {"Account", "Device", "Location", "SoundZone"},
// "principal"}, absent keys as null.
json_ptr auth_response_to_json(const auth_response &response);

} // namespace qarn
