#include "qarn/request/graphql_errors.h"

#include "qarn/log/json_log.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarn {
namespace {

ret_t judge(const std::string &reply)
{
	json_ptr parsed = json_parse_string(reply);
	EXPECT_NE(parsed, nullptr) << reply;
	return ret_t_from_graphql_errors(parsed.get());
}

TEST(GraphqlErrors, EachCodeMapsToItsResultAndMessage)
{
	struct row {
		const char *element;
		ret_code_t code;
		const char *message;
	};
	const row rows[] = {
		{R"({"message": "m", "extensions": {"code": "RATE_LIMITED"}})", FAIL_RATE_LIMIT, "You are rate limited: m"},
		{R"({"message": "m", "extensions": {"code": "BAD_USER_INPUT"}})", FAIL_BAD_DATA, "Bad user input: 'm'"},
		{R"({"message": "m", "extensions": {"code": "UNAUTHORIZED"}})", FAIL_ACCESS_DENIED, "Unauthorized: m"},
		{R"({"message": "m", "extensions": {"code": "FORBIDDEN"}})", FAIL_ACCESS_DENIED, "Forbidden: m"},
		{R"({"message": "m", "extensions": {"code": "NOT_FOUND"}})", FAIL_NOT_FOUND, "Not found: m"},
		{R"({"message": "m", "extensions": {"code": "UNAVAILABLE"}})", FAIL_UNAVAILABLE, "Unavailable: m"},
		{R"({"message": "m", "extensions": {"code": "INTERNAL_SERVER_ERROR"}})", T_FAIL_SERVER_ERROR,
		 "Internal server error: m"},
		// Codes compare exactly: lower case is an unknown code.
		{R"({"extensions": {"code": "not_found"}})", FAIL, "Error code: not_found message: ''"},
		{R"({"message": "m"})", FAIL, "Error code:  message: 'm'"},
		{R"({"message": 42, "extensions": {"code": "NOT_FOUND"}})", FAIL_NOT_FOUND, "Not found: 42"},
		{R"({"message": "%s %n", "extensions": {"code": "NOT_FOUND"}})", FAIL_NOT_FOUND, "Not found: %s %n"},
	};
	for (const row &r : rows) {
		const ret_t result = judge(std::string(R"({"data": {}, "errors": [)") + r.element + "]}");
		ASSERT_TRUE(result) << r.element;
		EXPECT_EQ(result->get_code(), r.code) << r.element;
		EXPECT_EQ(result->get_message(), r.message) << r.element;
		EXPECT_EQ(result->get_cause(), nullptr) << r.element;
		EXPECT_STREQ(result->get_ffl().func, "ret_t_from_graphql_errors");
	}
}

TEST(GraphqlErrors, LastErrorHeadsTheChain)
{
	const ret_t result = judge(R"({"errors": [{"message": "a", "extensions": {"code": "NOT_FOUND"}},
						  {"message": "b", "extensions": {"code": "UNAUTHORIZED"}}]})");
	ASSERT_TRUE(result);
	EXPECT_EQ(result->get_code(), FAIL_ACCESS_DENIED);
	ASSERT_TRUE(result->get_cause());
	EXPECT_EQ(result->get_cause()->get_code(), FAIL_NOT_FOUND);
	EXPECT_EQ(result->get_cause()->get_message(), "Not found: a");
	EXPECT_EQ(ret_chain_length(result), 2u);
}

TEST(GraphqlErrors, RepliesWithoutErrorsSucceed)
{
	EXPECT_FALSE(ret_t_from_graphql_errors(nullptr));
	for (const char *reply : {R"({"data": {"a": 1}})", R"({"errors": null})", R"({"errors": []})",
				  R"({"errors": [{"message": "", "extensions": {"code": ""}}, {}, null, 7]})", "[1, 2]"})
		EXPECT_FALSE(judge(reply)) << reply;
}

TEST(GraphqlErrors, ErrorsThatAreNoListStillFail)
{
	const ret_t result = judge(R"({"data": {}, "errors": "boom"})");
	ASSERT_TRUE(result);
	EXPECT_EQ(result->get_code(), FAIL);
	EXPECT_EQ(result->get_message(), "Error code:  message: 'boom'");
}

TEST(GraphqlErrors, AHugeListIsReadOnlyUpToItsBound)
{
	std::string reply = R"({"errors": [)";
	for (int i = 0; i < 5000; ++i)
		reply += std::string(i ? "," : "") + R"({"message": "e", "extensions": {"code": "UNAVAILABLE"}})";
	reply += "]}";
	json_ptr parsed = json_parse_string(reply);
	EXPECT_EQ(parse_graphql_errors(parsed.get()).size(), GRAPHQL_ERRORS_MAX);
	const ret_t result = ret_t_from_graphql_errors(parsed.get());
	EXPECT_EQ(ret_chain_length(result), GRAPHQL_ERRORS_MAX);
	EXPECT_EQ(ret_code(result), FAIL_UNAVAILABLE);
}

TEST(GraphqlErrors, TextsOfAnyLengthMakeShortResults)
{
	const std::string long_text(1 << 20, 'e');
	for (const std::string &reply :
	     {R"({"errors": [{"message": ")" + long_text + R"(", "extensions": {"code": "NOT_FOUND"}}]})",
	      R"({"errors": [{"message": "m", "extensions": {"code": ")" + long_text + R"("}}]})",
	      R"({"errors": ")" + long_text + R"("})", R"({"errors": {"text": ")" + long_text + R"("}})"}) {
		const ret_t result = judge(reply);
		ASSERT_TRUE(result) << reply.substr(0, 60);
		EXPECT_LT(ret_to_string(result).size(), 2 * LOG_TEXT_MAX_BYTES + 200) << reply.substr(0, 60);
	}
}

} // namespace
} // namespace qarn
