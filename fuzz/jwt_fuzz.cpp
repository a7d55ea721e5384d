// Access tokens from the back end. An input that starts with "{" is taken as
// the claims of a token built around it, so the claims are reached without
// guessing Base64. Whatever the token holds, it survives being saved and
// restored, and no text meant for logs or views shows more than its start.

#include "fuzz/fuzz_target.h"
#include "qarn/util/base64.h"
#include "qarn/util/jwt.h"
#include "util/clock.h"

#include "util/nlohmann_json.h"

#include <limits>

namespace fuzz_jwt {

std::string token_text(std::string_view data)
{
	if (data.empty() || data[0] != '{')
		return std::string(data);
	return qarn::base64_encode(R"({"alg":"none","typ":"JWT"})", qarn::BASE64_URL_SAFE) + "." +
	       qarn::base64_encode(data, qarn::BASE64_URL_SAFE) + ".c2ln";
}

} // namespace fuzz_jwt

FUZZ_TARGET(jwt)
{
	using namespace fuzz_jwt;
	const qarn::qarn_jwt_token token(token_text(data));
	FUZZ_CHECK(token.valid == (!token.token.empty() &&
				   token.issued_at != std::numeric_limits<qarn::time_point_ns>::min()));

	nlohmann::json saved;
	to_json(saved, token);
	qarn::qarn_jwt_token restored;
	from_json(saved, restored);
	FUZZ_CHECK(restored.token == token.token);
	FUZZ_CHECK(restored.subject == token.subject);
	FUZZ_CHECK(restored.qarn_type == token.qarn_type);
	FUZZ_CHECK(restored.valid == token.valid);
	FUZZ_CHECK(restored.issued_at == fuzz::floor_to_ms(token.issued_at));
	FUZZ_CHECK(restored.expires == fuzz::floor_to_ms(token.expires));

	// Views show the first four characters at most, and "..." after them.
	const std::string shown = to_masked_json(token)["token"].get<std::string>();
	FUZZ_CHECK(shown == (token.token.empty() ? std::string() : token.token.substr(0, 4) + "..."));
	if (token.token.size() > 4)
		FUZZ_CHECK(qarn::to_string(token).find(token.token) == std::string::npos);
}
