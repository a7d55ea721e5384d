#include "json_fields.h"

#include <strings.h>

namespace vorn {
namespace {

bool same_name(std::string_view a, std::string_view b)
{
	return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string type_error(std::string_view name, const json &value, const char *expected)
{
	return "cannot read " + std::string(value.type_name()) + " into field " + std::string(name) + " of type " +
		expected;
}

struct field_reader {
	std::string_view name;
	const json &value;
	std::string &error;

	bool operator()(std::string *target) const
	{
		if (!value.is_string()) {
			error = type_error(name, value, "string");
			return false;
		}
		*target = value.get<std::string>();
		return true;
	}

	bool operator()(int32_t *target) const
	{
		// Compared in the type the value is held in: mixed comparisons read an
		// unsigned value as signed, so 2^64-1 would pass as -1.
		const bool fits = value.is_number_unsigned()
					  ? value.get<uint64_t>() <= INT32_MAX
					  : value.is_number_integer() && value.get<int64_t>() >= INT32_MIN &&
						    value.get<int64_t>() <= INT32_MAX;
		if (fits) {
			*target = value.get<int32_t>();
			return true;
		}
		error = type_error(name, value, "int32");
		return false;
	}

	bool operator()(bool *target) const
	{
		if (!value.is_boolean()) {
			error = type_error(name, value, "bool");
			return false;
		}
		*target = value.get<bool>();
		return true;
	}

	bool operator()(std::vector<std::string> *target) const
	{
		if (!value.is_array()) {
			error = type_error(name, value, "[]string");
			return false;
		}
		std::vector<std::string> list;
		for (const json &item : value) {
			if (item.is_null()) {
				list.emplace_back();
				continue;
			}
			if (!item.is_string()) {
				error = type_error(name, item, "string");
				return false;
			}
			list.push_back(item.get<std::string>());
		}
		*target = std::move(list);
		return true;
	}

	bool operator()(const json_reader &reader) const { return reader(value, error); }
};

// Where a text first nests deeper than JSON_MAX_DEPTH, scanned before it is
// parsed: the container whose members would stand inside JSON_MAX_DEPTH
// containers. Counted as it was read, in nlohmann's callback, the parser
// searched each container again as each of its members ended, which costs
// the square of a wide array's length.
size_t too_deep_at(std::string_view text)
{
	int depth = 0;
	for (size_t i = 0; i < text.size(); ++i) {
		const char c = text[i];
		if (c == '"') {
			// To its closing quote; what is escaped is never one.
			for (++i; i < text.size() && text[i] != '"'; ++i)
				i += text[i] == '\\';
		} else if (c == ']' || c == '}') {
			--depth;
		} else if (c == '[' || c == '{') {
			if (++depth < JSON_MAX_DEPTH)
				continue;
			// Inside JSON_MAX_DEPTH - 1 containers only an empty one may
			// stand, so nothing is ever inside JSON_MAX_DEPTH.
			const size_t next = text.find_first_not_of(" \t\n\r", i + 1);
			if (next == std::string_view::npos || text[next] != (c == '[' ? ']' : '}'))
				return i;
		}
	}
	return std::string_view::npos;
}

} // namespace

bool json_read_object(const json &value, std::span<const json_field> fields, std::string &error)
{
	if (value.is_null())
		return true;
	if (!value.is_object()) {
		error = "cannot read " + std::string(value.type_name()) + " into an object";
		return false;
	}
	for (const auto &[key, member] : value.items()) {
		if (member.is_null())
			continue;
		for (const json_field &field : fields) {
			if (!same_name(key, field.name))
				continue;
			if (!std::visit(field_reader{field.name, member, error}, field.target))
				return false;
			break;
		}
	}
	return true;
}

bool json_parse(std::string_view text, json &value, std::string &error)
{
	// nlohmann's reader ends the text at a NUL, so whatever follows one would
	// pass unread.
	if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
		error = "a NUL byte at offset " + std::to_string(nul);
		return false;
	}
	if (const size_t deep = too_deep_at(text); deep != std::string_view::npos) {
		error = "nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels at offset " +
			std::to_string(deep);
		return false;
	}
	try {
		value = json::parse(text);
		return true;
	} catch (const json::exception &e) {
		// Every kind: a number beyond a double's range is out_of_range 406.
		error = e.what();
		return false;
	}
}

} // namespace vorn
