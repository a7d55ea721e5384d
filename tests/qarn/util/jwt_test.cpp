/*
 * Checks how a qarn_jwt_token is read from its text and turned back into a description, JSON and a
 * json-c object. The tests build tokens from plain JSON through segment and make_token, construct
 * the object and compare its fields. A captured_log that lives during construction shows what was
 * reported: a wrong number of parts gives an info record, an undecodable part or unexpected typ an
 * error, and both leave the object in its default state. A claim time that can't be represented is
 * a different outcome: the token text stays, but the object is not valid.
 */
#include "qarn/util/jwt.h"

#include "qarn/util/base64.h"
#include "support/captured_log.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>
#include "util/nlohmann_json.h"

#include <limits>

using namespace qarn;
using qarn::test::captured_log;

namespace {

// JWTs carry base64url without padding.
std::string segment(const std::string &json)
{
	// Base64 with padding fills up to a multiple of four characters: the two bytes "{}" give three
	// characters and one '=', which the loop below removes.
	std::string encoded = base64_encode(json, BASE64_URL_SAFE);
	while (!encoded.empty() && encoded.back() == '=')
		encoded.pop_back();
	return encoded;
}

std::string make_token(const std::string &header, const std::string &payload)
{
	// The third part is the same constant for every token built here, so cases differ only in
	// header and payload.
	return segment(header) + "." + segment(payload) + ".c2lnbmF0dXJl";
}

const std::string jwt_header = R"({"alg":"HS256","typ":"JWT"})";

// The state after a rejected text: not even the text itself is kept, so token is empty as well.
void expect_default(const qarn_jwt_token &jwt)
{
	EXPECT_EQ(jwt.token, "");
	EXPECT_EQ(jwt.subject, "");
	EXPECT_EQ(jwt.qarn_type, "");
	EXPECT_FALSE(jwt.valid);
	EXPECT_EQ(jwt.issued_at, 0);
	EXPECT_EQ(jwt.expires, 0);
}

} // namespace

TEST(JwtToken, DecodesClaims)
{
	captured_log logs;
	const std::string text =
		make_token(jwt_header, R"({"sub":"device-1","typ":"access","iat":1500000000,"exp":1500003600.5})");
	const qarn_jwt_token jwt(text);
	EXPECT_EQ(jwt.token, text);
	EXPECT_EQ(jwt.subject, "device-1");
	EXPECT_EQ(jwt.qarn_type, "access");
	EXPECT_TRUE(jwt.valid);
	EXPECT_EQ(jwt.issued_at, 1500000000 * NS_PER_SEC);
	// The fraction of a claim is kept: 1500003600.5 s becomes 1500003600 whole seconds plus 500
	// ms, in nanoseconds.
	EXPECT_EQ(jwt.expires, 1500003600 * NS_PER_SEC + 500 * NS_PER_MS);
	EXPECT_TRUE(logs.records().empty());
}

TEST(JwtToken, MissingClaimsAreNotErrors)
{
	captured_log logs;
	const qarn_jwt_token jwt(make_token(jwt_header, R"({"sub":"s","iat":1.5})"));
	// 1.5 s is 1,500,000,000 ns; the absent exp stays 0 and does not make the token invalid.
	EXPECT_EQ(jwt.issued_at, 1500000000);
	EXPECT_EQ(jwt.expires, 0);
	EXPECT_EQ(jwt.qarn_type, "");
	EXPECT_EQ(jwt.subject, "s");
	EXPECT_TRUE(jwt.valid);

	const qarn_jwt_token bare(make_token(jwt_header, "{}"));
	EXPECT_TRUE(bare.valid) << "a missing iat reads as 0";
	EXPECT_EQ(bare.issued_at, 0);

	const qarn_jwt_token numeric(make_token(jwt_header, R"({"iat":"12","exp":true})"));
	// Claims of other JSON types are read as numbers where possible: the string "12" gives 12 s
	// and true gives 1 s, with no log record.
	EXPECT_EQ(numeric.issued_at, 12 * NS_PER_SEC);
	EXPECT_EQ(numeric.expires, NS_PER_SEC);
	EXPECT_TRUE(logs.records().empty());
}

TEST(JwtToken, WrongNumberOfPartsLogsInfo)
{
	// The dots decide the count: "a.b" has two parts, the empty text has one, and ".x" turns an
	// otherwise good token into one of four parts.
	for (const std::string &text : {std::string("nodots"), std::string("a.b"), std::string("a.b.c.d"),
				       std::string(""), make_token(jwt_header, "{}") + ".x"}) {
		// A new log for each text, so that the one record counted below belongs to this text
		// alone.
		captured_log logs;
		expect_default(qarn_jwt_token(text));
		EXPECT_EQ(logs.texts(LOG_AUTH, log_severity::INFO),
			  std::vector<std::string>{"Access token is not build up by 3 parts"})
			<< text;
		EXPECT_EQ(logs.records().size(), 1u);
	}
}

TEST(JwtToken, UndecodableTokensLogErrors)
{
	struct failure_case {
		std::string text;
		std::string message;
	};
	// "..s" does have three parts, so it passes the count and fails only when its empty payload is
	// parsed. The typ value is compared with its case, so "jwt" is refused just like a header
	// without typ, and so is "[]", which parses but has no members.
	const failure_case cases[] = {
		{segment("{") + "." + segment("{}") + ".s", "Unable to parse decoded_payload part 0 (header): '{'"},
		{segment(jwt_header) + "..s", "Unable to parse decoded_payload part 1 (payload): ''"},
		{make_token(jwt_header, "[1,"), "Unable to parse decoded_payload part 1 (payload): '[1,'"},
		{make_token(R"({"typ":"jwt"})", "{}"), "Expected typ to be JWT"},
		{make_token(R"({"alg":"none"})", "{}"), "Expected typ to be JWT"},
		{make_token("[]", "{}"), "Expected typ to be JWT"},
	};
	for (const auto &c : cases) {
		captured_log logs;
		expect_default(qarn_jwt_token(c.text));
		EXPECT_EQ(logs.texts(LOG_CORVO, log_severity::ERROR), std::vector<std::string>{c.message})
			<< c.text;
		EXPECT_EQ(logs.records().size(), 1u);
	}
}

TEST(JwtToken, UnrepresentableClaimTimes)
{
	constexpr time_point_ns smallest = std::numeric_limits<time_point_ns>::min();
	// 1e300 s is far beyond what a 64-bit count of nanoseconds holds, so both times become the
	// smallest value and the token is invalid, though its text is kept.
	const qarn_jwt_token huge(make_token(jwt_header, R"({"iat":1e300,"exp":1e300})"));
	EXPECT_EQ(huge.issued_at, smallest);
	EXPECT_EQ(huge.expires, smallest);
	EXPECT_FALSE(huge.valid);
	EXPECT_FALSE(huge.token.empty());

	// Text is read as a number here too, and a result that is not finite ends at the same marker
	// as one that is too large.
	const qarn_jwt_token nan(make_token(jwt_header, R"({"iat":"nan","exp":"-inf"})"));
	EXPECT_EQ(nan.issued_at, smallest);
	EXPECT_EQ(nan.expires, smallest);
	EXPECT_FALSE(nan.valid);

	// The smallest time point marks an unreadable claim; it must come back
	// from the saved form as itself, or a restored token would look issued.
	for (const qarn_jwt_token &token : {huge, nan}) {
		nlohmann::json saved;
		to_json(saved, token);
		qarn_jwt_token restored;
		from_json(saved, restored);
		EXPECT_EQ(restored.issued_at, smallest) << saved.dump();
		EXPECT_EQ(restored.expires, smallest) << saved.dump();
	}

	// Close to both ends of the range but inside it: -9e18 ns and 9.2e18 ns, where a signed 64-bit
	// value reaches about 9.22e18 either way. A negative issue time is still valid.
	const qarn_jwt_token far_past(make_token(jwt_header, R"({"iat":-9e9,"exp":9.2e9})"));
	EXPECT_EQ(far_past.issued_at, -9000000000 * NS_PER_SEC);
	EXPECT_EQ(far_past.expires, 9200000000 * NS_PER_SEC);
	EXPECT_TRUE(far_past.valid);
	EXPECT_FALSE(to_string(huge).empty());
}

TEST(JwtToken, DescriptionShowsAtMostFourCharacters)
{
	qarn_jwt_token jwt(make_token(jwt_header, R"({"sub":"me","typ":"access","iat":1500000000})"));
	// In the description a time of 0 is shown as empty text, as for expires here; the JSON form
	// writes the epoch instead.
	EXPECT_EQ(to_string(jwt), "jwt_token: '" + jwt.token.substr(0, 4) +
					  "...' subject: 'me' qarn_type: 'access' valid: 1 "
					  "issued_at: 'UTC:Fri Jul 14 02:40:00 2017' expires: ''");

	// A token shorter than the four characters shown is printed whole, still followed by the dots.
	// The 19 characters compared run up to the closing quote.
	jwt.token = "abc";
	EXPECT_EQ(to_string(jwt).substr(0, 19), "jwt_token: 'abc...'");
	EXPECT_EQ(to_string(qarn_jwt_token{}),
		  "jwt_token: '...' subject: '' qarn_type: '' valid: 0 issued_at: '' expires: ''");
}

TEST(JwtToken, JsonForms)
{
	const qarn_jwt_token jwt(make_token(jwt_header, R"({"sub":"me","typ":"access","iat":1500000000.5})"));
	const nlohmann::json full = jwt;
	EXPECT_EQ(full.dump(), nlohmann::json({
				       {"token", jwt.token},
				       {"subject", "me"},
				       {"qarn_type", "access"},
				       {"valid", true},
				       {"issued_at", "2017-07-14T02:40:00.500Z"},
				       {"expires", "1970-01-01T00:00:00.000Z"},
			       }).dump());

	const nlohmann::json masked = to_masked_json(jwt);
	EXPECT_EQ(masked["token"], jwt.token.substr(0, 4) + "...");
	// Masking may change the token member only, so the full form with that one member replaced
	// must equal the masked one.
	nlohmann::json expected_masked = full;
	expected_masked["token"] = jwt.token.substr(0, 4) + "...";
	EXPECT_EQ(masked, expected_masked);

	const json_ptr c = to_json_c(jwt);
	EXPECT_EQ(nlohmann_dump_compact(json_c_to_nlohmann(c.get())), full.dump())
		<< "the same object, in the same key order";

	const qarn_jwt_token back = full.get<qarn_jwt_token>();
	EXPECT_EQ(back.token, jwt.token);
	EXPECT_EQ(back.subject, "me");
	EXPECT_EQ(back.qarn_type, "access");
	EXPECT_TRUE(back.valid);
	// The half second survives because the text form carries milliseconds; expires goes out as the
	// epoch text and comes back as 0.
	EXPECT_EQ(back.issued_at, jwt.issued_at);
	EXPECT_EQ(back.expires, 0);
}

TEST(JwtToken, ReadingJsonOfWrongTypesThrows)
{
	const nlohmann::json good = qarn_jwt_token(make_token(jwt_header, "{}"));
	const std::pair<const char *, nlohmann::json> cases[] = {
		{"token", 5},  {"subject", false},  {"qarn_type", nullptr},
		{"valid", "yes"}, {"issued_at", 1.5}, {"expires", nlohmann::json::array()},
	};
	// One member is spoilt at a time in an otherwise good object, so the exception can only come
	// from that key.
	for (const auto &[key, wrong] : cases) {
		nlohmann::json bad = good;
		bad[key] = wrong;
		try {
			(void)bad.get<qarn_jwt_token>();
			ADD_FAILURE() << key;
		} catch (const nlohmann::json::type_error &e) {
			// 302 is the id nlohmann::json gives to reading a value as an incompatible type.
			EXPECT_EQ(e.id, 302) << key;
			if (std::string(key) == "valid") {
				EXPECT_NE(std::string(e.what()).find("type must be boolean, but is string"),
					  std::string::npos);
			}
		}
	}
}

TEST(JwtToken, ClaimsThatAreNotUtf8DoNotBreakTheJsonCForm)
{
	// The byte 0xFF can't occur in UTF-8, and nlohmann's dump() throws on such a string by
	// default. The json-c form therefore has to carry the byte through without depending on that.
	const qarn_jwt_token jwt(make_token(jwt_header, "{\"sub\":\"a\xFF\"}"));
	ASSERT_TRUE(jwt.valid);
	EXPECT_EQ(jwt.subject, "a\xFF");
	const json_ptr c = to_json_c(jwt);
	EXPECT_EQ(json_get_string(c.get(), "subject"), "a\xFF");
}
