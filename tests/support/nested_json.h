#pragma once

// JSON texts nested without end, as a peer that means harm sends them: the
// bound of the readers is met long before the text's end.

#include <cstddef>
#include <string>

namespace qarn::test {

// levels arrays, one in the other: "[[[]]]" for 3.
inline std::string nested_arrays(size_t levels)
{
	return std::string(levels, '[') + std::string(levels, ']');
}

// levels objects, each the member "a" of the one outside it: {"a":{"a":1}} for 2.
inline std::string nested_objects(size_t levels)
{
	std::string text;
	text.reserve(levels * 6 + 1);
	for (size_t i = 0; i < levels; ++i)
		text += R"({"a":)";
	text += '1';
	text.append(levels, '}');
	return text;
}

// How deep the probes that killed the player went, and more.
constexpr size_t DEEP_NESTING = 100000;

} // namespace qarn::test
