// The credential hash, the names of the kinds and reasons, and the reading
// of the sign-in's reply.

#include "qarn/auth/auth_credentials.h"
#include "qarn/auth/auth_response.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

namespace qarn {
namespace {

// Each inequality changes one input: a letter's case in the secret, the id, the kind, or having
// credentials at all. The bytes e9 and 69 differ only in the top bit, so a hash that kept seven
// bits per character would fail here.
TEST(AuthCredentials, TheHashFollowsTheSecretTheIdAndTheKindButNoPairingToken)
{
	const uint32_t factory = compute_cred_hash(hardware_vendor_device{"secret", "dev-1"});
	EXPECT_EQ(factory, compute_cred_hash(hardware_vendor_device{"secret", "dev-1"}));
	EXPECT_NE(factory, compute_cred_hash(hardware_vendor_device{"secreT", "dev-1"}));
	EXPECT_NE(factory, compute_cred_hash(hardware_vendor_device{"secret", "dev-2"}));
	EXPECT_NE(factory, compute_cred_hash(soft_paired_device{}));
	EXPECT_NE(compute_cred_hash(soft_paired_device{}), compute_cred_hash(std::nullopt));
	// Bytes above 0x7f are taken as signed chars, as the stored hashes were made.
	EXPECT_NE(compute_cred_hash(hardware_vendor_device{"\xe9", ""}), compute_cred_hash(hardware_vendor_device{"\x69", ""}));
	EXPECT_NE(compute_cred_hash(hardware_vendor_device{"ab", "c"}), 0u);
}

TEST(AuthCredentials, KindsAndReasonsHaveTheirTexts)
{
	EXPECT_STREQ(auth_type_to_json(auth_type::hardware_vendor_device), "hardware_vendor_device");
	// 9 stands for a value with no name, and the two functions fall back differently: the JSON
	// text becomes soft_paired_device, the display name UNKNOWN.
	EXPECT_STREQ(auth_type_to_json(static_cast<auth_type>(9)), "soft_paired_device");
	EXPECT_STREQ(auth_type_name(auth_type::soft_paired_device), "SOFT_PAIR");
	EXPECT_STREQ(auth_type_name(static_cast<auth_type>(9)), "UNKNOWN");
	EXPECT_STREQ(auth_reason_name(REASON_FORBIDDEN_403), "403 FORBIDDEN - STOPPING ALL MUSIC");
	// A reason can exist without a text of its own, and then gives UNKNOWN.
	EXPECT_STREQ(auth_reason_name(REASON_SOUNDZONE_SUCCESSFUL), "UNKNOWN");
}

TEST(AuthResponse, TheReplyNeedsItsThreeMembers)
{
	struct reply_case {
		const char *text;
		bool parses;
	};
	// token and principal must be present, and a token that is no string fails. keys must be
	// present too but may be null; if not null it has to be an object whose values are strings or
	// null. The first case leaves out Device and Location, so single keys are optional.
	const reply_case cases[] = {
		{R"({"token": "t", "keys": {"SoundZone": "z", "Account": null}, "principal": "p"})", true},
		{R"({"token": "t", "keys": null, "principal": "p"})", true},
		{R"({"token": "t", "principal": "p"})", false},
		{R"({"token": 5, "keys": null, "principal": "p"})", false},
		{R"({"token": "t", "keys": [], "principal": "p"})", false},
		{R"({"token": "t", "keys": {"Device": 7}, "principal": "p"})", false},
		{R"({"token": "t", "keys": null})", false},
		{R"(["not", "an", "object"])", false},
	};
	for (const reply_case &c : cases) {
		SCOPED_TRACE(c.text);
		json_ptr parsed = json_parse_string(c.text);
		// Fresh for each case, so nothing read from an earlier reply can carry over.
		auth_response out;
		ret_t r = parse_auth_response(parsed.get(), out);
		EXPECT_EQ(r == nullptr, c.parses);
		if (r) {
			// The search includes the quotes, since a bare t would match ordinary words in the
			// message.
			EXPECT_EQ(r->get_message().find("\"t\""), std::string::npos) << "the reply's text stays out";
		}
	}

	json_ptr parsed = json_parse_string(cases[0].text);
	auth_response out;
	ASSERT_FALSE(parse_auth_response(parsed.get(), out));
	// Keys the reply left out are written as null, so the output names all four. Comparing parsed
	// values keeps member order and spacing out of the test.
	EXPECT_EQ(json_c_to_nlohmann(auth_response_to_json(out).get()),
		  nlohmann::json::parse(R"({"token": "t", "principal": "p", "keys": {"SoundZone": "z", "Account": null,
					   "Device": null, "Location": null}})"));
	// A null object is refused as bad data, like a reply of the wrong shape.
	EXPECT_EQ(parse_auth_response(nullptr, out)->get_code(), FAIL_BAD_DATA);
}

} // namespace
} // namespace qarn
