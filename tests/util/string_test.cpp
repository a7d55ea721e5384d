/*
 * Checks the string helpers: bounded copies, hashing, path and size text, URL coding and HTML
 * escaping. Buffer tests often fill the destination with 'x' first, so that a missing terminator,
 * an unzeroed tail or an unwanted write shows up. A refused qarn_cpy_real returns 0 and reports
 * through the log, which captured_log collects, whereas the URL functions on buffers return a
 * ret_t that is null on success.
 */
#include "util/string.h"

#include "support/captured_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace qarn;
using qarn::test::captured_log;

namespace {

// Passed as the place of the caller, so the log texts below end in "caller_fn copy_caller.cpp:42".
const qarn_ffl copy_caller{"src/copy_caller.cpp", "caller_fn", 42, nullptr};

// The end is exclusive, and an empty range counts as zero.
bool all_zero(const char *begin, const char *end)
{
	for (const char *p = begin; p != end; ++p)
		if (*p != '\0')
			return false;
	return true;
}

} // namespace

TEST(QarnCpy, ExactFitIsCopiedAndRestZeroed)
{
	captured_log logs;
	char buf[10];
	std::memset(buf, 'x', sizeof buf);
	// Nine characters and the terminator fill the ten bytes exactly.
	EXPECT_EQ(qarn_cpy_real(buf, "123456789", sizeof buf, copy_caller), 9u);
	EXPECT_STREQ(buf, "123456789");

	char wide[16];
	std::memset(wide, 'x', sizeof wide);
	EXPECT_EQ(qarn_cpy_real(wide, std::string("abc"), sizeof wide, copy_caller), 3u);
	EXPECT_STREQ(wide, "abc");
	EXPECT_TRUE(all_zero(wide + 3, wide + sizeof wide));

	// The length of the view bounds the copy, not a terminator: two of the six characters are
	// taken.
	EXPECT_EQ(qarn_cpy_real(wide, std::string_view("abcdef", 2), sizeof wide, copy_caller), 2u);
	EXPECT_STREQ(wide, "ab");
	EXPECT_TRUE(logs.records().empty());
}

TEST(QarnCpy, OneByteTooLongIsRefusedAndLogged)
{
	captured_log logs;
	char buf[9];
	std::memset(buf, 'x', sizeof buf);
	// A text that does not fit is refused whole, not cut. The test is length >= size, here 9 >= 9,
	// because the terminator needs a byte too; the destination is left as an empty string.
	EXPECT_EQ(qarn_cpy_real(buf, "123456789", sizeof buf, copy_caller), 0u);
	EXPECT_EQ(buf[0], '\0');

	const auto records = logs.records();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].severity, log_severity::ERROR);
	EXPECT_EQ(records[0].tags, LOG_CORVO);
	EXPECT_EQ(records[0].text, "qarn_cpy: Unable to copy string '123456789', too big for destination "
				   "buffer: 9 >= 9 : caller_fn copy_caller.cpp:42");
	// The record's own place is the copy, not the copy_caller.
	EXPECT_STREQ(records[0].ffl.func, "qarn_cpy_real");
}

// A peer's text of any length makes a record of its start only.
TEST(QarnCpy, AHugeSourceIsShownByItsStart)
{
	captured_log logs;
	char buf[16];
	// The switch from 'a' to 'b' shows that the cut falls after exactly 256 bytes. The record
	// still gives the full length, 256 + 1048576 = 1048832.
	const std::string huge = std::string(256, 'a') + std::string(1 << 20, 'b');
	EXPECT_EQ(qarn_cpy_real(buf, huge, sizeof buf, copy_caller), 0u);
	const auto records = logs.records();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].text, "qarn_cpy: Unable to copy string '" + std::string(256, 'a') +
				   "...', too big for destination buffer: 1048832 >= 16 : caller_fn copy_caller.cpp:42");
}

TEST(QarnCpy, NullDestinationIsRefusedAndLogged)
{
	captured_log logs;
	EXPECT_EQ(qarn_cpy_real(nullptr, "abc", 10, copy_caller), 0u);
	const auto records = logs.records();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].text,
		  "qarn_cpy: Cannot copy to null string. Serious bug! caller_fn copy_caller.cpp:42");
}

TEST(QarnCpy, RefusalOutcomeDoesNotDependOnLogging)
{
	captured_log logs;
	// With no tags enabled for ERROR the record is filtered out, yet the return value and the
	// emptied buffer must stay the same.
	global_log_state.enabled_tags[static_cast<size_t>(log_severity::ERROR)].store(0);
	char buf[4] = "old";
	EXPECT_EQ(qarn_cpy_real(buf, "toolong", sizeof buf, copy_caller), 0u);
	EXPECT_EQ(buf[0], '\0');
	EXPECT_TRUE(logs.records().empty());
}

TEST(QarnStrlcpy, CutsToFit)
{
	char buf[5];
	std::memset(buf, 'x', sizeof buf);
	// The result is the number of characters copied, 4, not the source length that the BSD strlcpy
	// returns.
	EXPECT_EQ(qarn_strlcpy(buf, "123456789", sizeof buf), 4u);
	EXPECT_STREQ(buf, "1234");

	char big[8];
	std::memset(big, 'x', sizeof big);
	EXPECT_EQ(qarn_strlcpy(big, "ab", sizeof big), 2u);
	EXPECT_TRUE(all_zero(big + 2, big + sizeof big));

	// A single byte has room for the terminator only.
	char one[1] = {'x'};
	EXPECT_EQ(qarn_strlcpy(one, "abc", sizeof one), 0u);
	EXPECT_EQ(one[0], '\0');
}

TEST(PortStrndup, CopiesUpToZeroOrMaximum)
{
	struct strndup_case {
		const char *src;
		size_t src_length;
		size_t max;
		std::string expected;
	};
	// The empty source counts 1 byte so that its terminator is inside the block. "abcdef" and
	// "abc" are stored without theirs, so only the maximum ends the copy. A maximum of 0 still
	// gives an allocated empty string, not null.
	const strndup_case cases[] = {
		{"", 1, 10, ""},
		{"abcdef", 6, 3, "abc"},
		{"ab\0cd", 5, 5, "ab"},
		{"abc", 3, 0, ""},
	};
	for (const auto &c : cases) {
		// The source is a block of exactly src_length bytes, so reading past
		// the maximum would show under the address sanitizer.
		std::unique_ptr<char[]> src(new char[c.src_length]);
		std::memcpy(src.get(), c.src, c.src_length);
		char *copy = port_strndup(src.get(), c.max);
		ASSERT_NE(copy, nullptr);
		EXPECT_EQ(std::string(copy), c.expected);
		EXPECT_EQ(copy[c.expected.size()], '\0');
		// The copy belongs to the caller and is released with free, not delete.
		std::free(copy);
	}
}

TEST(Fnv1a, GoldenValues)
{
	EXPECT_EQ(fnv1a_32("", 0), 0x811C9DC5u);
	EXPECT_EQ(fnv1a_32_cstr(""), 0x811C9DC5u);
	// With no bytes to hash, the starting value comes back unchanged.
	EXPECT_EQ(fnv1a_32_bytes(1234u, "abc", 0), 1234u);
	EXPECT_EQ(fnv1a_32_cstr("abc"), 0x1A47E90Bu);
	EXPECT_EQ(fnv1a_32("abc", 3), 0x1A47E90Bu);

	// Both bytes are above 0x7F, so this value pins the sign extension; reading them as unsigned
	// would give another hash.
	const unsigned char e_acute[] = {0xC3, 0xA9};
	EXPECT_EQ(fnv1a_32(e_acute, 2), 0x3CFA68C1u) << "bytes >= 0x80 hash as signed";
	EXPECT_EQ(fnv1a_32_cstr("\xC3\xA9"), 0x3CFA68C1u);
}

TEST(Fnv1a, ContinuationEqualsOnePass)
{
	// The hash of "ab" serves as the starting value for "c", so text can be hashed in pieces with
	// the same result as "abc" at once.
	const uint32_t ab = fnv1a_32_string(FNV1A_32_BASIS, "ab");
	EXPECT_EQ(fnv1a_32_string(ab, "c"), 0x1A47E90Bu);
	EXPECT_EQ(fnv1a_32_bytes(fnv1a_32("a", 1), "bc", 2), 0x1A47E90Bu);
}

TEST(PathParent, Cases)
{
	// A slash at the end does not separate, so "/a/b/" gives "/a". A path with no other slash
	// comes back unchanged, not as "." the way dirname would give it.
	const std::pair<const char *, const char *> cases[] = {
		{"", ""},
		{"/", "/"},
		{"name", "name"},
		{"name/", "name/"},
		{"/file", "/"},
		{"/dir/", "/"},
		{"/a/b/file", "/a/b"},
		{"/a/b/", "/a"},
		{"a/b", "a"},
		{"//", "/"},
	};
	for (const auto &[path, parent] : cases)
		EXPECT_EQ(path_parent(path), parent) << "path '" << path << "'";
}

TEST(StringVectorToString, Cases)
{
	EXPECT_EQ(string_vector_to_string({}), "[]");
	EXPECT_EQ(string_vector_to_string({"a"}), "[a]");
	// Elements are neither quoted nor escaped, so an empty one shows only as two separators in a
	// row.
	EXPECT_EQ(string_vector_to_string({"a", "", "b c"}), "[a, , b c]");
}

TEST(FormatByteSize, GoldenValues)
{
	// Negative sizes stay in plain bytes. The unit is chosen before rounding: 1048575 is below
	// 1MB, so it is shown in KB, where 1023.999 rounds to 1024.00. PB is the largest unit, so 2^60
	// becomes 1024.00PB.
	const std::pair<int64_t, const char *> cases[] = {
		{0, "0B"},
		{-5, "-5B"},
		{-5000, "-5000B"},
		{1023, "1023B"},
		{1024, "1.00KB"},
		{1536, "1.50KB"},
		{1048575, "1024.00KB"},
		{1048576, "1.00MB"},
		{123456789, "117.74MB"},
		{int64_t{1} << 40, "1.00TB"},
		{int64_t{1} << 50, "1.00PB"},
		{int64_t{1} << 60, "1024.00PB"},
	};
	for (const auto &[bytes, text] : cases)
		EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

TEST(UrlEncode, BufferForms)
{
	char buf[64];
	// url_encode writes a space as "+" and keeps "/", while percent_encode encodes both.
	ASSERT_EQ(url_encode(buf, "a b&c/d", sizeof buf), nullptr);
	EXPECT_STREQ(buf, "a+b%26c/d");
	ASSERT_EQ(percent_encode(buf, "a b&c/d", sizeof buf), nullptr);
	EXPECT_STREQ(buf, "a%20b%26c%2Fd");

	// The two forms also differ on ':' and '~'. The byte 0xE9 must give exactly two hex digits,
	// even where char is signed.
	ASSERT_EQ(url_encode(buf, "\xE9-.:_~", sizeof buf), nullptr);
	EXPECT_STREQ(buf, "%E9-.:_~");
	ASSERT_EQ(percent_encode(buf, "\xE9-.:_~", sizeof buf), nullptr);
	EXPECT_STREQ(buf, "%E9-.%3A_%7E");

	ASSERT_EQ(url_encode(buf, "", sizeof buf), nullptr);
	EXPECT_STREQ(buf, "");
}

TEST(UrlEncode, WorstCaseSizeIsCheckedBeforeWriting)
{
	// "ab" needs 3 * 2 + 1 = 7 bytes whatever it encodes to.
	char exact[7];
	EXPECT_EQ(url_encode(exact, "ab", sizeof exact), nullptr);
	EXPECT_STREQ(exact, "ab");

	// Each function also has a std::string form, so the casts pick the buffer overload and give
	// the list a single type.
	for (auto encode : {static_cast<ret_t (*)(char *, const char *, size_t)>(url_encode),
			    static_cast<ret_t (*)(char *, const char *, size_t)>(percent_encode)}) {
		char small[6];
		std::memset(small, 'x', sizeof small);
		ret_t ret = encode(small, "ab", sizeof small);
		ASSERT_NE(ret, nullptr);
		EXPECT_EQ(ret->get_code(), FAIL_BUFFER_TOO_SMALL);
		EXPECT_EQ(ret->get_message(), "url_encode: Bufsize may be too small (6 vs 7).");
		// The size is checked first, so a refused buffer keeps its old bytes and is not even
		// terminated.
		EXPECT_TRUE(std::all_of(small, small + sizeof small, [](char c) { return c == 'x'; }));
	}
	char small[6];
	// Both functions share one message text, so only the recorded place tells which of them
	// failed.
	EXPECT_STREQ(url_encode(small, "ab", sizeof small)->get_ffl().func, "url_encode");
	EXPECT_STREQ(percent_encode(small, "ab", sizeof small)->get_ffl().func, "percent_encode");
}

TEST(UrlEncode, StringForms)
{
	EXPECT_EQ(url_encode(std::string("a b&c/d")), "a+b%26c/d");
	EXPECT_EQ(percent_encode(std::string("a b&c/d")), "a%20b%26c%2Fd");
	EXPECT_EQ(url_encode(std::string()), "");
	// The text ends at its first zero byte.
	EXPECT_EQ(percent_encode(std::string("a\0b", 3)), "a");
}

TEST(UrlDecode, Decodes)
{
	char buf[32];
	ASSERT_EQ(url_decode(buf, "a+b%2fc%2F", sizeof buf), nullptr);
	EXPECT_STREQ(buf, "a b/c/");
	ASSERT_EQ(url_decode(buf, "%E9x", sizeof buf), nullptr);
	EXPECT_STREQ(buf, "\xE9x");
	ASSERT_EQ(url_decode(buf, "", sizeof buf), nullptr);
	EXPECT_STREQ(buf, "");
}

TEST(UrlDecode, Failures)
{
	struct decode_case {
		const char *src;
		std::string message;
		const char *decoded_before;
	};
	// On failure the buffer holds what was decoded before the bad escape, terminated: "100%"
	// leaves "100". A single digit after '%' at the end counts as truncated, not as non-hex.
	const decode_case cases[] = {
		{"100%", "Url-encoded string truncated after '%'", "100"},
		{"%4", "Url-encoded string truncated after '%'", ""},
		{"ab%zz", "Url-encoded string contained non-hex after '%': 'zz'", "ab"},
		{"%4g", "Url-encoded string contained non-hex after '%': '4g'", ""},
	};
	for (const auto &c : cases) {
		char buf[16];
		std::memset(buf, 'x', sizeof buf);
		ret_t ret = url_decode(buf, c.src, sizeof buf);
		ASSERT_NE(ret, nullptr) << c.src;
		EXPECT_EQ(ret->get_code(), FAIL_BAD_DATA) << c.src;
		EXPECT_EQ(ret->get_message(), c.message);
		EXPECT_STREQ(ret->get_ffl().func, "url_decode");
		EXPECT_STREQ(buf, c.decoded_before) << c.src;
	}
}

TEST(UrlDecode, TooSmallDestinationIsAFailureAndNeverOverrun)
{
	// A heap block of exactly the given size lets the address sanitizer
	// catch a write past it.
	for (size_t size : {size_t{1}, size_t{3}, size_t{4}}) {
		std::unique_ptr<char[]> buf(new char[size]);
		ret_t ret = url_decode(buf.get(), "abcd", size);
		ASSERT_NE(ret, nullptr) << size;
		EXPECT_EQ(ret->get_code(), FAIL_BUFFER_TOO_SMALL);
		EXPECT_EQ(std::strlen(buf.get()), size - 1);
	}
	std::unique_ptr<char[]> exact(new char[5]);
	EXPECT_EQ(url_decode(exact.get(), "abcd", 5), nullptr);
	EXPECT_STREQ(exact.get(), "abcd");
	// Unlike encoding, decoding measures the result and not a worst case: three source characters
	// become "A", which fits in two bytes.
	std::unique_ptr<char[]> decoded(new char[2]);
	EXPECT_EQ(url_decode(decoded.get(), "%41", 2), nullptr) << "the decoded text fits";
	EXPECT_STREQ(decoded.get(), "A");

	char none[1] = {'x'};
	// With size 0 there is no room even for a terminator, so nothing may be written.
	EXPECT_EQ(ret_code(url_decode(none, "a", 0)), FAIL_BUFFER_TOO_SMALL);
	EXPECT_EQ(none[0], 'x');
}

TEST(HtmlEscape, ReplacesTableCharactersOnly)
{
	EXPECT_EQ(html_escape(""), "");
	// Each source character is replaced once; the '&' that starts "&lt;" is not escaped again.
	EXPECT_EQ(html_escape("&<>\"'/"), "&amp;&lt;&gt;&quot;&#x27;&#x2F;");
	EXPECT_EQ(html_escape("<<a href='x'>>"), "&lt;&lt;a href=&#x27;x&#x27;&gt;&gt;");
	EXPECT_EQ(html_escape("plain text \xC3\xA9\xFF"), "plain text \xC3\xA9\xFF");
	// A zero byte does not end the view: two bytes pass through and '&' becomes five, which makes
	// 7.
	EXPECT_EQ(html_escape(std::string_view("a\0&", 3)), std::string("a\0&amp;", 7));
}

TEST(HtmlText, IsolatesTextBeyondAsciiAndAttributesHoldNoMarkup)
{
	EXPECT_EQ(html_text("<a href='x'>&\"</a>"), "&lt;a href=&#x27;x&#x27;&gt;&amp;&quot;&lt;&#x2F;a&gt;");
	// U+202E reverses the direction of the text after it, and the bdi element confines that to the
	// value. An attribute cannot hold elements, so html_attr only escapes.
	EXPECT_EQ(html_text("\u202Eab<"), "<bdi>\u202Eab&lt;</bdi>");
	EXPECT_EQ(html_text("caf\xC3\xA9"), "<bdi>caf\xC3\xA9</bdi>");
	EXPECT_EQ(html_text(""), "");
	EXPECT_EQ(html_attr("\u202Eab<"), "\u202Eab&lt;");
	EXPECT_EQ(html_attr("'x'"), "&#x27;x&#x27;");
}
