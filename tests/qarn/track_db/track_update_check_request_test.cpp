/*
 * Checks how a track's update check request is put together, without opening a connection. A path
 * format is filled with the id, quality and usage, joined to the content host from the
 * configuration and parsed into the URL that the request carries. The level at which the host was
 * set decides whether it is accepted as it stands. The redirect and body hooks are called by hand
 * on such a request, to show what they do to its headers and its response buffer.
 */
#include "qarn/track_db/track_update_check_request.h"

#include "qarn/config.h"
#include "qarn/service_hosts.h"

#include <gtest/gtest.h>

#include <string>

namespace qarn {
namespace {

// The three texts go to the first three %s in turn, so a fourth %s stays in the result as written.
// %% becomes a single %, and a % that starts neither form is copied: "/%d/%s%" with "a" gives
// "/%d/a%".
TEST(TrackUpdateRequest, PathFormatsAreFilledInOrder)
{
	struct fill_case {
		const char *format;
		const char *expected;
	};
	const fill_case cases[] = {
		{"/v1/tracks/%s?quality=%s&usage=%s", "/v1/tracks/a?quality=b&usage=c"},
		{"/%s/%s", "/a/b"},
		{"/%s/%s/%s/%s", "/a/b/c/%s"},
		{"/100%%/%s", "/100%/a"},
		{"/%d/%s%", "/%d/a%"},
		{"", ""},
	};
	for (const fill_case &c : cases)
		EXPECT_EQ(fill_path_format(c.format, "a", "b", "c"), c.expected) << c.format;
	// A text that looks like a format is inserted, never expanded.
	EXPECT_EQ(fill_path_format("/%s/%s", "%s", "x", ""), "/%s/x");
}

TEST(TrackUpdateRequest, TheContentHostAndPathMakeTheUrl)
{
	// The port is the one in the host text or, failing that, the scheme's default: 443 for https,
	// 80 for http, and 0 for gopher. The format is split at its question mark, so a format without
	// one gives an empty query.
	struct url_case {
		const char *host;
		const char *format;
		const char *scheme;
		const char *user;
		const char *hostname;
		int32_t port;
		const char *path;
		const char *query;
	};
	// Start arguments are taken as they stand, so every scheme can be tried.
	const url_case cases[] = {
		{"https://content.example:8443", "/v1/tracks/%s?quality=%s&usage=%s", "https", "", "content.example",
		 8443, "/v1/tracks/t1", "quality=high&usage=cache"},
		{"https://content.example", "/v1/tracks/%s?quality=%s&usage=%s", "https", "", "content.example", 443,
		 "/v1/tracks/t1", "quality=high&usage=cache"},
		{"http://content.example", "/v1/tracks/%s", "http", "", "content.example", 80, "/v1/tracks/t1", ""},
		{"gopher://content.example", "/v1/tracks/%s", "gopher", "", "content.example", 0, "/v1/tracks/t1", ""},
		{"https://player@content.example", "/v1/tracks/%s", "https", "player", "content.example", 443,
		 "/v1/tracks/t1", ""},
		{"https://content.example", "/t/%s/%s/%s", "https", "", "content.example", 443, "/t/t1/high/cache",
		 ""},
	};
	for (const url_case &c : cases) {
		SCOPED_TRACE(c.host);
		qarn_config config;
		config.set_string(config_level::ARGUMENT, c.host, "content_host", nullptr);
		const auto request = make_track_redirect_request(config, c.format, "t1", "high", "cache");
		ASSERT_NE(request, nullptr);
		const http::url &url = request->req.url;
		EXPECT_EQ(url.scheme, c.scheme);
		EXPECT_EQ(url.username, c.user);
		EXPECT_EQ(url.host, c.hostname);
		EXPECT_EQ(url.port, c.port);
		EXPECT_EQ(url.path, c.path);
		EXPECT_EQ(url.query, c.query);
		// The pattern stays the unfilled format, placeholders and query included, so it is the
		// same whatever track is asked for.
		EXPECT_EQ(request->req.path_pattern, c.format);
		EXPECT_EQ(request->req.host_kind, HOST_CONTENT);
		// The base's defaults: the bearer token and the API version.
		EXPECT_EQ(request->req.send_access_token, AUTH_BEARER_REQUIRED);
		EXPECT_EQ(request->req.api_version, 11);
	}
}

TEST(TrackUpdateRequest, AnOverrideInTheClearFromASettingIsNotUsed)
{
	// A setting written at run time cannot point the token at a host of its
	// choice: the environment's own content host stays.
	qarn_config config;
	config.set_string(config_level::RUNTIME, "http://elsewhere.example", "content_host", nullptr);
	const auto request = make_track_redirect_request(config, "/v1/tracks/%s", "t1", "", "");
	EXPECT_EQ(request->req.url.scheme, "https");
	EXPECT_NE(request->req.url.host, "elsewhere.example");
}

TEST(TrackUpdateRequest, ARedirectedHopDropsAcceptAndSendsTheTagAgain)
{
	qarn_config config;
	const request_ptr request = make_track_redirect_request(config, "/v1/tracks/%s", "t1", "", "");
	// The names differ only in case and count as two headers. The hook removes exactly "accept",
	// the spelling the check itself uses, and replaces any If-None-Match already there.
	request->req.set_header("accept", "audio/ogg");
	request->req.set_header("If-None-Match", "\"other\"");
	request->req.set_header("Accept", "kept");
	request_redirect_fn hook = update_check_redirect_hook("\"v1\"");
	EXPECT_FALSE(hook(request));
	EXPECT_EQ(request->req.headers, (header_map{{"Accept", "kept"}, {"If-None-Match", "\"v1\""}}));

	// The request layer empties the headers before a hop: the tag comes back.
	request->req.headers.clear();
	EXPECT_FALSE(hook(request));
	EXPECT_EQ(request->req.headers, (header_map{{"If-None-Match", "\"v1\""}}));

	// An empty tag is sent as an empty header.
	request_redirect_fn untagged = update_check_redirect_hook("");
	request->req.headers.clear();
	EXPECT_FALSE(untagged(request));
	EXPECT_EQ(request->req.headers, (header_map{{"If-None-Match", ""}}));
}

TEST(TrackUpdateRequest, TheBodyHookTakesEveryByteAndKeepsNone)
{
	qarn_config config;
	const request_ptr request = make_track_redirect_request(config, "/v1/tracks/%s", "t1", "", "");
	request_data_fn hook = update_check_body_hook();
	int answers = 0;
	size_t taken = 0;
	// The hook has to answer once and report all 5000 bytes as taken, although response_buf stays
	// empty: the size it reports is not the size of anything kept.
	const std::string body(5000, 'x');
	hook(request, body.data(), body.size(), [&](ret_t result, size_t n) {
		EXPECT_FALSE(result);
		++answers;
		taken = n;
	});
	EXPECT_EQ(answers, 1);
	EXPECT_EQ(taken, body.size());
	EXPECT_TRUE(request->resp.response_buf.empty());
}

} // namespace
} // namespace qarn
