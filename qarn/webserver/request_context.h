#pragma once

// One web request as handlers see it, whichever way it came (the embedded
// server, the push channel, a test). Replies may come from any thread; the
// first one wins and every later one is refused without touching the wire.
// A reply only builds what goes out: the embedded server writes it on the
// request's own thread and logs a write that failed.

#include "util/ret_value.h"

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct json_object;

namespace qarn {

// What a query or form body may hold: more pairs are ignored, longer names
// and values are cut (counted before decoding).
inline constexpr size_t WEB_MAX_PARAMS = 32;
inline constexpr size_t WEB_MAX_PARAM_TEXT = 1022;

using web_param = std::pair<std::string, std::string>;

// Splits a query text ("a=1&b") into decoded pairs: a segment without "="
// is a value with an empty name, a second "=" makes the text between the
// two the name. A malformed escape is logged and keeps what came before it.
std::vector<web_param> parse_query(std::string_view query);

// {"error": message}, made by the JSON library.
std::string json_error_text(std::string_view message);

class qarn_request_context {
public:
	virtual ~qarn_request_context() = default;

	// The percent-decoded path without its query.
	std::string uri;
	// Group 0 the whole path, then the pattern's groups; empty before matching.
	std::vector<std::string> matches;
	std::vector<web_param> params;
	bool via_push_channel = false;

	// The value of the first parameter named name, or null.
	const std::string *find_param(std::string_view name) const;

	// value is borrowed; null is sent as "null". Pretty-printed by the JSON
	// library.
	[[nodiscard]] ret_t json_reply(int status, json_object *value);
	[[nodiscard]] ret_t buffer_reply(int status, std::string_view body, std::string_view content_type);
	// The file at path, opened at once; one that cannot be opened as a file
	// is answered 404.
	[[nodiscard]] ret_t file_reply(const std::string &path);

	bool has_replied() const noexcept { return replied_.load(); }

protected:
	// Takes the one reply; false when it was taken before.
	bool claim_reply() noexcept { return !replied_.exchange(true); }
	virtual ret_t send_buffer(int status, std::string_view body, std::string_view content_type) = 0;
	virtual ret_t send_file(const std::string &path) = 0;

private:
	std::atomic<bool> replied_{false};
};

} // namespace qarn
