#include "qarn/http/url.h"

#include <gtest/gtest.h>

#include <string>

using qarn::http::url;

namespace {

struct url_case {
	const char *text;
	const char *scheme;
	const char *username;
	const char *password;
	const char *host;
	int port;
	const char *path;
	const char *query;
	const char *printed;
};

const url_case cases[] = {
	{"http://example.com", "http", "", "", "example.com", 80, "", "", "http://example.com"},
	{"https://api.example.com:8443/v1/x?a=1&b=2", "https", "", "", "api.example.com", 8443,
	 "/v1/x", "a=1&b=2", "https://api.example.com:8443/v1/x?a=1&b=2"},
	{"https://h:443/p", "https", "", "", "h", 443, "/p", "", "https://h/p"},
	{"http://h:443", "http", "", "", "h", 443, "", "", "http://h:443"},
	{"proxy.lan:3128", "", "", "", "proxy.lan", 3128, "", "", "://proxy.lan:3128"},
	{"proxy.lan", "", "", "", "proxy.lan", 0, "", "", "://proxy.lan"},
	{"http://user:secret@proxy:8080", "http", "user", "secret", "proxy", 8080, "", "",
	 "http://user@proxy:8080"},
	{"http://user@proxy", "http", "user", "", "proxy", 80, "", "", "http://user@proxy"},
	// Passwords are cut at the first '/' or '?' before user information is
	// looked for. The last '@' ends the user information, so a password
	// that holds one stays whole and out of the printed host.
	{"http://u:pa/ss@proxy", "http", "", "", "u", 80, "/ss@proxy", "", "http://u/ss@proxy"},
	{"http://u:p@ss@proxy", "http", "u", "p@ss", "proxy", 80, "", "", "http://u@proxy"},
	{"http://u:@:p@@h:81/x", "http", "u", "@:p@", "h", 81, "/x", "", "http://u@h:81/x"},
	{"http://.0@2/", "http", ".0", "", "2", 80, "/", "", "http://.0@2/"},
	{"ftp://files", "ftp", "", "", "files", 0, "", "", "ftp://files"},
	{"http://h:abc", "http", "", "", "h", 80, "", "", "http://h"},
	{"http://h:-5", "http", "", "", "h", 80, "", "", "http://h"},
	{"http://h:99999999999", "http", "", "", "h", 2147483647, "", "", "http://h:2147483647"},
	{"http://h?q=/x", "http", "", "", "h", 80, "", "q=/x", "http://h?q=/x"},
	{"http://h/p?u=http://x/y", "http", "", "", "h", 80, "/p", "u=http://x/y",
	 "http://h/p?u=http://x/y"},
	{"h/p?u=http://x/y", "h/p?u=http", "", "", "x", 0, "/y", "", "h/p?u=http://x/y"},
	{"http://[::1]:8080/", "http", "", "", "[", 80, "/", "", "http://[/"},
	{"", "", "", "", "", 0, "", "", "://"},
};

} // namespace

TEST(HttpUrl, ParsesAndPrintsTable)
{
	for (const url_case &c : cases) {
		const url u{c.text};
		SCOPED_TRACE(c.text);
		EXPECT_EQ(u.scheme, c.scheme);
		EXPECT_EQ(u.username, c.username);
		EXPECT_EQ(u.password, c.password);
		EXPECT_EQ(u.host, c.host);
		EXPECT_EQ(u.port, c.port);
		EXPECT_EQ(u.path, c.path);
		EXPECT_EQ(u.query, c.query);
		EXPECT_EQ(u.to_string(), c.printed);
	}
}
