#pragma once

// A browser's HTTP Digest answer (MD5, qop "auth") as the web interface reads
// it. The one parse of the header: the fields it checks for replays are the
// fields the response was computed over. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>

namespace qarn {

// The fields of an Authorization header of the Digest scheme; empty for
// those it lacks. Fields the server does not use are read and dropped.
struct digest_answer {
	std::string username;
	std::string realm;
	std::string nonce;
	std::string uri;
	std::string qop;
	std::string nc;
	std::string cnonce;
	std::string response;
	std::string algorithm;
};

// Nothing for a header of another scheme, one that names a field twice (in
// any case), or one that is no list of name=value pairs. A quoted value
// ends at the first double quote that no backslash escapes; a backslash
// stands for the character after it.
std::optional<digest_answer> parse_digest_answer(std::string_view header);

// The lower-case hex MD5 of text; empty when the library offers no MD5.
std::string md5_hex(std::string_view text);

// The response a client knowing ha1 (the MD5 of user, realm and password)
// sends for a request of method with the answer's nonce, count, client
// nonce, qop and uri.
std::string digest_response(std::string_view ha1, std::string_view method, const digest_answer &answer);

} // namespace qarn
