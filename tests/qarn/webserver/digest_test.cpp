/*
 * Checks three parts of digest authentication: reading the Authorization header, computing the
 * response hash, and refusing a nonce count that was used before. The parser tests pin strictness,
 * because a header read in two ways could hide a second count. The count window and the nonce
 * store are stateful, so their steps build on one another and must run in the order given.
 */
#include "qarn/webserver/digest_answer.h"
#include "qarn/webserver/digest_nonces.h"

#include <gtest/gtest.h>

#include <vector>

namespace qarn {
namespace {

TEST(DigestAnswer, ReadsEachFieldOnceAsQuotedOrBare)
{
	// Field names match in any letter case, empty list items are skipped and a backslash in quotes
	// takes the next character literally. A repeated name refuses the whole header, even for a
	// field such as opaque. nonce and nc are compared only where read is true.
	const struct {
		const char *header;
		bool read;
		const char *nonce;
		const char *nc;
	} cases[] = {
		{R"(Digest username="technician", nonce="n1", qop=auth, nc=00000001)", true, "n1", "00000001"},
		{R"(digest  , nonce = "n1" ,, nc=00000002 ,)", true, "n1", "00000002"},
		{R"(Digest nonce="a\"b", nc=1)", true, "a\"b", "1"},
		{R"(Digest nonce="a\\", nc=1)", true, "a\\", "1"},
		// The replay that hid a higher count inside a field the check did not read.
		{R"(Digest nonce="n1", nc=00000001, opaque="x\", nc=00001000, y=\"z")", true, "n1", "00000001"},
		{R"(Digest nonce="n1", nc=00000001, nc=00001000)", false, "", ""},
		{R"(Digest nonce="n1", nc=00000001, NC=00001000)", false, "", ""},
		{R"(Digest opaque="a", nonce="n1", Opaque="b")", false, "", ""},
		{R"(Digest nonce="n1)", false, "", ""},
		{R"(Digest nonce="n1", nc=1"x")", false, "", ""},
		{R"(Digest nonce="n1" nc=1)", false, "", ""},
		{R"(Digest nonce, nc=1)", false, "", ""},
		{R"(Digest nc=)", false, "", ""},
		{R"(Digest =x)", false, "", ""},
		{R"(Digestnonce="n1")", false, "", ""},
		{R"(Basic dGVjaG5pY2lhbjo0NzEx)", false, "", ""},
	};
	for (const auto &c : cases) {
		const std::optional<digest_answer> answer = parse_digest_answer(c.header);
		ASSERT_EQ(answer.has_value(), c.read) << c.header;
		if (!answer)
			continue;
		EXPECT_EQ(answer->nonce, c.nonce) << c.header;
		EXPECT_EQ(answer->nc, c.nc) << c.header;
	}
}

// The worked example of RFC 2617, section 3.5.
TEST(DigestAnswer, ComputesTheResponseOfTheStandardsExample)
{
	const std::optional<digest_answer> answer = parse_digest_answer(
		R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
		R"(uri="/dir/index.html", qop=auth, nc=00000001, cnonce="0a4f113b", )"
		R"(response="6629fae49393a05397450978507c4ef1", opaque="5ccc069c403ebaf9f0171e9517f40e41")");
	ASSERT_TRUE(answer);
	// The first argument is the MD5 of user, realm and password, so the function never gets the
	// password itself. The remaining inputs, apart from the method, come from the parsed answer.
	EXPECT_EQ(digest_response(md5_hex("Mufasa:testrealm@host.com:Circle Of Life"), "GET", *answer), answer->response);
}

TEST(DigestCounts, EachCountPassesOnceWithinTheWindow)
{
	// The window covers the highest count and the 63 below it. After 500, 437 still passes (500 -
	// 63) while 436 is refused; after 65, 2 passes and 1 does not. Count 0 is refused even when it
	// lies within that distance.
	const struct {
		const char *name;
		std::vector<std::pair<uint64_t, bool>> steps;
	} cases[] = {
		{"out of order", {{3, true}, {1, true}, {2, true}, {1, false}, {3, false}, {0, false}}},
		{"a step of exactly the width", {{1, true}, {65, true}, {1, false}, {2, true}, {65, false}}},
		{"a jump far ahead forgets all below", {{1, true}, {2, true}, {500, true}, {2, false}, {436, false},
							{437, true}, {499, true}}},
		{"the highest count", {{0xffffffff, true}, {0xffffffff, false}, {0xffffffc0, true}, {0xffffffbf, false}}},
	};
	for (const auto &c : cases) {
		digest_count_window window;
		for (const auto &[count, passes] : c.steps)
			EXPECT_EQ(window.take(count), passes) << c.name << ": " << count;
	}
}

TEST(DigestNonces, ForgetsTheLeastRecentlyUsedAndKnowsNoOther)
{
	digest_nonces nonces;
	EXPECT_EQ(nonces.use("made-up", 1), nonce_use::UNKNOWN);
	const std::string first = nonces.issue();
	const std::string second = nonces.issue();
	EXPECT_EQ(first.size(), 32U);
	EXPECT_NE(first, second);
	// Starts at 2 because two nonces are already out, so the store ends up exactly full.
	for (size_t i = 2; i < digest_nonces::MAX_NONCES; ++i)
		(void)nonces.issue();
	// Using first makes second the least recently used, so the next issue() pushes out second
	// although first is older.
	EXPECT_EQ(nonces.use(first, 1), nonce_use::FRESH) << "the use keeps it";
	(void)nonces.issue();
	EXPECT_EQ(nonces.use(second, 1), nonce_use::UNKNOWN);
	EXPECT_EQ(nonces.use(first, 1), nonce_use::REPLAYED);
	EXPECT_EQ(nonces.use(first, 2), nonce_use::FRESH);
}

} // namespace
} // namespace qarn
