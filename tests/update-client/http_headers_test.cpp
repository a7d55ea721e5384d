// The header lines of an answer as curl hands them over.
#include "http_response.h"

#include <gtest/gtest.h>

namespace vorn_test {
namespace {

vorn::http_headers take(std::initializer_list<std::string_view> lines)
{
	vorn::http_headers headers;
	for (const std::string_view line : lines)
		headers.take_line(line);
	return headers;
}

TEST(http_headers, the_last_answer_counts_and_names_match_whatever_their_case)
{
	const vorn::http_headers headers = take({"HTTP/1.1 302 Found\r\n", "Location: /next\r\n", "\r\n",
						 "HTTP/1.1 200 OK\r\n", "content-type:  application/json \r\n",
						 "Content-Type: text/plain\r\n", "Content-Length: 42\r\n", "\r\n"});
	EXPECT_EQ(headers.status_text(), "200 OK");
	EXPECT_EQ(headers.get("Location"), "");
	EXPECT_EQ(headers.get("CONTENT-TYPE"), "application/json");
	EXPECT_EQ(headers.content_length(), 42);
}

TEST(http_headers, a_bare_cr_or_nul_inside_a_value_reads_as_a_blank)
{
	// Kept as they came, they went back out as If-None-Match, which the
	// client refuses to send: every later poll of the URL failed.
	const vorn::http_headers headers = take({"HTTP/1.1 200 OK\r\n", "ETag: \"a\rb\"\r\n",
						 std::string_view("X-Nul: x\0y\r\n", 12), std::string_view("X-End: z\0\r\n", 11)});
	EXPECT_EQ(headers.get("ETag"), "\"a b\"");
	EXPECT_EQ(headers.get("X-Nul"), "x y");
	EXPECT_EQ(headers.get("X-End"), "z");
}

TEST(http_headers, the_length_is_unknown_unless_plain_and_decimal)
{
	const struct {
		std::initializer_list<std::string_view> lines;
		int64_t length;
	} cases[] = {
		{{"Content-Length: 0\r\n"}, 0},
		{{"Content-Length: 123456789012345678\r\n"}, 123456789012345678},
		{{"Content-Length: 1234567890123456789\r\n"}, -1},
		{{"Content-Length: 12a\r\n"}, -1},
		{{"Content-Length: -1\r\n"}, -1},
		{{"Content-Encoding: gzip\r\n", "Content-Length: 10\r\n"}, -1},
		{{"Content-Encoding: identity\r\n", "Content-Length: 10\r\n"}, 10},
		{{}, -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(take(c.lines).content_length(), c.length);
}

} // namespace
} // namespace vorn_test
