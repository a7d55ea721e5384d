#include "qarn/http/http_response_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace qarn;

namespace {

// Records what the parser reports; takes at most take_limit body bytes per call.
struct recorder final : http_response_handler {
	std::vector<std::string> events;
	std::string body;
	size_t take_limit = SIZE_MAX;
	int code = 0;

	void on_code(int c) override
	{
		code = c;
		events.push_back("code " + std::to_string(c));
	}
	void on_header(std::string_view name, std::string_view value) override
	{
		events.push_back(std::string(name) + "=" + std::string(value));
	}
	size_t on_body(const char *data, size_t size) override
	{
		const size_t taken = std::min(size, take_limit);
		body.append(data, taken);
		return taken;
	}
};

struct outcome {
	bool needs_more = true;
	size_t read = 0;
};

// Feeds the text in fragments of at most fragment bytes, re-offering what the
// parser did not take, until it needs no more or all is read.
outcome feed_all(http_response_parser &parser, const std::string &text, size_t fragment)
{
	outcome out;
	size_t pos = 0;
	size_t stalls = 0;
	while (pos < text.size() && out.needs_more && stalls < 10000) {
		const size_t n = std::min(fragment, text.size() - pos);
		const auto r = parser.feed(text.data() + pos, n);
		out.needs_more = r.needs_more;
		pos += r.read;
		stalls += r.read == 0 ? 1 : 0;
	}
	out.read = pos;
	return out;
}

} // namespace

TEST(HttpResponseParser, FramingsGiveTheSameBodyWhateverTheFragmentSize)
{
	struct framing {
		const char *name;
		std::string text;
		bool complete;
		size_t trailing;  // bytes after the response that must stay unread
	};
	const std::vector<framing> framings = {
		{"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello worldEXTRA", true, 5},
		{"chunked",
		 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
		 "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\nEXTRA",
		 true, 5},
		{"until end of stream", "HTTP/1.0 200 OK\nServer: old\n\nhello world", false, 0},
	};
	for (const framing &f : framings) {
		for (size_t fragment : {size_t{1}, size_t{3}, size_t{7}, f.text.size()}) {
			for (size_t take : {size_t{1}, size_t{4}, SIZE_MAX}) {
				SCOPED_TRACE(std::string(f.name) + " fragment " + std::to_string(fragment) +
					     " take " + std::to_string(take));
				recorder rec;
				rec.take_limit = take;
				http_response_parser parser{rec};
				const outcome out = feed_all(parser, f.text, fragment);
				EXPECT_EQ(rec.body, "hello world");
				EXPECT_EQ(rec.code, 200);
				EXPECT_EQ(out.needs_more, !f.complete);
				EXPECT_EQ(out.read, f.text.size() - f.trailing);
				EXPECT_FALSE(parser.malformed());
			}
		}
	}
}

TEST(HttpResponseParser, HeadersComeLowerCasedAndTrimmedBeforeTheCode)
{
	recorder rec;
	http_response_parser parser{rec};
	const std::string text = "HTTP/1.1 407 Proxy Authentication Required\r\n"
				 "Proxy-Authenticate:   Basic realm=\"x\"  \r\n"
				 "X-Dup: a\r\nX-DUP: b\r\n"
				 "X-Folded: one\r\n  two\r\n"
				 "Content-Length: 0\r\n\r\n";
	const auto r = parser.feed(text.data(), text.size());
	EXPECT_FALSE(r.needs_more);
	EXPECT_EQ(r.read, text.size());
	const std::vector<std::string> expected = {
		"proxy-authenticate=Basic realm=\"x\"", "x-dup=a", "x-dup=b", "x-folded=one two",
		"content-length=0", "code 407"};
	EXPECT_EQ(rec.events, expected);
	EXPECT_FALSE(parser.chunked());
}

TEST(HttpResponseParser, CodeWaitsForTheEndOfTheHeaderSection)
{
	recorder rec;
	http_response_parser parser{rec};
	const std::string head = "HTTP/1.1 200 Connection established\r\nVia: proxy\r\n";
	auto r = parser.feed(head.data(), head.size());
	EXPECT_TRUE(r.needs_more);
	EXPECT_EQ(r.read, head.size());
	EXPECT_EQ(rec.code, 0);
	EXPECT_TRUE(rec.events.empty());

	r = parser.feed("\r\n", 2);
	EXPECT_EQ(rec.code, 200);
	// A tunnel reply has no framing: the parser waits for the end of the stream.
	EXPECT_TRUE(r.needs_more);
}

TEST(HttpResponseParser, InterimResponsesAreSkippedAndBodilessCodesEnd)
{
	recorder rec;
	http_response_parser parser{rec};
	const std::string text = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\nA: 1\r\n\r\nNEXT";
	const auto r = parser.feed(text.data(), text.size());
	EXPECT_FALSE(r.needs_more);
	EXPECT_EQ(r.read, text.size() - 4);
	const std::vector<std::string> expected = {"a=1", "code 204"};
	EXPECT_EQ(rec.events, expected);

	// reset() starts a new response on the same handler.
	parser.reset();
	rec.events.clear();
	const std::string second = "HTTP/1.1 304 Not Modified\r\n\r\n";
	EXPECT_FALSE(parser.feed(second.data(), second.size()).needs_more);
	EXPECT_EQ(rec.code, 304);
}

TEST(HttpResponseParser, MalformedInputEndsTheResponse)
{
	const std::vector<std::pair<const char *, std::string>> cases = {
		{"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n"},
		{"no code", "HTTP/1.1 OK\r\n\r\n"},
		{"two-digit code", "HTTP/1.1 20 OK\r\n\r\n"},
		{"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n"},
		{"blank in name", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n"},
		{"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nbody"},
		{"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
		{"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
		{"missing chunk end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n"},
		{"huge header", "HTTP/1.1 200 OK\r\nX: " +
					std::string(http_response_parser::MAX_HEADER_BYTES, 'a') + "\r\n\r\n"},
	};
	for (const auto &[name, text] : cases) {
		SCOPED_TRACE(name);
		recorder rec;
		http_response_parser parser{rec};
		const outcome out = feed_all(parser, text, 1000);
		EXPECT_FALSE(out.needs_more);
		EXPECT_TRUE(parser.malformed());
		EXPECT_FALSE(parser.failure().empty());
		EXPECT_LE(rec.body.size(), 1u);
	}
}

namespace {

// One response with the given header lines and a chunked body of "abc".
struct coded_response {
	recorder rec;
	http_response_parser::feed_result fed{};
	bool chunked = false;
	bool malformed = false;
	std::string failure;
	size_t size = 0;
};

coded_response parse_with_headers(const char *headers)
{
	coded_response out;
	http_response_parser parser{out.rec};
	const std::string text = std::string("HTTP/1.1 200 OK\r\n") + headers + "\r\n3\r\nabc\r\n0\r\n\r\n";
	out.fed = parser.feed(text.data(), text.size());
	out.chunked = parser.chunked();
	out.malformed = parser.malformed();
	out.failure = parser.failure();
	out.size = text.size();
	return out;
}

} // namespace

TEST(HttpResponseParser, TransferCodingsDecideTheFramingWhateverTheirCase)
{
	// Framed by chunks, so the response completes.
	const char *const chunked[] = {
		"Transfer-Encoding: chunked\r\n",
		"Transfer-Encoding: Chunked\r\n",
		"transfer-encoding: CHUNKED ; x=1\r\n",
		"Transfer-Encoding: identity, chunked\r\n",
		"Transfer-Encoding: identity\r\nTransfer-Encoding: ,chunked\r\n",
	};
	for (const char *headers : chunked) {
		SCOPED_TRACE(headers);
		const coded_response r = parse_with_headers(headers);
		EXPECT_FALSE(r.fed.needs_more);
		EXPECT_EQ(r.fed.read, r.size);
		EXPECT_TRUE(r.chunked);
		EXPECT_FALSE(r.malformed);
		EXPECT_EQ(r.rec.body, "abc");
	}

	// Nothing here undoes another coding: the response ends at once, with
	// the reason, instead of waiting for an end that never comes.
	const std::pair<const char *, const char *> refused[] = {
		{"Transfer-Encoding: gzip, chunked\r\n", "unsupported transfer coding 'gzip'"},
		{"Transfer-Encoding: chunked, deflate\r\n", "unsupported transfer coding 'deflate'"},
		{"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
		 "transfer coding 'chunked' applied twice"},
	};
	for (const auto &[headers, failure] : refused) {
		SCOPED_TRACE(headers);
		const coded_response r = parse_with_headers(headers);
		EXPECT_FALSE(r.fed.needs_more);
		EXPECT_TRUE(r.malformed);
		EXPECT_EQ(r.failure, failure);
		EXPECT_EQ(r.rec.code, 0);
		EXPECT_TRUE(r.rec.body.empty());
	}
}
