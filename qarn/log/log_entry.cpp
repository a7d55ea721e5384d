#include "qarn/log/log_entry.h"

#include "util/overloaded.h"
#include "util/time.h"

#include <fmt/format.h>
#include <json-c/json_object.h>

namespace qarn {
namespace {

constexpr const char *UNPARSABLE = "unable to parse argument";

constexpr const char *COLOR_VALUE = "\x1b[34m";
constexpr const char *COLOR_TRUE = "\x1b[32m";
constexpr const char *COLOR_FALSE = "\x1b[31m";
constexpr const char *COLOR_RESET = "\x1b[0m";

void append_fixed(std::string &out, double value, int32_t precision)
{
	// fmt throws on a negative or huge precision; a site's bad precision
	// must not take the log thread down.
	try {
		out += fmt::format("{:.{}f}", value, precision);
	} catch (const fmt::format_error &) {
		out += UNPARSABLE;
	}
}

void append_value(std::string &out, const log_kv &kv, bool colors)
{
	if (kv.value.valueless_by_exception()) {
		if (colors)
			out += COLOR_FALSE;
		out += UNPARSABLE;
		return;
	}
	std::visit(overloaded{
			   [&](const char *text) { out += text != nullptr ? text : "null"; },
			   [&](const std::string &text) { out += text; },
			   [&](bool b) {
				   if (colors)
					   out += b ? COLOR_TRUE : COLOR_FALSE;
				   out += b ? "TRUE" : "FALSE";
			   },
			   [&](float f) { append_fixed(out, f, kv.precision); },
			   [&](double d) { append_fixed(out, d, kv.precision); },
			   [&](const std::shared_ptr<const std::string> &s) {
				   if (s)
					   out += *s;
			   },
			   [&](auto integer) { fmt::format_to(std::back_inserter(out), "{}", integer); },
		   },
		   kv.value);
}

std::string parts_to_text(const log_entry &entry, bool colors)
{
	std::string out;
	bool previous_kv = false;
	for (const log_part &part : entry.parts) {
		const bool is_kv = std::holds_alternative<log_kv>(part);
		if (is_kv && previous_kv)
			out += ' ';
		previous_kv = is_kv;
		std::visit(overloaded{
				   [&](const char *text) { out += text != nullptr ? text : "null"; },
				   [&](const std::string &text) { out += text; },
				   [&](const log_kv &kv) {
					   if (colors)
						   out += COLOR_VALUE;
					   append_value(out, kv, colors);
					   if (colors)
						   out += COLOR_RESET;
				   },
				   [&](const ret_t &ret) { out += ret_to_string(ret, false); },
			   },
			   part);
	}
	return out;
}

} // namespace

log_kv make_log_kv(duration_ns duration)
{
	return log_kv{"qarn_duration", format_duration_seconds(duration)};
}

void log_entry::append(log_part part)
{
	if (parts.size() >= INLINE_PARTS + 1)
		bytes += PART_BYTES;
	parts.push_back(std::move(part));
	std::visit(overloaded{
			   [&](const char *) {},
			   [&](const std::string &text) { bytes += text.size(); },
			   [&](const log_kv &kv) {
				   if (const auto *s = std::get_if<std::string>(&kv.value))
					   bytes += s->size();
				   else if (std::holds_alternative<std::shared_ptr<const std::string>>(kv.value))
					   bytes += SHARED_STRING_BYTES;
			   },
			   [&](const ret_t &) { bytes += RET_BYTES; },
		   },
		   parts.back());
}

std::string log_entry::to_text() const
{
	return parts_to_text(*this, false);
}

std::string log_entry::to_colored_text() const
{
	return parts_to_text(*this, true);
}

json_ptr log_entry::to_json() const
{
	const std::string text = to_text();
	json_ptr obj{json_object_new_object()};
	json_object_object_add(obj.get(), "str", json_object_new_string_len(text.data(), text.size()));
	json_object_object_add(obj.get(), "tag",
			       json_object_new_string(log_tags().name_or(tags, "UNKNOWN")));
	json_object_object_add(obj.get(), "severity",
			       json_object_new_string(log_severity_short_names().name_or(severity, "UNKNOWN")));
	json_object_object_add(obj.get(), "thread_name",
			       json_object_new_string_len(thread.data(), thread.size()));
	json_object_object_add(obj.get(), "ffl", ffl.to_json().release());
	const std::string time_text = format_time_utc(time);
	json_object_object_add(obj.get(), "time",
			       json_object_new_string_len(time_text.data(), time_text.size()));
	json_object_object_add(obj.get(), "bytes", json_object_new_int64(bytes));
	return obj;
}

void truncate_with_marker(std::string &text, size_t max, std::string_view marker)
{
	if (text.size() < max)
		return;
	if (text.starts_with(marker)) {
		text.resize(max);
	} else if (max < marker.size()) {
		text.assign(marker.substr(0, max));
	} else {
		text.resize(max - marker.size());
		text.insert(0, marker);
	}
}

void log_entry::shrink_to(uint32_t max_bytes)
{
	if (max_bytes >= bytes)
		return;
	constexpr std::string_view marker = "Truncated: ";
	for (size_t pass = 1; pass <= parts.size(); ++pass) {
		const size_t limit = max_bytes / pass;
		for (log_part &part : parts) {
			std::string *text = std::get_if<std::string>(&part);
			if (auto *kv = std::get_if<log_kv>(&part))
				text = std::get_if<std::string>(&kv->value);
			if (text == nullptr)
				continue;
			const size_t before = text->size();
			truncate_with_marker(*text, limit, marker);
			bytes -= static_cast<uint32_t>(before - text->size());
		}
		if (bytes <= max_bytes)
			return;
	}
}

} // namespace qarn
