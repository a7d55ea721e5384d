#pragma once

#include <string>
#include <string_view>

namespace qarn {

// Alphabet selectors (RFC 4648 sections 4 and 5). Encoding treats every value
// but BASE64_URL_SAFE as standard; decoding accepts nothing for other values.
enum base64_variant : int {
	BASE64_STANDARD = 0,
	BASE64_URL_SAFE = 1,
};

// Always padded with '=', in both alphabets.
std::string base64_encode(std::string_view bytes, int variant);

// The URL-safe form, usable inside a file name (collection data files).
inline std::string base64url_encode(std::string_view text)
{
	return base64_encode(text, BASE64_URL_SAFE);
}

// Stops silently at the first '=' or at the first character the alphabet
// lacks; a single left-over character gives nothing.
std::string base64_decode(std::string_view text, int variant);

} // namespace qarn
