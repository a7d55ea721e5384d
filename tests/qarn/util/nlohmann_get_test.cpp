/*
 * Checks nlohmann_get_with_default, which follows a path of keys into a JSON value and converts
 * what it finds to the type of the default. Three outcomes are told apart: a value that converts,
 * with saturation at the limits of the type; a missing path, which gives the default silently; and
 * a value of an unsuitable type, which gives the default and logs a notice. The captured log
 * separates the last two, since their return values look alike.
 */
#include "qarn/util/nlohmann_get.h"

#include "support/captured_log.h"
#include "support/log_search.h"

#include <gtest/gtest.h>

#include <limits>

using namespace qarn;
using qarn::test::captured_log;

// The defaults differ from the expected results, so a silent fall back to the default would fail
// the comparison.
TEST(NlohmannGetWithDefault, ConvertsByTheWantedType)
{
	const nlohmann::json v = nlohmann::json::parse(
		R"({"i": 7, "neg": -3, "f": 1.9, "nf": -1.9, "b": true, "s": "x", "huge": 1e12, "u": 18446744073709551615})");
	captured_log logs;
	EXPECT_EQ(nlohmann_get_with_default(v, 0.0, "i"), 7.0);
	EXPECT_EQ(nlohmann_get_with_default(v, int32_t{0}, "f"), 1) << "truncated toward zero";
	EXPECT_EQ(nlohmann_get_with_default(v, int32_t{0}, "nf"), -1);
	EXPECT_EQ(nlohmann_get_with_default(v, int32_t{0}, "b"), 1) << "int takes a bool";
	EXPECT_EQ(nlohmann_get_with_default(v, 0.5f, "b"), 1.0f);
	EXPECT_EQ(nlohmann_get_with_default(v, int32_t{0}, "huge"), INT32_MAX) << "saturated";
	// A negative number saturates at 0 for an unsigned type; a plain conversion of -3 would wrap
	// to 4294967293.
	EXPECT_EQ(nlohmann_get_with_default(v, uint32_t{5}, "neg"), 0u);
	EXPECT_EQ(nlohmann_get_with_default(v, int64_t{0}, "u"), INT64_MAX);
	EXPECT_EQ(nlohmann_get_with_default(v, std::string{}, "s"), "x");
	EXPECT_TRUE(logs.records().empty());
}

// Numbers a peer may send that no type of the reader holds: every reader
// saturates, none reads them as something else or converts out of range.
TEST(NlohmannGetWithDefault, NumbersBeyondTheTypeSaturate)
{
	const nlohmann::json v = nlohmann::json::parse(
		R"({"big": 1e308, "small": -1e308, "tiny": 1e-320, "i64": 9223372036854775807, "u64": 18446744073709551615,
		    "min": -9223372036854775808})");
	captured_log logs;
	EXPECT_EQ(nlohmann_get_with_default(v, 0.0f, "big"), std::numeric_limits<float>::max());
	EXPECT_EQ(nlohmann_get_with_default(v, 0.0f, "small"), std::numeric_limits<float>::lowest());
	// 1e-320 is a valid double but lies below the smallest float, about 1.4e-45, so it becomes 0.
	// The default of 1 shows that the value was really read.
	EXPECT_EQ(nlohmann_get_with_default(v, 1.0f, "tiny"), 0.0f);
	EXPECT_EQ(nlohmann_get_with_default(v, 0.0, "big"), 1e308);
	// Not saturated: 2^64 - 1 is well within the range of float and is only rounded, to 2^64.
	EXPECT_EQ(nlohmann_get_with_default(v, 0.0f, "u64"), 18446744073709551615.0f);
	struct int_row {
		const char *key;
		int32_t i32;
		uint32_t u32;
		int64_t i64;
	};
	// Values that fit come back exactly, such as "i64" and "min" as int64_t; the narrower types
	// stop at their nearest limit. The default of 5 used below appears in no row, so it can't pass
	// for a result.
	const int_row rows[] = {
		{"big", INT32_MAX, UINT32_MAX, INT64_MAX},
		{"small", INT32_MIN, 0, INT64_MIN},
		{"i64", INT32_MAX, UINT32_MAX, INT64_MAX},
		{"u64", INT32_MAX, UINT32_MAX, INT64_MAX},
		{"min", INT32_MIN, 0, INT64_MIN},
	};
	for (const int_row &r : rows) {
		EXPECT_EQ(nlohmann_get_with_default(v, int32_t{5}, r.key), r.i32) << r.key;
		EXPECT_EQ(nlohmann_get_with_default(v, uint32_t{5}, r.key), r.u32) << r.key;
		EXPECT_EQ(nlohmann_get_with_default(v, int64_t{5}, r.key), r.i64) << r.key;
	}
	EXPECT_TRUE(logs.records().empty());
}

TEST(NlohmannGetWithDefault, MissingIsSilentAndMismatchIsLogged)
{
	const nlohmann::json v = nlohmann::json::parse(R"({"eq": {"lg": "loud", "on": 1}, "n": null})");
	captured_log logs;
	EXPECT_EQ(nlohmann_get_with_default(v, 3, "eq", "mg"), 3);
	EXPECT_EQ(nlohmann_get_with_default(v, 3, "nothere", "mg"), 3);
	// A null document counts as a missing path and is silent, whereas the null stored under "n"
	// below is a mismatch and is logged.
	EXPECT_EQ(nlohmann_get_with_default(nlohmann::json{}, true, "on"), true);
	EXPECT_TRUE(logs.records().empty());

	EXPECT_EQ(nlohmann_get_with_default(v, 2, "eq", "lg"), 2);
	// The conversion works one way only: true can be read as the integer 1, but the integer 1 is
	// not read as true.
	EXPECT_EQ(nlohmann_get_with_default(v, false, "eq", "on"), false) << "a bool takes only booleans";
	EXPECT_EQ(nlohmann_get_with_default(v, 0.25, "n"), 0.25);
	const auto notices = logs.texts(LOG_CORVO, log_severity::NOTICE);
	ASSERT_EQ(notices.size(), 3u);
	EXPECT_EQ(notices[0], "Failed to get json field eq.lg into int. Type mismatch detected");
	EXPECT_EQ(notices[1], "Failed to get json field eq.on into bool. Type mismatch detected");
	EXPECT_EQ(notices[2], "Failed to get json field n into double. Type mismatch detected");
}
