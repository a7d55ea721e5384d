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
		// Brackets in a string are no nesting, behind an escaped quote too;
		// a string is a value like any other.
		{"\"\\\"" + nested_arrays(deep) + "\"", true},
		{std::string(vorn::JSON_MAX_DEPTH - 1, '[') + "\"x\"" + std::string(vorn::JSON_MAX_DEPTH - 1, ']'), true},
		{std::string(vorn::JSON_MAX_DEPTH, '[') + "\"x\"" + std::string(vorn::JSON_MAX_DEPTH, ']'), false},
		{std::string(vorn::JSON_MAX_DEPTH - 1, '[') + "[ \n]" + std::string(vorn::JSON_MAX_DEPTH - 1, ']'), true},
	};
	for (const auto &c : cases) {
		vorn::json value;
		std::string error;
		EXPECT_EQ(vorn::json_parse(c.text, value, error), c.read) << c.text.substr(0, 40);
		if (!c.read) {
			EXPECT_NE(error.find("nesting deeper than 32 levels"), std::string::npos) << error;
		}
	}
}

// No JSON text holds a comment or a single quote: the reader refuses one
// where it stands, so nothing a quote in a comment hides from the nesting
// scan is ever read.
TEST(json_fields_test, comments_and_single_quotes_are_refused)
{
	constexpr size_t deep = 100000;
	const std::string refused[] = {
		"/*\"*/" + nested_arrays(deep), "[//\"\n" + nested_arrays(deep) + "]", "['\"', " + nested_arrays(deep) + "]",
		R"({"Count": 1} /* */)", R"({'Count': 1})",
	};
	for (const std::string &text : refused) {
		vorn::json value;
		std::string error;
		EXPECT_FALSE(vorn::json_parse(text, value, error)) << text.substr(0, 40);
		EXPECT_FALSE(error.empty()) << text.substr(0, 40);
	}
}

// A text the reader cannot hold is refused with a reason and never throws:
// numbers beyond a double's range, and text hidden after a NUL.
TEST(json_fields_test, numbers_out_of_range_and_nul_bytes_are_refused)
{
	using namespace std::string_literals;
	const std::string refused[] = {
		"1e400", "-1e400", "1" + std::string(400, '0'), R"({"Count":1e400})",
		"[-1" + std::string(400, '0') + "]", "2\0anything"s, "{}\0"s, "{\"a\":\"x\0y\"}"s,
	};
	for (const std::string &text : refused) {
		vorn::json value;
		std::string error;
		bool read = true;
		EXPECT_NO_THROW(read = vorn::json_parse(text, value, error)) << text.substr(0, 40);
		EXPECT_FALSE(read) << text.substr(0, 40);
		EXPECT_FALSE(error.empty()) << text.substr(0, 40);
	}
	vorn::json value;
	std::string error;
	ASSERT_TRUE(vorn::json_parse("[1e300, 1e-400, " + std::string(30, '9') + "]", value, error)) << error;
	EXPECT_TRUE(value[2].is_number_float());
}

} // namespace
} // namespace vorn_test
