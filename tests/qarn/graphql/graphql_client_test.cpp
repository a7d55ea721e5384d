/*
 * Checks the base GraphQL client on its own: the envelope it sends, which callback a reply leads
 * to, the metrics, the options and the rules for credentials. The client gets its request from
 * create_request(), which url_client answers with a request for any URL, and then applies the
 * operation's options to it. The outcome goes to on_data or on_error, and what that callback
 * returns ends the step and travels to the root promise. me() runs one fixed query to its end;
 * tests that must look at the state before the loop runs, or that bring their own callbacks, use
 * start_operation.
 */
#include "qarn/graphql/graphql_client.h"

#include "qarn/event.h"
#include "tests/qarn/graphql/graphql_context_of.h"
#include "tests/qarn/graphql/graphql_server_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qarn {
namespace {

// Any GraphQL schema answers __typename, so the query depends on no type of the catalogue.
constexpr const char *me_query = "query Me { __typename }";

// A client whose endpoint is any URL, keeping the last request it made.
class url_client final : public qarn_graphql_client {
public:
	url_client(qarn_graphql_client_context context, std::string url, int32_t auth = AUTH_NONE)
		: qarn_graphql_client(context), url_(std::move(url)), auth_(auth)
	{
	}

	// Shared with the operation, so the options can be read from it after the run. Each new
	// operation replaces it.
	request_ptr last;

protected:
	request_ptr create_request() override
	{
		last = std::make_shared<qarn_request>(url_);
		last->req.send_access_token = auth_;
		return last;
	}

private:
	std::string url_;
	int32_t auth_;
};

class GraphqlClientTest : public test::graphql_server_test {
protected:
	url_client client(const std::string &path, int32_t auth = AUTH_NONE, bool with_metrics = true)
	{
		qarn_graphql_client_context context = test::graphql_context_of(*app);
		// A context without metrics is allowed: operations then run as usual and count nothing.
		if (!with_metrics)
			context.metrics = nullptr;
		return url_client(context, base_url() + path, auth);
	}

	std::shared_ptr<test::graphql_outcome> me(url_client &c, qarn_graphql_operation_options options = {},
						  const std::string &name = "Me")
	{
		return run_operation([&](qarn_promise *root, graphql_on_data on_data, graphql_on_error on_error) {
			c.perform_graphql_operation(root, me_query, name, nullptr, options, std::move(on_data),
						    std::move(on_error), QARN_FFL);
		});
	}
};

// Variables of null are sent as a null member and are not left out, so the envelope has the same
// three keys either way.
TEST_F(GraphqlClientTest, SendsTheEnvelopeAndDeliversTheData)
{
	url_client c = client("/v2");
	const auto outcome = me(c);
	ASSERT_EQ(outcome->data_calls, 1) << ret_to_string(outcome->error);
	EXPECT_EQ(outcome->data, (nlohmann::json{{"__typename", "Query"}}));
	EXPECT_FALSE(outcome->root_result);

	const nlohmann::json seen = last_seen();
	EXPECT_EQ(seen["problems"], nlohmann::json::array());
	EXPECT_EQ(seen["keys"], (nlohmann::json{"operationName", "query", "variables"}));
	EXPECT_EQ(seen["operationName"], "Me");
	EXPECT_TRUE(seen["variables"].is_null());
	EXPECT_EQ(seen["auth"], "");
}

TEST_F(GraphqlClientTest, RepliesReachTheRightCallback)
{
	// An empty message is not compared, for failures whose text is not fixed by the client. The
	// data matters just for rows with T_OK.
	struct row {
		const char *scenario;
		ret_code_t code; // T_OK: on_data
		const char *message;
		nlohmann::json data;
	};
	// Errors win over data in the same reply. A null "data" is still data and goes to on_data,
	// while a reply without any is FAIL_BAD_DATA. HTTP errors keep codes of their own, and a body
	// that cannot be parsed counts as a failed request.
	const row rows[] = {
		{"errors-with-data", FAIL_NOT_FOUND, "Not found: gone", nullptr},
		{"two-errors", FAIL_ACCESS_DENIED, "Unauthorized: b", nullptr},
		{"null-data", T_OK, "", nullptr},
		{"empty-error", T_OK, "", {{"ok", true}}},
		{"empty-body", FAIL_BAD_DATA, "No data in response for operation Me", nullptr},
		{"no-data", FAIL_BAD_DATA, "No data in response for operation Me", nullptr},
		{"bad-utf8", FAIL_BAD_DATA, "", nullptr},
		{"http-500", T_FAIL_SERVER_ERROR, "", nullptr},
		{"http-429", T_FAIL_TOO_MANY_REQUESTS, "", nullptr},
		{"not-json", FAIL_REQUEST, "", nullptr},
		{"deep", FAIL_REQUEST, "", nullptr},
	};
	for (const row &r : rows) {
		fault(r.scenario);
		url_client c = client("/v2");
		const auto outcome = me(c);
		if (r.code == T_OK) {
			EXPECT_EQ(outcome->data_calls, 1) << r.scenario << ret_to_string(outcome->error);
			EXPECT_EQ(outcome->data, r.data) << r.scenario;
			EXPECT_FALSE(outcome->root_result) << r.scenario;
			continue;
		}
		ASSERT_EQ(outcome->error_calls, 1) << r.scenario;
		EXPECT_EQ(ret_code(outcome->error), r.code) << r.scenario << ret_to_string(outcome->error);
		if (*r.message != '\0') {
			EXPECT_EQ(outcome->error->get_message(), r.message) << r.scenario;
		}
		// What on_error returns ends the step and reaches the root.
		EXPECT_EQ(outcome->root_result, outcome->error) << r.scenario;
	}
	// Both errors of the reply are in the chain, the last one on top.
	fault("two-errors");
	url_client c = client("/v2");
	// ret_code gives the top of the chain, here FAIL_ACCESS_DENIED for the second error;
	// ret_has_code also finds the first error below it.
	EXPECT_TRUE(ret_has_code(me(c)->error, FAIL_NOT_FOUND));
}

// One series counts operations by name and result, the other counts the error codes inside
// replies, so a reply with two errors adds one to the former and two to the latter.
TEST_F(GraphqlClientTest, MetricsCountEveryOperationAndEachErrorCode)
{
	fault("empty-body");
	url_client empty = client("/v2");
	me(empty);
	// A reply without data still counts as a successful document.
	EXPECT_EQ(metric("corvo_graphql_documents_duration_seconds",
			 {{"host", "localhost"}, {"operation_name", "Me"}, {"error", "T_OK"}}),
		  1);

	fault("two-errors");
	url_client errors = client("/v2");
	// The empty name is sent as it is, but its metric goes under "<unknown>", so that the label is
	// never blank.
	me(errors, {}, "");
	EXPECT_EQ(metric("corvo_graphql_documents_duration_seconds",
			 {{"operation_name", "<unknown>"}, {"error", "FAIL_ACCESS_DENIED"}}),
		  1);
	EXPECT_EQ(metric("corvo_graphql_document_errors_total", {{"code", "NOT_FOUND"}}), 1);
	EXPECT_EQ(metric("corvo_graphql_document_errors_total", {{"code", "UNAUTHORIZED"}}), 1);
	EXPECT_EQ(last_seen()["operationName"], "");

	// Codes the back end makes up share one series; those of the table keep theirs.
	fault("unknown-codes");
	url_client unknown = client("/v2");
	me(unknown);
	// Three codes outside the table add up in a single series. With a label for each, a server
	// could make the number of series grow without bound.
	EXPECT_EQ(metric("corvo_graphql_document_errors_total", {{"code", "other"}}), 3);
	EXPECT_EQ(metric("corvo_graphql_document_errors_total", {{"code", "FORBIDDEN"}}), 1);
	// Goes through every label actually kept, which also catches a series that the lookups above
	// did not ask for.
	for (const auto &family : metrics->collect()) {
		if (family.name != "corvo_graphql_document_errors_total")
			continue;
		for (const auto &m : family.metric)
			for (const auto &label : m.label) {
				EXPECT_TRUE(label.value == "other" || label.value == "FORBIDDEN" ||
					    label.value == "NOT_FOUND" || label.value == "UNAUTHORIZED")
					<< label.value;
			}
	}

	fault("null-data");
	url_client uncounted = client("/v2", AUTH_NONE, false);
	const auto outcome = me(uncounted, {}, "Uncounted");
	EXPECT_EQ(outcome->data_calls, 1) << ret_to_string(outcome->error);
	// metric() gives -1 when no series matches, which tells "never counted" from a count of 0.
	EXPECT_EQ(metric("corvo_graphql_documents_duration_seconds", {{"operation_name", "Uncounted"}}), -1);
}

TEST_F(GraphqlClientTest, OptionsReachTheRequest)
{
	url_client c = client("/v2");
	qarn_graphql_operation_options options;
	options.request_key = "me:1";
	// The client itself is set to AUTH_NONE, so the Authorization header seen by the server comes
	// from this token alone.
	options.token = qarn_jwt_token();
	options.token->token = "tok-playback";
	options.timeout = 7 * NS_PER_SEC;
	options.headers = {{"X-Extra", "1"}};
	me(c, options);
	EXPECT_EQ(last_seen()["auth"], "Bearer tok-playback");
	EXPECT_EQ(c.last->req.request_key, "me:1");
	EXPECT_EQ(c.last->req.timeout, 7 * NS_PER_SEC);
	EXPECT_EQ(c.last->req.headers.at("X-Extra"), "1");

	// A header of the same name replaces the one the token made.
	options.headers = {{"Authorization", "Bearer tok-other"}};
	// The token is still set in the options; only the headers have changed, so this shows which of
	// the two wins.
	me(c, options);
	EXPECT_EQ(last_seen()["auth"], "Bearer tok-other");
}

TEST_F(GraphqlClientTest, TimeoutOptionEndsAStalledOperation)
{
	fault("stall");
	url_client c = client("/v2");
	qarn_graphql_operation_options options;
	// Half a second, so the stalled reply is given up soon and the error comes from this option
	// and not from a longer default.
	options.timeout = 500 * NS_PER_MS;
	const auto outcome = me(c, options);
	EXPECT_TRUE(ret_has_code(outcome->error, FAIL_TIMEOUT)) << ret_to_string(outcome->error);
}

TEST_F(GraphqlClientTest, WhileShuttingDownOnlyAllowedOperationsAreSent)
{
	qarn_event shutdown;
	shutdown.type = SHUTDOWN_INITIALIZED;
	// The event is handed straight to the request manager and is not fired at the application, so
	// just the manager enters its shutdown state and the loop goes on working for the second
	// operation.
	ASSERT_FALSE(request_manager()->qarn_event_handler(app.get(), shutdown));

	url_client c = client("/v2");
	qarn_graphql_operation_options options;
	// Only starts the operation: run_operation would run the loop and hide whether the refusal
	// came at once.
	auto refused = start_operation([&](qarn_promise *root, graphql_on_data on_data, graphql_on_error on_error) {
		c.perform_graphql_operation(root, me_query, "Me", nullptr, options, std::move(on_data),
					    std::move(on_error), QARN_FFL);
	});
	// Refused at once: the operation ended before the loop ran.
	ASSERT_TRUE(refused->done);
	EXPECT_EQ(refused->error_calls, 1);
	EXPECT_TRUE(ret_has_code(refused->error, FAIL_SHUTTING_DOWN)) << ret_to_string(refused->error);
	EXPECT_TRUE(seen().empty());

	options.allow_during_shutdown = true;
	// Same client and query; the option alone lets it through.
	EXPECT_EQ(me(c, options)->data_calls, 1);
	EXPECT_EQ(seen().size(), 1u);
}

// Each refused row breaks the rule in one way, by host name or by scheme, with credentials from an
// option, a header or the client's own setting.
TEST_F(GraphqlClientTest, CredentialsGoOnlyToTheBackEndOverHttps)
{
	qarn_graphql_operation_options with_token;
	with_token.token = qarn_jwt_token();
	with_token.token->token = "tok-secret";
	qarn_graphql_operation_options with_header;
	// Written in lower case because header names ignore case; a check for "Authorization" alone
	// would miss it.
	with_header.headers = {{"authorization", "Bearer tok-secret"}};
	// This address leads to the same server as localhost, so the connection would work. It is
	// refused because the host is compared by name.
	const std::string other_host = "https://127.0.0.1:" + std::to_string(peer->port("api")) + "/v2";
	const std::string plain = "http://localhost:" + std::to_string(peer->port("api")) + "/v2";
	struct row {
		std::string url;
		int32_t auth;
		qarn_graphql_operation_options options;
	};
	const row refused[] = {
		{other_host, AUTH_NONE, with_token},
		{other_host, AUTH_NONE, with_header},
		{other_host, AUTH_BEARER_REQUIRED, {}},
		{plain, AUTH_NONE, with_token},
		{plain, AUTH_BEARER_IF_AVAILABLE, {}},
	};
	// AUTH_BEARER_IF_AVAILABLE over plain http is refused as well, and not sent without the token.
	for (row r : refused) {
		url_client c(test::graphql_context_of(*app), r.url, r.auth);
		const auto outcome = me(c, r.options);
		ASSERT_EQ(outcome->error_calls, 1) << r.url;
		EXPECT_EQ(ret_code(outcome->error), FAIL_PARAM) << r.url << ret_to_string(outcome->error);
	}
	// The refusals happen before anything is sent, so the server saw none of these operations.
	EXPECT_TRUE(seen().empty());

	// The back end's own host gets both the player's token and a given one.
	url_client player = client("/v2", AUTH_BEARER_REQUIRED);
	EXPECT_EQ(me(player)->data_calls, 1);
	EXPECT_EQ(last_seen()["auth"], "Bearer tok-player");
	url_client given = client("/v2");
	EXPECT_EQ(me(given, with_token)->data_calls, 1);
	EXPECT_EQ(last_seen()["auth"], "Bearer tok-secret");
}

TEST_F(GraphqlClientTest, VariablesThatDoNotWriteAsJsonAreNotSent)
{
	url_client c = client("/v2");
	qarn_graphql_operation_options options;
	const auto outcome = run_operation([&](qarn_promise *root, graphql_on_data on_data, graphql_on_error on_error) {
		// These two bytes are not valid UTF-8, so the JSON writer cannot put them into a string.
		// The failure must reach on_error like any other and not leave the call as an exception.
		c.perform_graphql_operation(root, me_query, "Me", {{"id", "\xff\xfe"}}, options, std::move(on_data),
					    std::move(on_error), QARN_FFL);
	});
	EXPECT_EQ(ret_code(outcome->error), FAIL_BAD_DATA) << ret_to_string(outcome->error);
	EXPECT_TRUE(seen().empty());
}

// An exception from on_data is turned into an error and handed to on_error, which can still answer
// it. One from on_error has no handler left and ends the step directly.
TEST_F(GraphqlClientTest, ACallbackThatThrowsEndsItsStepAsAFailure)
{
	url_client c = client("/v2");
	qarn_graphql_operation_options options;
	// Kept outside the callbacks so that it can be compared with the root's result after the
	// operation has ended.
	ret_t seen_by_on_error;
	const auto thrown_by_data = start_operation([&](qarn_promise *root, graphql_on_data, graphql_on_error) {
		c.perform_graphql_operation(
			root, me_query, "Me", nullptr, options,
			[](qarn_promise *, nlohmann::json data) -> ret_t {
				(void)data.at("missing");
				return {};
			},
			[&](qarn_promise *, ret_t failure) {
				seen_by_on_error = failure;
				return failure;
			},
			QARN_FFL);
	});
	run_until([&] { return thrown_by_data->done; });
	ASSERT_TRUE(thrown_by_data->done);
	// The reply held just __typename, so at("missing") threw; an exception from the JSON library
	// counts as a parse error of the reply.
	EXPECT_EQ(ret_code(seen_by_on_error), FAIL_PARSE_ERROR);
	EXPECT_NE(seen_by_on_error->get_message().find("key 'missing' not found"), std::string::npos);
	EXPECT_EQ(thrown_by_data->root_result, seen_by_on_error);

	fault("http-500");
	url_client failing = client("/v2");
	const auto thrown_by_error = start_operation([&](qarn_promise *root, graphql_on_data on_data, graphql_on_error) {
		failing.perform_graphql_operation(
			root, me_query, "Me", nullptr, options, std::move(on_data),
			[](qarn_promise *, ret_t) -> ret_t { throw std::runtime_error("handler broke"); }, QARN_FFL);
	});
	run_until([&] { return thrown_by_error->done; });
	ASSERT_TRUE(thrown_by_error->done);
	// The exception gives the plain FAIL on top, and the server error that on_error was called
	// with stays in the chain, so the first cause is not lost.
	EXPECT_EQ(ret_code(thrown_by_error->root_result), FAIL);
	EXPECT_TRUE(ret_has_code(thrown_by_error->root_result, T_FAIL_SERVER_ERROR));
}

} // namespace
} // namespace qarn
