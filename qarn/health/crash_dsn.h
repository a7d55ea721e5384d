#pragma once

// The crash-report project's address: "https://<public key>@<host>[:port]/
// [<prefix>/]<project id>". Any thread; a value type.

#include <string>
#include <string_view>

namespace qarn {

struct crash_dsn {
	std::string scheme;
	std::string public_key;
	std::string host;
	int port = 0;
	// Between the host and the project id, without its slashes; often empty.
	std::string path_prefix;
	std::string project_id;

	// False for a text that names no project: nothing is sent then.
	bool valid() const noexcept { return !public_key.empty() && !host.empty() && !project_id.empty(); }
	// <scheme>://<host>[:port][/<prefix>]/api/<project>/envelope/
	std::string envelope_url() const;
	// The "x-sentry-auth" value: protocol version 7, the client and the key.
	std::string auth_header() const;
};

// Only https and http addresses with a key, a host and a numeric project id
// are valid; anything else gives a record that is not.
crash_dsn parse_crash_dsn(std::string_view text);

} // namespace qarn
