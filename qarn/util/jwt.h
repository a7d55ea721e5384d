#pragma once

#include "util/clock.h"
#include "util/json_ptr.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace qarn {

// What the player reads of a back-end access token (a compact JSON Web
// Token). The signature is not checked: the back end checks the token, the
// player only needs its claims. A plain value, copied freely.
struct qarn_jwt_token {
	std::string token; // the whole text; empty unless decoded
	std::string subject; // "sub"
	std::string qarn_type; // "typ" of the payload
	bool valid = false; // decoded
	time_point_ns issued_at = 0; // "iat"
	time_point_ns expires = 0; // "exp"

	qarn_jwt_token() = default;

	// Never fails: a text that does not decode gives the default token and a
	// log record. A claim time that no time point can hold reads as the
	// smallest one, which leaves the token invalid (for "iat") or expired.
	explicit qarn_jwt_token(std::string_view text);
};

// One line for log records; shows at most four characters of the token.
std::string to_string(const qarn_jwt_token &jwt);

// The six keys, with the whole token: for state that must be restored, never
// for views (see to_masked_json).
void to_json(nlohmann::json &out, const qarn_jwt_token &jwt);
json_ptr to_json_c(const qarn_jwt_token &jwt);

// The six keys with "token" cut to its first four characters and "..."
// (empty for an empty token).
nlohmann::json to_masked_json(const qarn_jwt_token &jwt);

// Reads the six keys back; the JSON library's type error 302 for a key of the
// wrong type.
void from_json(const nlohmann::json &in, qarn_jwt_token &jwt);

} // namespace qarn
