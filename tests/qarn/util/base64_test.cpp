#include "qarn/util/base64.h"

#include <gtest/gtest.h>

#include <utility>

using namespace qarn;

namespace {

// RFC 4648 section 10.
const std::pair<const char *, const char *> rfc_vectors[] = {
	{"", ""},
	{"f", "Zg=="},
	{"fo", "Zm8="},
	{"foo", "Zm9v"},
	{"foob", "Zm9vYg=="},
	{"fooba", "Zm9vYmE="},
	{"foobar", "Zm9vYmFy"},
};

} // namespace

TEST(Base64, RfcVectorsInBothAlphabets)
{
	for (const auto &[plain, encoded] : rfc_vectors) {
		for (int variant : {BASE64_STANDARD, BASE64_URL_SAFE}) {
			EXPECT_EQ(base64_encode(plain, variant), encoded) << plain;
			EXPECT_EQ(base64_decode(encoded, variant), plain) << encoded;
		}
		std::string unpadded = encoded;
		while (!unpadded.empty() && unpadded.back() == '=')
			unpadded.pop_back();
		EXPECT_EQ(base64_decode(unpadded, BASE64_STANDARD), plain) << unpadded;
	}
}

TEST(Base64, LastTwoSymbolsDifferByAlphabet)
{
	const std::string bytes("\xFB\xFF", 2); // 6-bit groups 62, 63, 60
	EXPECT_EQ(base64_encode(bytes, BASE64_STANDARD), "+/8=");
	EXPECT_EQ(base64_encode(bytes, BASE64_URL_SAFE), "-_8=");
	EXPECT_EQ(base64url_encode(bytes), "-_8=");
	EXPECT_EQ(base64_encode(bytes, 7), "+/8=") << "unknown variants encode as standard";
	EXPECT_EQ(base64_decode("+/8=", BASE64_STANDARD), bytes);
	EXPECT_EQ(base64_decode("-_8=", BASE64_URL_SAFE), bytes);

	std::string all(256, '\0');
	for (int i = 0; i < 256; ++i)
		all[i] = char(i);
	for (int variant : {BASE64_STANDARD, BASE64_URL_SAFE})
		EXPECT_EQ(base64_decode(base64_encode(all, variant), variant), all);
}

TEST(Base64, DecodingStopsAtFirstUnusableCharacter)
{
	EXPECT_EQ(base64_decode("Zm9vY", BASE64_STANDARD), "foo") << "a lone left-over is dropped";
	EXPECT_EQ(base64_decode("Zm9v\nYmFy", BASE64_STANDARD), "foo");
	EXPECT_EQ(base64_decode("Zm9v YmFy", BASE64_STANDARD), "foo");
	EXPECT_EQ(base64_decode("Zm9v-_8=", BASE64_STANDARD), "foo");
	EXPECT_EQ(base64_decode("Zm9v+/8=", BASE64_URL_SAFE), "foo");
	EXPECT_EQ(base64_decode("Zm8=Zm9v", BASE64_STANDARD), "fo") << "nothing after '=' is read";
	EXPECT_EQ(base64_decode("Zm9v", 2), "");
	EXPECT_EQ(base64_decode("Zm9v", -1), "");
}
