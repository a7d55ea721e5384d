#pragma once

// Bounded JSON texts for log records: a large body must not blow up a record.

#include "qarn/log/log_tags.h"
#include "util/ffl.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace qarn {

constexpr size_t LOG_TEXT_MAX_BYTES = 5000;
constexpr std::string_view LOG_TEXT_TRUNCATED_MARKER = "... (truncated)";

// The compact text, invalid UTF-8 replaced by U+FFFD, cut like
// truncate_for_log; "[Failed to serialize JSON]" should writing fail.
std::string json_dump_for_log(const nlohmann::json &value);

// The text when at most LOG_TEXT_MAX_BYTES long, else its first
// LOG_TEXT_MAX_BYTES bytes and the marker (a multi-byte character may be cut).
std::string truncate_for_log(std::string_view text);

// The error side of readers that parse JSON.
struct json_parse_error {
	std::string message;
	std::string raw_json;
	qarn_ffl ffl;

	// One ERROR record at the place where the failure was found, each
	// place bounded apart.
	void log(log_tag tags) const;
};

} // namespace qarn
