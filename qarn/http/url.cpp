#include "qarn/http/url.h"

#include <cstdint>
#include <limits>

namespace qarn::http {
namespace {

// Leading white space is not skipped: the port text follows the ':' directly.
int32_t leading_decimal(std::string_view text) noexcept
{
	size_t i = 0;
	bool negative = false;
	if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
		negative = text[i] == '-';
		++i;
	}
	int64_t value = 0;
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
		value = value * 10 + (text[i] - '0');
		if (value > std::numeric_limits<int32_t>::max())
			return negative ? std::numeric_limits<int32_t>::min()
					: std::numeric_limits<int32_t>::max();
	}
	return static_cast<int32_t>(negative ? -value : value);
}

} // namespace

int32_t default_port(std::string_view scheme) noexcept
{
	if (scheme == "http")
		return 80;
	if (scheme == "https")
		return 443;
	return 0;
}

url::url(std::string_view text)
{
	if (const size_t at = text.find("://"); at != std::string_view::npos) {
		scheme = text.substr(0, at);
		text.remove_prefix(at + 3);
	}
	if (const size_t at = text.find('?'); at != std::string_view::npos) {
		query = text.substr(at + 1);
		text = text.substr(0, at);
	}
	if (const size_t at = text.find('/'); at != std::string_view::npos) {
		path = text.substr(at);
		text = text.substr(0, at);
	}
	// The last at-sign ends the user information: one inside a password
	// must not push the password's rest into the host, where it would be
	// printed.
	if (const size_t at = text.rfind('@'); at != std::string_view::npos) {
		const std::string_view user_info = text.substr(0, at);
		text.remove_prefix(at + 1);
		const size_t colon = user_info.find(':');
		username = user_info.substr(0, colon);
		if (colon != std::string_view::npos)
			password = user_info.substr(colon + 1);
	}
	const size_t colon = text.find(':');
	host = text.substr(0, colon);
	if (colon != std::string_view::npos)
		port = leading_decimal(text.substr(colon + 1));
	if (port <= 0 && default_port(scheme) != 0)
		port = default_port(scheme);
}

std::string url::to_string() const
{
	std::string out = scheme;
	out += "://";
	if (!username.empty()) {
		out += username;
		out += '@';
	}
	out += host;
	if (port > 0 && port != default_port(scheme)) {
		out += ':';
		out += std::to_string(port);
	}
	out += path;
	if (!query.empty()) {
		out += '?';
		out += query;
	}
	return out;
}

} // namespace qarn::http
