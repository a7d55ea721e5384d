#include "qarn/util/nlohmann_get.h"

#include "support/captured_log.h"
#include "support/log_search.h"

#include <gtest/gtest.h>

using namespace qarn;
using qarn::test::captured_log;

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
	EXPECT_EQ(nlohmann_get_with_default(v, uint32_t{5}, "neg"), 0u);
	EXPECT_EQ(nlohmann_get_with_default(v, int64_t{0}, "u"), INT64_MAX);
	EXPECT_EQ(nlohmann_get_with_default(v, std::string{}, "s"), "x");
	EXPECT_TRUE(logs.records().empty());
}

TEST(NlohmannGetWithDefault, MissingIsSilentAndMismatchIsLogged)
{
	const nlohmann::json v = nlohmann::json::parse(R"({"eq": {"lg": "loud", "on": 1}, "n": null})");
	captured_log logs;
	EXPECT_EQ(nlohmann_get_with_default(v, 3, "eq", "mg"), 3);
	EXPECT_EQ(nlohmann_get_with_default(v, 3, "nothere", "mg"), 3);
	EXPECT_EQ(nlohmann_get_with_default(nlohmann::json{}, true, "on"), true);
	EXPECT_TRUE(logs.records().empty());

	EXPECT_EQ(nlohmann_get_with_default(v, 2, "eq", "lg"), 2);
	EXPECT_EQ(nlohmann_get_with_default(v, false, "eq", "on"), false) << "a bool takes only booleans";
	EXPECT_EQ(nlohmann_get_with_default(v, 0.25, "n"), 0.25);
	const auto notices = logs.texts(LOG_CORVO, log_severity::NOTICE);
	ASSERT_EQ(notices.size(), 3u);
	EXPECT_EQ(notices[0], "Failed to get json field eq.lg into int. Type mismatch detected");
	EXPECT_EQ(notices[1], "Failed to get json field eq.on into bool. Type mismatch detected");
	EXPECT_EQ(notices[2], "Failed to get json field n into double. Type mismatch detected");
}
