#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qarn::http {

// A URL cut into its fields without decoding or validating anything, so that
// whatever text the configuration holds gives a record (odd texts give odd
// fields, never a failure).
struct url {
	std::string scheme;
	std::string username;
	std::string password;
	std::string host;
	std::string path;
	std::string query;
	int32_t port = 0;

	url() = default;
	explicit url(std::string_view text);

	// The form used in logs, messages and JSON views; the password is never
	// written.
	std::string to_string() const;
};

// 80 for exactly "http", 443 for exactly "https", 0 for anything else.
int32_t default_port(std::string_view scheme) noexcept;

} // namespace qarn::http
