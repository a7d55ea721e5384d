/*
 * Drives the flags client against the fixture's scripted back end and checks both what is sent and
 * how replies come back. Each call goes through run, which puts it under a new root promise and
 * turns the application's loop until that promise ends. The outcome then tells how often the error
 * callback ran and what the root finished with, while fetched flags land in last_response.
 */
#include "tests/qarn/flags/flags_fixture.h"

#include "qarn/util/promise.h"
#include "tests/qarn/graphql/graphql_context_of.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

using json = nlohmann::json;

// The client on its own, beside the module's, against the same back end.
class FlagsClientTest : public test::flags_fixture {
protected:
	void SetUp() override
	{
		// The base set-up comes first, because the client takes its GraphQL context from the
		// application.
		flags_fixture::SetUp();
		client = std::make_unique<qarn_flags_client>(test::graphql_context_of(*app));
	}

	struct outcome {
		int errors = 0;
		ret_t error;
		bool done = false;
		ret_t root_result;
	};

	// Runs one call under a fresh root promise to its end.
	template <typename Start>
	outcome run(Start start)
	{
		outcome out;
		auto *root = new qarn_root_promise(
			[&out](qarn_root_promise *, const ret_t &r) {
				out.done = true;
				out.root_result = r;
			},
			QARN_FFL);
		// Returning the failure passes it on, which is why tests can expect the same code in error
		// and in root_result.
		const graphql_on_error on_error = [&out](qarn_promise *, ret_t failure) {
			++out.errors;
			out.error = failure;
			return failure;
		};
		start(root, on_error);
		// The call is started under the root before the root is resolved, so the root's result
		// reflects the call's outcome.
		root->resolve({});
		const time_point_ns end = steady_now() + 20 * NS_PER_SEC;
		// The callbacks write into out, a local, so the loop is turned in 10 ms slices until the
		// root reports its end. The 20 second limit turns a hang into a test failure.
		while (!out.done && steady_now() < end)
			EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
		EXPECT_TRUE(out.done);
		EXPECT_LE(out.errors, 1);
		return out;
	}

	outcome fetch_names(std::vector<std::string> names, qarn_flags_client::user_info info = {})
	{
		return run([&](qarn_promise *root, graphql_on_error on_error) {
			client->fetch_flags(
				root, names, info,
				[this](qarn_flags_client::qarn_flag_response response) {
					last_response = std::move(response);
					++success_calls;
				},
				on_error, QARN_FFL);
		});
	}

	std::unique_ptr<qarn_flags_client> client;
	qarn_flags_client::qarn_flag_response last_response;
	int success_calls = 0;
};

TEST_F(FlagsClientTest, TheDocumentsAreTheSchemasOperations)
{
	// The lengths pin the operation texts; an edit to either document, even in its white space,
	// that changes its size must update the number here.
	EXPECT_EQ(qarn_flags_client::fetch_flags_document().size(), 188u);
	EXPECT_EQ(qarn_flags_client::report_applied_flags_document().size(), 226u);

	// An empty name list and an empty context still ask, and the back end
	// takes both operations as they are written.
	success_calls = 0;
	outcome fetched = fetch_names({});
	EXPECT_FALSE(fetched.root_result);
	EXPECT_EQ(success_calls, 1);
	EXPECT_TRUE(last_response.flags.empty());
	EXPECT_EQ(last_response.resolveToken, "rt-1");
	ASSERT_FALSE(seen().empty());
	EXPECT_EQ(seen().back().problems, std::vector<std::string>{});
	// The default user_info still yields all five keys, each with an empty string.
	EXPECT_EQ(seen().back().header("x-user-agent"),
		  R"({"account":"","device":"","platform":"","platformVersion":"","soundZone":""})");
	EXPECT_EQ(body_of(seen().back())["variables"], (json{{"flags", json::array()}}));

	int reported = 0;
	// The apply time goes out as UTC text with milliseconds: 1709280900 seconds becomes
	// 2024-03-01T08:15:00.000Z.
	const outcome acknowledged = run([&](qarn_promise *root, graphql_on_error on_error) {
		client->report_applied_flags(root, {{"corvo-test-flag", 1709280900 * NS_PER_SEC}}, "rt-1",
					     [&] { ++reported; }, on_error, QARN_FFL);
	});
	EXPECT_FALSE(acknowledged.root_result) << ret_to_string(acknowledged.root_result);
	EXPECT_EQ(reported, 1);
	EXPECT_EQ(seen().back().problems, std::vector<std::string>{});
	EXPECT_EQ(body_of(seen().back())["variables"]["events"],
		  (json{{{"applyTime", "2024-03-01T08:15:00.000Z"}, {"flag", "corvo-test-flag"}}}));
}

TEST_F(FlagsClientTest, FailuresReachOnErrorOnce)
{
	// A reply without "data" fails in the runner, not in the decoding.
	peer->script({{"service", "api"}, {"status", 200}, {"json", {{"extensions", json::object()}}}});
	success_calls = 0;
	const outcome no_data = fetch_names({"corvo-test-flag"});
	EXPECT_EQ(success_calls, 0);
	EXPECT_EQ(no_data.errors, 1);
	EXPECT_EQ(ret_code(no_data.error), FAIL_BAD_DATA);
	EXPECT_NE(ret_to_string(no_data.error).find("No data in response for operation FetchFlags"), std::string::npos);

	// Any "data" acknowledges; the back end's own refusal does not.
	for (const json &data : {json{{"applyFlags", false}}, json{{"applyFlags", nullptr}}, json::object()}) {
		// A false, a null and a missing applyFlags each count as acknowledged, since the client
		// looks for data and not at its content.
		peer->script({{"service", "api"}, {"status", 200}, {"json", {{"data", data}}}});
		int reported = 0;
		const outcome r = run([&](qarn_promise *root, graphql_on_error on_error) {
			client->report_applied_flags(root, {}, "", [&] { ++reported; }, on_error, QARN_FFL);
		});
		EXPECT_EQ(reported, 1) << data.dump();
		EXPECT_EQ(r.errors, 0);
		EXPECT_FALSE(r.root_result);
	}
	// No reply is scripted here, so the back end judges the token itself and refuses one it never
	// issued.
	const outcome refused = run([&](qarn_promise *root, graphql_on_error on_error) {
		client->report_applied_flags(root, {}, "not-issued", [] {}, on_error, QARN_FFL);
	});
	EXPECT_EQ(refused.errors, 1);
	EXPECT_TRUE(refused.root_result);

	// A context that is not UTF-8 sends nothing.
	const size_t before = seen().size();
	qarn_flags_client::user_info bad;
	// The byte 0xff cannot occur in UTF-8. The call must fail with FAIL_PARAM before a request
	// leaves, so the count of seen requests stays the same.
	bad.soundZone = "\xff";
	const outcome not_utf8 = fetch_names({"corvo-test-flag"}, bad);
	EXPECT_EQ(ret_code(not_utf8.error), FAIL_PARAM);
	EXPECT_EQ(ret_code(not_utf8.root_result), FAIL_PARAM);
	EXPECT_EQ(seen().size(), before);
}

} // namespace
} // namespace qarn
