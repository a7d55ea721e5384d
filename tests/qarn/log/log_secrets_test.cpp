#include "qarn/log/log_secrets.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

// A token as the back end issues them: header {"alg":"HS256","typ":"JWT"}.
const std::string jwt = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJkZXZpY2UiLCJpYXQiOjF9.c2lnbmF0dXJl";

class LogSecrets : public ::testing::Test {
protected:
	void TearDown() override { set_log_secrets("test", {}); }
};

TEST_F(LogSecrets, TextsAgainstWhatIsMasked)
{
	set_log_secrets("test", {"hunter2-pw", "xyz"});
	struct row {
		std::string in;
		std::string out;
	};
	const row rows[] = {
		// Registered values, wherever they are; too short ones are ignored.
		{"login with hunter2-pw failed", "login with [REDACTED] failed"},
		{"hunter2-pwhunter2-pw", "[REDACTED][REDACTED]"},
		{"xyz stays", "xyz stays"},
		// Credentials of an Authorization header.
		{"Authorization: Bearer abcdefgh12345678", "Authorization: Bearer [REDACTED]"},
		{"bearer  abc.def-ghi_jkl~mno", "bearer  [REDACTED]"},
		{"Basic dXNlcjpwYXNzd29yZA==", "Basic [REDACTED]"},
		{"basic auth failed", "basic auth failed"},
		// JSON Web Tokens anywhere; the four-character prefix of a token
		// description gives nothing away.
		{"token " + jwt + " rejected", "token [REDACTED] rejected"},
		{"id=" + jwt.substr(0, 20), "id=[REDACTED]"},
		{"jwt_token: 'eyJh...' subject: 'x'", "jwt_token: '[REDACTED]' subject: 'x'"},
		{"notajwteyJhbGciOiJIUzI1NiIsInR5", "notajwteyJhbGciOiJIUzI1NiIsInR5"},
		// Values named by a secret key, in JSON, in JSON inside a string, in
		// queries and in prose.
		{R"({"access_token": "opaque-1", "expires_in": 3600})", R"({"access_token": "[REDACTED]", "expires_in": 3600})"},
		{R"({"refresh_token":"a\"b","x":1})", R"({"refresh_token":"[REDACTED]","x":1})"},
		{R"({"qarn_password":"p","user":"u"})", R"({"qarn_password":"[REDACTED]","user":"u"})"},
		{R"("body": "{\"pairing_token\":\"abc\",\"n\":2}")", R"("body": "{\"pairing_token\":\"[REDACTED]\",\"n\":2}")"},
		{R"({"access_token":"cut off by trunc)", R"({"access_token":"[REDACTED])"},
		{"GET /v1/x?client_secret=s3&y=2 HTTP/1.1", "GET /v1/x?client_secret=[REDACTED]&y=2 HTTP/1.1"},
		{"X-Api-Key: k123, next", "X-Api-Key: [REDACTED], next"},
		{R"({"short_id":"ab12","access_code":"7319"})", R"({"short_id":"ab12","access_code":"[REDACTED]"})"},
		{"refresh token: 'abc def'", "refresh token: '[REDACTED]'"},
		{"Trying to send qarn access_token with a request, but it's empty (url: /x)",
		 "Trying to send qarn access_token with a request, but it's empty (url: /x)"},
		{"Authorization: Token 1234", "Authorization: [REDACTED] 1234"},
		// The password of a URL; a user alone is no secret.
		{"proxy http://user:pa55@proxy:3128/ down", "proxy http://user:[REDACTED]@proxy:3128/ down"},
		{"https://key@sentry.example/1", "https://key@sentry.example/1"},
		{"https://host:443/path@x", "https://host:443/path@x"},
		// Nothing to mask.
		{"slot_pos: 3 track: 'abc'", "slot_pos: 3 track: 'abc'"},
		{"", ""},
	};
	for (const row &r : rows) {
		std::string text = r.in;
		EXPECT_EQ(redact_log_text(text), r.in != r.out) << r.in;
		EXPECT_EQ(text, r.out) << r.in;
	}
}

TEST_F(LogSecrets, OwnersReplaceTheirOwnValuesOnly)
{
	set_log_secrets("test", {"first-secret"});
	set_log_secrets("other", {"second-secret"});
	std::string text = "first-secret second-secret";
	redact_log_text(text);
	EXPECT_EQ(text, "[REDACTED] [REDACTED]");

	set_log_secrets("test", {"third-secret"});
	text = "first-secret second-secret third-secret";
	redact_log_text(text);
	EXPECT_EQ(text, "first-secret [REDACTED] [REDACTED]");
	set_log_secrets("other", {});
	// A secret that holds another is masked whole.
	set_log_secrets("test", {"abcd", "abcdefgh"});
	text = "abcdefgh";
	redact_log_text(text);
	EXPECT_EQ(text, "[REDACTED]");
}

TEST_F(LogSecrets, SecretKeyNames)
{
	for (const char *key : {"access_token", "Token", "qarn_password", "PASSWD", "client_secret",
				"credentials", "Authorization", "x-api-key", "apikey", "access_code", "remote-access-code"})
		EXPECT_TRUE(is_secret_key(key)) << key;
	for (const char *key : {"track_id", "slot_pos", "tok", "api", ""})
		EXPECT_FALSE(is_secret_key(key)) << key;
}

TEST_F(LogSecrets, RecordPartsAreMaskedAndTheByteEstimateFollows)
{
	set_log_secrets("test", {"s3cr3t-value"});
	log_entry entry;
	entry.append("literal ");
	entry.append(std::string("owned s3cr3t-value"));
	entry.append(log_kv{"access_token", std::string("opaque")});
	entry.append(log_kv{"pairing_token", "literal-token"});
	entry.append(log_kv{"access_token", std::string()});
	entry.append(log_kv{"body", std::make_shared<const std::string>(R"({"password":"pw"})")});
	entry.append(log_kv{"count", int32_t{3}});
	entry.append(QARN_RET(FAIL_PARAM, "bad s3cr3t-value"));
	entry.append(QARN_RET(FAIL_PARAM, "nothing secret"));
	const uint32_t before = entry.bytes;

	redact_log_entry(entry);
	const std::string text = entry.to_text();
	EXPECT_TRUE(text.starts_with(R"(literal owned [REDACTED][REDACTED] [REDACTED]  {"password":"[REDACTED]"} 3)"))
		<< text;
	EXPECT_NE(text.find("bad [REDACTED]"), std::string::npos) << text;
	EXPECT_NE(text.find("nothing secret"), std::string::npos) << text;
	EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
	// The result that held a secret became text; the other stays a result.
	EXPECT_TRUE(std::holds_alternative<std::string>(entry.parts[7]));
	EXPECT_TRUE(std::holds_alternative<ret_t>(entry.parts[8]));
	// Owned texts count by their length: "[REDACTED]" for "s3cr3t-value",
	// "opaque" and the literal token; the text of the result for its 76.
	const int64_t expected = int64_t{before} + (10 - 12) + (10 - 6) + 10 +
				 static_cast<int64_t>(std::get<std::string>(entry.parts[7]).size()) - 76;
	EXPECT_EQ(entry.bytes, expected);

	// Masking twice changes nothing more.
	const std::string once = entry.to_text();
	redact_log_entry(entry);
	EXPECT_EQ(entry.to_text(), once);
}

} // namespace
} // namespace qarn
