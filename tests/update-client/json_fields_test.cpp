#include "json_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn_test {
namespace {

std::string nested_arrays(size_t levels)
{
	return std::string(levels, '[') + std::string(levels, ']');
}

// {"a":{"a":1}} for 2.
std::string nested_objects(size_t levels)
{
	std::string text;
	for (size_t i = 0; i < levels; ++i)
		text += R"({"a":)";
	return text + '1' + std::string(levels, '}');
}

// Nesting past the bound is refused as it is read, however deep the text.
TEST(json_fields_test, nesting_past_the_bound_is_refused)
{
	constexpr size_t deep = 100000;
	const struct {
		std::string text;
		bool read;
	} cases[] = {
		{nested_arrays(vorn::JSON_MAX_DEPTH), true},
		{nested_objects(vorn::JSON_MAX_DEPTH - 1), true},
		{nested_arrays(vorn::JSON_MAX_DEPTH + 1), false},
		{nested_objects(vorn::JSON_MAX_DEPTH), false},
		{nested_arrays(deep), false},
		{nested_objects(deep), false},
		{std::string(deep, '['), false},
	};
	for (const auto &c : cases) {
		vorn::json value;
		std::string error;
		EXPECT_EQ(vorn::json_parse(c.text, value, error), c.read) << c.text.substr(0, 40);
		if (!c.read)
			EXPECT_NE(error.find("nesting deeper than 32 levels"), std::string::npos) << error;
	}
}

} // namespace
} // namespace vorn_test
