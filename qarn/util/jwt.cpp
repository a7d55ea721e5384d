/*
 * Decodes the claims of a compact access token and converts the result to log text and to two JSON
 * libraries' forms. The constructor splits the text at its dots, decodes and parses header and
 * payload, and assigns the members only after both have parsed, so each early return leaves the
 * defaults. The converters work on the finished value; from_json restores one without decoding the
 * token again.
 */
#include "qarn/util/jwt.h"

#include "qarn/log/log.h"
#include "qarn/util/base64.h"
#include "util/json.h"
#include "util/time.h"
#include "util/time_parse.h"

#include <fmt/printf.h>
#include "util/nlohmann_json.h"

#include <cmath>
#include <limits>

namespace qarn {
namespace {

constexpr size_t shown_token_chars = 4;

// Claims are seconds as JSON numbers; one that no time point can hold (NaN,
// infinite, beyond about the year 2262) reads as the smallest time point.
time_point_ns claim_time(json_object *payload, const char *key)
{
	// For example, 1700000000 seconds become 1.7e18, well below the limit of about 9.22e18.
	const double ns = json_get_double(payload, key, 0) * 1e9;
	// Written as a negated range test because comparisons with NaN are false, so NaN lands here
	// too. The upper bound is exclusive: 2^63 itself does not fit, and casting an out-of-range
	// double is undefined.
	if (!(ns >= -0x1p63 && ns < 0x1p63))
		return std::numeric_limits<time_point_ns>::min();
	return static_cast<time_point_ns>(ns);
}

// Shared by the full and the masked form, so that they differ in nothing but the token text.
nlohmann::json json_form(const qarn_jwt_token &jwt, std::string_view token)
{
	nlohmann::json out = nlohmann::json::object();
	out["token"] = token;
	out["subject"] = jwt.subject;
	out["qarn_type"] = jwt.qarn_type;
	out["valid"] = jwt.valid;
	time_point_to_json(out["issued_at"], jwt.issued_at);
	time_point_to_json(out["expires"], jwt.expires);
	return out;
}

} // namespace

qarn_jwt_token::qarn_jwt_token(std::string_view text)
{
	const size_t first_dot = text.find('.');
	const size_t second_dot =
		first_dot == std::string_view::npos ? first_dot : text.find('.', first_dot + 1);
	// Exactly two dots are required. In "a.b.c" they stand at 1 and 3, so the payload is the one
	// character from position 2.
	if (second_dot == std::string_view::npos ||
	    text.find('.', second_dot + 1) != std::string_view::npos) {
		QARN_LOG(LOG_AUTH, log_severity::INFO).append_cstr("Access token is not build up by 3 parts");
		return;
	}

	const std::string header_text =
		base64_decode(text.substr(0, first_dot), BASE64_URL_SAFE);
	const std::string payload_text = base64_decode(
		text.substr(first_dot + 1, second_dot - first_dot - 1), BASE64_URL_SAFE);

	const json_ptr header = json_parse_string(header_text);
	if (!header) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("Unable to parse decoded_payload part 0 (header): '%s'",
						    header_text));
		return;
	}
	// This "typ" belongs to the header; the payload has its own, which becomes qarn_type.
	if (json_get_string(header.get(), "typ") != "JWT") {
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("Expected typ to be JWT");
		return;
	}
	const json_ptr payload = json_parse_string(payload_text);
	if (!payload) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("Unable to parse decoded_payload part 1 (payload): '%s'",
						    payload_text));
		return;
	}

	expires = claim_time(payload.get(), "exp");
	issued_at = claim_time(payload.get(), "iat");
	subject = json_get_string(payload.get(), "sub");
	qarn_type = json_get_string(payload.get(), "typ");
	token = text;
	// "exp" plays no part here: an expired token still counts as valid, so expiry has to be judged
	// from expires.
	valid = !token.empty() && issued_at != std::numeric_limits<time_point_ns>::min();
}

std::string to_string(const qarn_jwt_token &jwt)
{
	return fmt::sprintf("jwt_token: '%s...' subject: '%s' qarn_type: '%s' valid: %d "
			    "issued_at: '%s' expires: '%s'",
			    jwt.token.substr(0, shown_token_chars), jwt.subject, jwt.qarn_type,
			    jwt.valid ? 1 : 0, format_time_utc(jwt.issued_at),
			    format_time_utc(jwt.expires));
}

void to_json(nlohmann::json &out, const qarn_jwt_token &jwt)
{
	out = json_form(jwt, jwt.token);
}

json_ptr to_json_c(const qarn_jwt_token &jwt)
{
	// Built directly, in the key order of the nlohmann form: going through
	// nlohmann's text would throw on claims that are not valid UTF-8.
	json_ptr out = json_make_object();
	// nlohmann's default object sorts its keys, so a new key belongs at its alphabetical place
	// here.
	json_add_string(out.get(), "expires", format_time_iso8601(jwt.expires));
	json_add_string(out.get(), "issued_at", format_time_iso8601(jwt.issued_at));
	json_add_string(out.get(), "qarn_type", jwt.qarn_type);
	json_add_string(out.get(), "subject", jwt.subject);
	json_add_string(out.get(), "token", jwt.token);
	json_add_bool(out.get(), "valid", jwt.valid);
	return out;
}

nlohmann::json to_masked_json(const qarn_jwt_token &jwt)
{
	// Without this case an empty token would show as "...", as if there were one.
	if (jwt.token.empty())
		return json_form(jwt, {});
	return json_form(jwt, jwt.token.substr(0, shown_token_chars) + "...");
}

void from_json(const nlohmann::json &in, qarn_jwt_token &jwt)
{
	// at() throws when a key is missing. Members are assigned one by one, so an exception leaves
	// those before it already overwritten.
	jwt.token = in.at("token").get<std::string>();
	jwt.subject = in.at("subject").get<std::string>();
	jwt.qarn_type = in.at("qarn_type").get<std::string>();
	jwt.valid = in.at("valid").get<bool>();
	jwt.issued_at = time_point_from_json(in.at("issued_at"));
	jwt.expires = time_point_from_json(in.at("expires"));
}

} // namespace qarn
