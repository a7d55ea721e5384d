#include "qarn/request/request.h"
#include "qarn/request/service_host_set.h"
#include "tests/support/captured_log.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <set>
#include <string>

namespace qarn {
namespace {

class fixed_hosts final : public service_host_set {
public:
	bool is_service_host(const std::string &host) const override { return hosts.contains(host); }
	std::set<std::string> hosts{"api.example.test", "auth.example.test"};
};

struct from_json_result {
	ret_t ret;
	request_ptr request;
};

from_json_result from_json(const char *text)
{
	fixed_hosts hosts;
	json_ptr description = json_parse_string(text);
	EXPECT_TRUE(description) << text;
	from_json_result out;
	out.ret = qarn_create_request_from_json(description.get(), hosts, out.request);
	return out;
}

TEST(RequestFromJsonTest, TokenGoesOnlyToTheServiceHostsOverTls)
{
	struct token_case {
		const char *description;
		bool accepted;
	};
	const token_case cases[] = {
		{R"({"url": "https://api.example.test/v1/x", "with_qarn": true})", true},
		{R"({"url": "https://auth.example.test:8443/t", "with_qarn": true})", true},
		{R"({"url": "http://api.example.test/v1/x", "with_qarn": true})", false},
		{R"({"url": "https://evil.example.test/v1/x", "with_qarn": true})", false},
		{R"({"url": "https://api.example.test.evil.test/", "with_qarn": true})", false},
		{R"({"url": "https://user@evil.test/?api.example.test", "with_qarn": true})", false},
		{R"({"url": "api.example.test/v1/x", "with_qarn": true})", false},
		// Without the token any URL is fine.
		{R"({"url": "http://evil.example.test/", "with_qarn": false})", true},
		{R"({"url": "http://evil.example.test/"})", true},
	};
	for (const token_case &c : cases) {
		SCOPED_TRACE(c.description);
		const from_json_result r = from_json(c.description);
		if (!c.accepted) {
			EXPECT_TRUE(ret_has_code(r.ret, FAIL_ACCESS_DENIED)) << ret_to_string(r.ret);
			EXPECT_FALSE(r.request);
			continue;
		}
		ASSERT_FALSE(r.ret) << ret_to_string(r.ret);
		ASSERT_TRUE(r.request);
		const bool api = dynamic_cast<qarn_request_qarn *>(r.request.get()) != nullptr;
		EXPECT_EQ(api, r.request->req.send_access_token == AUTH_BEARER_REQUIRED);
		if (!api) {
			EXPECT_EQ(r.request->req.send_access_token, AUTH_NONE);
		}
	}
}

TEST(RequestFromJsonTest, MethodBodyFlagsAndHeaders)
{
	struct shape_case {
		const char *description;
		uint32_t flags;
		const char *body;
	};
	const shape_case cases[] = {
		{R"({"url": "https://api.example.test/a", "with_qarn": true, "allow_redirect": true})", 0xE06, ""},
		{R"({"url": "https://api.example.test/a", "with_qarn": true, "method": "PUT", "allow_redirect": true,
		     "data": {"k": 1}})",
		 0xE07, ""},
		{R"({"url": "https://api.example.test/a", "with_qarn": true})", 0x606, ""},
		{R"({"url": "http://h/a", "method": "POST", "data": "plain text"})", 0x400, "plain text"},
		{R"({"url": "http://h/a", "method": "POST", "data": {"k": [1, 2]}})", 0x404, ""},
		// Other methods carry no body, so their data is never looked at.
		{R"({"url": "http://h/a", "method": "DELETE", "data": 5})", 0x408, ""},
		{R"({"url": "http://h/a", "method": null, "allow_redirect": true})", 0xC00, ""},
	};
	for (const shape_case &c : cases) {
		SCOPED_TRACE(c.description);
		const from_json_result r = from_json(c.description);
		ASSERT_FALSE(r.ret) << ret_to_string(r.ret);
		EXPECT_EQ(r.request->req.flags, c.flags);
		EXPECT_EQ(r.request->req.request_buf, c.body);
		EXPECT_EQ(r.request->req.timeout, 20 * NS_PER_SEC);
	}

	const from_json_result text = from_json(R"({"url": "http://h/a", "method": "POST", "data": "t"})");
	EXPECT_EQ(text.request->req.request_buf_content_type, "text/plain");
	EXPECT_FALSE(text.request->req.request_json);
	const from_json_result object = from_json(R"({"url": "http://h/a", "method": "POST", "data": {"k": 1}})");
	EXPECT_EQ(json_get_int(object.request->req.request_json.get(), "k", 0), 1);

	const from_json_result headed =
		from_json(R"({"url": "http://h/a", "headers": {"X-A": "1", "X-N": 7, "X-Null": null, "X-O": {"p": true}}})");
	ASSERT_FALSE(headed.ret);
	const header_map &h = headed.request->req.headers;
	EXPECT_EQ(h.at("X-A"), "1");
	EXPECT_EQ(h.at("X-N"), "7");
	EXPECT_FALSE(h.contains("X-Null"));
	// A non-text value travels as its JSON text.
	EXPECT_TRUE(json_get_bool(json_parse_string(h.at("X-O")).get(), "p", false)) << h.at("X-O");
}

TEST(RequestFromJsonTest, MissingOrWrongMembersFail)
{
	struct failure_case {
		const char *description;
		ret_code_t code;
		const char *message;
	};
	const failure_case cases[] = {
		{R"({})", FAIL_MISS_DATA, "missing 'url' property in the input query json format."},
		{R"({"url": null})", FAIL_MISS_DATA, "missing 'url' property"},
		{R"({"url": "http://h/", "method": "POST"})", FAIL_MISS_DATA, "missing 'data' property"},
		{R"({"url": "http://h/", "method": "PUT", "data": null})", FAIL_MISS_DATA, "missing 'data' property"},
		{R"({"url": "http://h/", "method": "POST", "data": 42})", FAIL_PARSE_ERROR,
		 "the 'data' field should only a 'text' or 'json object'."},
		{R"({"url": "http://h/", "method": "POST", "data": [1]})", FAIL_PARSE_ERROR, "'data' field"},
	};
	for (const failure_case &c : cases) {
		SCOPED_TRACE(c.description);
		const from_json_result r = from_json(c.description);
		EXPECT_TRUE(ret_has_code(r.ret, c.code)) << ret_to_string(r.ret);
		EXPECT_NE(ret_to_string(r.ret).find(c.message), std::string::npos) << ret_to_string(r.ret);
	}
}

TEST(RequestRecordTest, JsonViewsHideCredentialsAndShowFreshDefaults)
{
	qarn_request request("https://user:secret-pass@h.test:8443/p?q=1");
	request.req.set_header("A", "1");
	request.req.set_header("A", "2");
	request.req.set_header("a", "3");
	request.req.set_header("Authorization", "Bearer tok-123");
	request.req.set_header("proxy-authorization", "Basic cHJveHk=");
	const std::string text = json_to_string(request.to_json());
	for (const char *secret : {"tok-123", "cHJveHk=", "secret-pass"})
		EXPECT_EQ(text.find(secret), std::string::npos) << secret;

	json_ptr view = request.to_json();
	json_object *req = json_get_object(view.get(), "req");
	EXPECT_EQ(json_get_string(req, "url"), "https://user@h.test:8443/p?q=1");
	json_object *headers = json_get_object(req, "headers");
	EXPECT_EQ(json_get_string(headers, "A"), "2");
	EXPECT_EQ(json_get_string(headers, "a"), "3");
	EXPECT_EQ(json_get_object(headers, "Authorization"), nullptr);
	EXPECT_EQ(json_get_string(req, "timeout"), "30.0000 seconds");

	json_object *resp = json_get_object(view.get(), "resp");
	EXPECT_EQ(json_get_string(resp, "time_started"), "");
	EXPECT_EQ(json_get_int(resp, "content_length", 0), -1);
	EXPECT_EQ(json_get_int(resp, "total_size", 0), -1);
	EXPECT_EQ(json_get_int(resp, "state", -1), REQUEST_STATE_IDLE);
}

TEST(RequestRecordTest, AReplyNlohmannRefusesReadsAsNullWithAnError)
{
	qarn_response_data resp;
	EXPECT_TRUE(resp.get_response_json().is_null());
	resp.response_json = json_parse_string(R"({"a": [1, true]})");
	EXPECT_EQ(resp.get_response_json(), nlohmann::json::parse(R"({"a": [1, true]})"));

	// json-c takes a byte that is no UTF-8; nlohmann refuses its text.
	resp.response_json = json_make_object();
	json_add_string(resp.response_json.get(), "name", "\xFF");
	test::captured_log logs;
	EXPECT_TRUE(resp.get_response_json().is_null());
	EXPECT_EQ(logs.texts(LOG_REQUEST, log_severity::ERROR).size(), 1u);
}

TEST(RequestRecordTest, FamilySettings)
{
	const qarn_request_qarn api;
	EXPECT_EQ(api.req.flags, 0xA06u);
	EXPECT_EQ(api.req.send_access_token, AUTH_BEARER_REQUIRED);
	EXPECT_EQ(api.req.api_version, 11);
	const qarn_request_qarn_basic basic("https://h/");
	EXPECT_EQ(basic.req.flags, 0x200u);
	EXPECT_EQ(basic.req.send_access_token, AUTH_BASIC);
	EXPECT_EQ(basic.req.api_version, 11);
}

} // namespace
} // namespace qarn
