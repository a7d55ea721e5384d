/*
 * Turns JSON into text of bounded length for the log, and logs parse errors together with their
 * raw text. A text over LOG_TEXT_MAX_BYTES keeps that many bytes and then gains the marker, so the
 * result is longer than the limit.
 */
#include "util/json_log.h"

#include "qarn/log/log.h"

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

namespace qarn {
namespace {

void cut_for_log(std::string &text)
{
	if (text.size() <= LOG_TEXT_MAX_BYTES)
		return;
	text.resize(LOG_TEXT_MAX_BYTES);
	text += LOG_TEXT_TRUNCATED_MARKER;
}

} // namespace

std::string json_dump_for_log(const nlohmann::json &value)
{
	try {
		// The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
		std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
		cut_for_log(text);
		return text;
	} catch (...) {
		return "[Failed to serialize JSON]";
	}
}

std::string truncate_for_log(std::string_view text)
{
	if (text.size() <= LOG_TEXT_MAX_BYTES)
		return std::string(text);
	std::string out;
	out.reserve(LOG_TEXT_MAX_BYTES + LOG_TEXT_TRUNCATED_MARKER.size());
	out.append(text.substr(0, LOG_TEXT_MAX_BYTES));
	out.append(LOG_TEXT_TRUNCATED_MARKER);
	return out;
}

void json_parse_error::log(log_tag tags) const
{
	// Checked first so that a disabled severity costs no formatting.
	if (!log_enabled(tags, log_severity::ERROR))
		return;
	log_builder(tags, log_severity::ERROR, ffl)
		.append_string(fmt::sprintf("%s\nRaw JSON: %s", message, raw_json));
}

} // namespace qarn
