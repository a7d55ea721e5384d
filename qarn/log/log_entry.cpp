#include "qarn/log/log_entry.h"

#include <fmt/format.h>
#include <json-c/json_object.h>

namespace qarn {
namespace {

template <class... Ts>
struct overloaded : Ts... {
	using Ts::operator()...;
};

void append_value(std::string &out, const log_kv &kv)
{
	if (kv.value.valueless_by_exception()) {
		out += "unable to parse argument";
		return;
	}
	std::visit(overloaded{
			   [&](const char *text) { out += text != nullptr ? text : "null"; },
			   [&](const std::string &text) { out += text; },
			   [&](bool b) { out += b ? "TRUE" : "FALSE"; },
			   [&](float f) { out += fmt::format("{:.{}f}", double(f), kv.precision); },
			   [&](double d) { out += fmt::format("{:.{}f}", d, kv.precision); },
			   [&](const std::shared_ptr<const std::string> &s) {
				   if (s)
					   out += *s;
			   },
			   [&](auto integer) { out += fmt::format("{}", integer); },
		   },
		   kv.value);
}

} // namespace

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
	std::string out;
	bool previous_kv = false;
	for (const log_part &part : parts) {
		const bool is_kv = std::holds_alternative<log_kv>(part);
		if (is_kv && previous_kv)
			out += ' ';
		previous_kv = is_kv;
		std::visit(overloaded{
				   [&](const char *text) { out += text != nullptr ? text : "null"; },
				   [&](const std::string &text) { out += text; },
				   [&](const log_kv &kv) { append_value(out, kv); },
				   [&](const ret_t &ret) { out += ret_to_string(ret, false); },
			   },
			   part);
	}
	return out;
}

json_ptr log_entry::to_json() const
{
	const std::string text = to_text();
	json_ptr obj{json_object_new_object()};
	json_object_object_add(obj.get(), "str", json_object_new_string_len(text.data(), text.size()));
	const auto &tag_name = log_tags().name_of(tags);
	json_object_object_add(obj.get(), "tag",
			       json_object_new_string(tag_name == log_tags().default_name ? "UNKNOWN"
											   : tag_name.c_str()));
	const auto &severity_name = log_severity_short_names().name_of(severity);
	json_object_object_add(obj.get(), "severity",
			       json_object_new_string(severity == log_severity::no_severity
							      ? "UNKNOWN"
							      : severity_name.c_str()));
	json_object_object_add(obj.get(), "thread_name", json_object_new_string(thread.c_str()));
	json_object_object_add(obj.get(), "ffl", ffl.to_json().release());
	// TODO(time texts): "time" as format_time_utc(time) once util/time lands.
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
