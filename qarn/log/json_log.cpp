#include "qarn/log/json_log.h"

#include "qarn/log/log.h"
#include "qarn/log/log_secrets.h"

#include <fmt/printf.h>
#include "util/nlohmann_json.h"

#include <algorithm>
#include <memory>

namespace qarn {
namespace {

struct output_full {};

// The reader places counted apart; the library has some 40 that refuse.
constexpr size_t READER_KEYS = 64;

// Keeps one byte more than a log text may hold, then stops the writer, so a
// large body is never written out in full only to be cut.
class bounded_output final : public nlohmann::detail::output_adapter_protocol<char> {
public:
	explicit bounded_output(std::string &text) : text_(text) {}

	void write_character(char c) override { write_characters(&c, 1); }

	void write_characters(const char *s, size_t length) override
	{
		const size_t room = LOG_TEXT_MAX_BYTES + 1 - text_.size();
		text_.append(s, std::min(length, room));
		if (length >= room)
			throw output_full{};
	}

private:
	std::string &text_;
};

} // namespace

std::string json_dump_for_log(const nlohmann::json &value)
{
	try {
		std::string text;
		nlohmann::detail::serializer<nlohmann::json> writer(
			std::make_shared<bounded_output>(text), ' ',
			nlohmann::json::error_handler_t::replace);
		try {
			writer.dump(value, false, false, 0);
		} catch (const output_full &) {
		}
		if (text.size() > LOG_TEXT_MAX_BYTES) {
			text.resize(LOG_TEXT_MAX_BYTES);
			text += LOG_TEXT_TRUNCATED_MARKER;
		}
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
	// Bounded by the place that refused: a peer that sends the same bad
	// message over and over floods nothing, and hides no other reader's.
	static constinit log_keyed_bound<READER_KEYS> bound;
	if (!log_enabled(tags, log_severity::ERROR) || !bound.admit(log_caller_key(ffl), tags, log_severity::ERROR, ffl))
		return;
	// Raw replies carry tokens: masked here already, so the text is safe
	// whichever logger takes it.
	std::string text = fmt::sprintf("%s\nRaw JSON: %s", message, raw_json);
	redact_log_text(text);
	log_builder(tags, log_severity::ERROR, ffl).append_string(std::move(text));
}

} // namespace qarn
