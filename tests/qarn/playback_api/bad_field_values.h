#pragma once

// The values a broken or hostile playback service might send in place of a
// field the player reads (the wrong type, null, numbers beyond 32 and 64
// bits, negative, at a double's ends, or the key left out), and which of
// them each kind of field takes. For the table tests of the live updates
// and the replies.

#include "util/nlohmann_json.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qarn::test {

// What a field holds, as far as which of the values below it takes.
enum class field_kind {
	text,
	optional_text,
	// Anything, or nothing: what is no text is no session.
	session_id,
	// Any value but none: what is no text reads as a default (an empty
	// address, the first order).
	lenient,
	boolean,
	int32,
	optional_int32,
	milliseconds,
	length,
	gain,
	object,
	optional_object,
	list,
};

struct bad_value {
	const char *name;
	std::function<nlohmann::json(field_kind)> make;
	// Absent: the key is left out.
	bool missing = false;
};

inline const std::vector<bad_value> &bad_values()
{
	static const std::vector<bad_value> values = {
		{"wrong type",
		 [](field_kind k) {
			 const bool texty = k == field_kind::text || k == field_kind::optional_text ||
					    k == field_kind::session_id || k == field_kind::lenient ||
					    k == field_kind::object || k == field_kind::optional_object ||
					    k == field_kind::list;
			 return texty ? nlohmann::json(5) : nlohmann::json("x");
		 }},
		{"null", [](field_kind) { return nlohmann::json(nullptr); }},
		{"beyond 32 bits", [](field_kind) { return nlohmann::json(int64_t{2147483648}); }},
		{"beyond 63 bits", [](field_kind) { return nlohmann::json(uint64_t{9223372036854775808ULL}); }},
		{"negative", [](field_kind) { return nlohmann::json(-1); }},
		{"a double's top", [](field_kind) { return nlohmann::json(1e308); }},
		{"a double's bottom", [](field_kind) { return nlohmann::json(-1e308); }},
		{"missing", [](field_kind) { return nlohmann::json(); }, true},
	};
	return values;
}

inline bool reads(field_kind kind, const std::string &value)
{
	switch (kind) {
	case field_kind::session_id:
		return true;
	case field_kind::lenient:
		return value != "missing";
	case field_kind::optional_text:
	case field_kind::optional_object:
		return value == "null";
	case field_kind::int32:
		return value == "negative";
	case field_kind::optional_int32:
		return value == "null" || value == "negative";
	case field_kind::milliseconds:
		return value == "beyond 32 bits" || value == "negative";
	case field_kind::gain:
		return value == "beyond 32 bits" || value == "beyond 63 bits" || value == "negative";
	default:
		return false;
	}
}

struct read_field {
	const char *pointer;
	field_kind kind;
};

// The case's event: valid with the field at pointer given the bad value.
inline nlohmann::json with_bad_value(nlohmann::json valid, const read_field &field, const bad_value &bad)
{
	const nlohmann::json::json_pointer at(field.pointer);
	if (bad.missing)
		valid[at.parent_pointer()].erase(at.back());
	else
		valid[at] = bad.make(field.kind);
	return valid;
}

} // namespace qarn::test
