#pragma once

// File names made from texts that come from the network.

#include <map>
#include <string>
#include <string_view>

namespace qarn {

// Base URLs ("https://host") of the production hosts whose reply dumps get a
// directory of their own, as the configuration's production table holds them.
struct reply_dump_production_urls {
	std::string_view log;
	std::string_view auth;
	std::string_view radio;
	std::string_view build;
	std::string_view api;
};

// Host name (no scheme, no port) -> short directory name. Hosts of other
// environments or kinds, or set by override keys, are not found. The owner
// builds it once and only reads it afterwards, from any thread.
class reply_dump_host_names {
public:
	explicit reply_dump_host_names(const reply_dump_production_urls &urls);

	// Null unless host is one of the five, compared exactly.
	const std::string *find(std::string_view host) const;

private:
	std::map<std::string, std::string, std::less<>> names_;
};

// What the dump name is made of, taken from a completed request.
struct reply_dump_request {
	std::string_view host;
	std::string_view path; // with its leading "/"
	std::string_view query; // after the "?"
	std::string_view request_key;
	bool json_mode = false;
};

// "<directory>/[<short name>/]<name><suffix>[-<request key>][.json]", the name
// being path and query reduced to letters, digits and "_" (at most 4095
// characters; "index" when nothing is left). Suffix, request key and directory
// are used as given.
std::string reply_dump_file_name(const reply_dump_host_names &hosts,
				 const reply_dump_request &request, std::string_view suffix,
				 std::string_view directory);

// Replaces each of \ / : ? " < > | by "_"; every other byte is kept.
std::string sanitize_file_name(std::string_view text);

// True when sanitize_file_name would change nothing.
bool is_valid_file_name(std::string_view text);

} // namespace qarn
