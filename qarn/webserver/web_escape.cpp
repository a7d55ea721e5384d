/*
 * Builds the escaped text byte by byte, so UTF-8 bytes from 0x80 up pass through unchanged.
 */
#include "qarn/webserver/web_escape.h"

#include <fmt/format.h>

namespace qarn {

std::string js_escape(std::string_view text)
{
	std::string out;
	for (const char c : text) {
		// As a signed char, bytes from 0x80 up would count as below 0x20.
		const auto u = static_cast<unsigned char>(c);
		if (c == '\\')
			out += "\\\\";
		else if (u < 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&' || c == '/')
			out += fmt::format("\\u{:04x}", u);
		else
			out += c;
	}
	return out;
}

} // namespace qarn
