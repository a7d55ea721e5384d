/*
 * Builds and checks the texts of the websocket opening handshake for both ends. A client puts a
 * random key in its upgrade request; a server tests the key and answers with a hash of it. No
 * state is kept and no socket is used here; the random bytes come from the loop's TLS context. Key
 * and request come back empty on failure.
 */
#include "qarn/websocket/websocket_handshake.h"

#include "qarn/socket/select.h"
#include "qarn/socket/ssl_context.h"
#include "qarn/util/base64.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/sha1.h>

#include <array>
#include <map>

namespace qarn {
namespace {

constexpr std::string_view accept_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t key_bytes = 16;

// A line break inside a value would end the header early and let the rest
// of the text pose as headers of its own.
bool fits_one_line(std::string_view text) noexcept
{
	return text.find_first_of("\r\n") == std::string_view::npos;
}

} // namespace

bool websocket_random_bytes(qarn_select &loop, uint8_t *out, size_t length)
{
	return mbedtls_ctr_drbg_random(&loop.get_ssl().ctr_drbg, out, length) == 0;
}

std::string make_websocket_key(qarn_select &loop)
{
	std::array<uint8_t, key_bytes> bytes{};
	if (!websocket_random_bytes(loop, bytes.data(), bytes.size()))
		return {};
	return base64_encode(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()),
			     BASE64_STANDARD);
}

std::string websocket_accept_for(std::string_view key)
{
	// The key is hashed as text, not decoded: its 24 characters and the 36 of the GUID make 60
	// bytes of input.
	std::string text(key);
	text += accept_guid;
	std::array<unsigned char, 20> digest{};
	mbedtls_sha1_ret(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest.data());
	return base64_encode(std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()),
			     BASE64_STANDARD);
}

bool is_websocket_key(std::string_view key)
{
	if (key.size() != 24)
		return false;
	// Decoding stops at the first character outside the alphabet, and
	// encoding again gives back only the one spelling of the bytes.
	const std::string bytes = base64_decode(key, BASE64_STANDARD);
	// Of the 22 characters before "==", the last holds just two bits of data, so several spellings
	// can stand for the same 16 bytes.
	return bytes.size() == key_bytes && base64_encode(bytes, BASE64_STANDARD) == key;
}

std::string build_upgrade_reply(std::string_view key)
{
	return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
	       "Sec-WebSocket-Accept: " +
	       websocket_accept_for(key) + "\r\n\r\n";
}

std::string build_upgrade_request(const http::url &url, const std::string &user_agent, const std::string &key,
				  const qarn_connect_options &options)
{
	std::map<std::string, std::string> headers{
		{"Connection", "Upgrade"},
		{"Host", url.host},
		{"Sec-WebSocket-Key", key},
		{"Sec-WebSocket-Version", "13"},
		{"Upgrade", "websocket"},
		{"User-Agent", user_agent},
	};
	// emplace keeps an entry that is already there, so an extra "Host" is dropped; the assignment
	// after the loop overwrites instead.
	for (const auto &[name, value] : options.headers)
		headers.emplace(name, value);
	if (options.subprotocol)
		headers["Sec-WebSocket-Protocol"] = *options.subprotocol;
	const std::string &path = url.path.empty() ? std::string("/") : url.path;
	// A space would end the request's target early.
	if (!fits_one_line(path) || path.find(' ') != std::string::npos)
		return {};
	std::string request = "GET " + path + " HTTP/1.1\r\n";
	for (const auto &[name, value] : headers) {
		if (name.empty() || !fits_one_line(name) || name.find(':') != std::string::npos || !fits_one_line(value))
			return {};
		request += name + ": " + value + "\r\n";
	}
	request += "\r\n";
	return request;
}

std::string upgrade_request_for_log(std::string_view request)
{
	std::string out;
	while (!request.empty()) {
		const size_t end = request.find("\r\n");
		// The line keeps its break, and a last one without a break takes all that is left, so each
		// turn shortens the request.
		const std::string_view line = request.substr(0, end == std::string_view::npos ? request.size() : end + 2);
		request.remove_prefix(line.size());
		if (line.starts_with("Authorization:"))
			continue;
		out += line;
	}
	return out;
}

} // namespace qarn
