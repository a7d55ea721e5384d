// The troubles: the host's list of the notification errors, and the
// troubleshooting page, parsed by xmllint with hostile texts in every field.

#include "qarn/config.h"
#include "qarn/session/error_codes.h"
#include "qarn/session/trouble_page.h"
#include "tests/qarn/session/session_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/html_lint.h"
#include "util/json.h"

#include <json-c/json_object.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace qarn {
namespace {

using test::SEC;

// Markup, quotes, an ampersand, a slash, a non-ASCII letter and a
// right-to-left override: none of it may leave its cell, nor reorder it.
constexpr const char *HOSTILE =
	"</td></tr></table><script>alert(\"x\")</script><img src=x onerror='y'>&amp; / \xc3\xa9 \u202Eexe.gpj";

// xmllint's view of a page.
class html_page {
public:
	explicit html_page(const std::string &html)
	{
		char pattern[] = "/tmp/trouble_page_XXXXXX";
		const int fd = ::mkstemp(pattern);
		EXPECT_GE(fd, 0);
		::close(fd);
		path_ = pattern;
		std::ofstream(path_) << html;
	}
	~html_page() { std::remove(path_.c_str()); }
	html_page(const html_page &) = delete;
	html_page &operator=(const html_page &) = delete;
	// What the HTML parser complains of; empty for a well-formed page.
	std::string complaints() const { return test::html_file_complaints(path_); }
	std::string xpath(const std::string &expression) const
	{
		std::string out =
			test::command_output("xmllint --html --xpath '" + expression + "' '" + path_ + "' 2>/dev/null");
		if (!out.empty() && out.back() == '\n')
			out.pop_back();
		return out;
	}

private:
	std::string path_;
};

std::vector<std::string> names_of(const std::vector<qarn_trouble_t> &troubles)
{
	std::vector<std::string> out;
	for (const qarn_trouble_t &t : troubles)
		out.push_back(t.name);
	return out;
}

class TroubleTest : public test::session_fixture {
protected:
	std::vector<qarn_trouble_t> troubles()
	{
		std::vector<qarn_trouble_t> out;
		EXPECT_FALSE(app->find<qarn_trouble>()->get_troubles(out));
		return out;
	}
};

TEST_F(TroubleTest, TheListHasOneLinePerNotificationErrorAndTheUnsupportedVersionLast)
{
	start();
	std::vector<std::string> titles;
	for (const notification_error &row : notification_errors())
		titles.emplace_back(row.title);
	std::vector<qarn_trouble_t> lines = troubles();
	EXPECT_EQ(names_of(lines), titles);
	for (const qarn_trouble_t &line : lines) {
		EXPECT_TRUE(line.performed) << line.name;
		EXPECT_TRUE(line.result) << line.name;
	}
	json_ptr listed = app->find<qarn_trouble>()->get_json();
	ASSERT_EQ(json_object_array_length(listed.get()), titles.size());
	for (size_t i = 0; i < titles.size(); ++i)
		EXPECT_NE(json_object_object_get(json_object_array_get_idx(listed.get(), i), "comment"), nullptr) << i;

	ASSERT_FALSE(errors->set_error(DEVICE_ERROR_CLOCK_WRONG, "the clock is 2 h behind"));
	drain();
	auth->unsupported = true;
	lines = troubles();
	ASSERT_EQ(lines.size(), titles.size() + 1);
	EXPECT_EQ(lines.back().name, "Unsupported version");
	EXPECT_FALSE(lines.back().result);
	EXPECT_EQ(lines.back().comment, "The app version is not supported anymore");
	const auto clock_line = std::find_if(lines.begin(), lines.end(), [](const qarn_trouble_t &t) {
		return t.name == error_code_title(DEVICE_ERROR_CLOCK_WRONG);
	});
	ASSERT_NE(clock_line, lines.end());
	EXPECT_FALSE(clock_line->result);
	EXPECT_EQ(clock_line->comment, "the clock is 2 h behind");

	// A line without a result carries no comment in its JSON form.
	json_ptr unperformed = app->find<qarn_trouble>()->troubles_to_json({{"x", false, false, "hidden"}});
	EXPECT_EQ(json_object_object_get(json_object_array_get_idx(unperformed.get(), 0), "comment"), nullptr);
}

// Every text from outside (the error's message, the device label, the proxy
// user and host) stays text; the proxy password never shows.
TEST_F(TroubleTest, ThePageKeepsHostileTextsInTheirCellsAndNoPassword)
{
	start([](qarn_application &a) {
		a.get_config().set_string(config_level::RUNTIME,
					  std::string("http://us<b>er:pw-s3cret@pro&xy<i>.example:3128/p-s3cret?q-s3cret"),
					  "proxy_server", nullptr);
	});
	auth->type = auth_type::hardware_vendor_device;
	zone->device_label = HOSTILE;
	ASSERT_FALSE(errors->set_error(DEVICE_ERROR_CLOCK_WRONG, HOSTILE));
	ASSERT_FALSE(errors->do_clear_error(DEVICE_ERROR_OPEN_AUDIO_DEVICE, "ok"));
	drain();

	const std::string html = app->find<qarn_trouble>()->format_troubles_as_html();
	EXPECT_EQ(html.find("s3cret"), std::string::npos) << html;
	EXPECT_EQ(html.find("http-equiv"), std::string::npos) << "the served page never reloads itself";
	const html_page page(html);
	EXPECT_EQ(page.complaints(), "");
	for (const char *injected : {"script", "img", "b", "i"})
		EXPECT_EQ(page.xpath(std::string("count(//") + injected + ")"), "0") << injected;
	EXPECT_EQ(page.xpath("count(//table)"), "2");
	const size_t checks = notification_errors().size();
	EXPECT_EQ(page.xpath("count((//table)[1]//tr)"), std::to_string(checks + 1));
	EXPECT_EQ(page.xpath("count(//tr[contains(@class,\"warning\")])"), "1");
	EXPECT_EQ(page.xpath("string(//tr[contains(@class,\"warning\")]/td[3])"), HOSTILE);
	EXPECT_EQ(page.xpath("string(//tr[td[1]=\"Label\"]/td[2])"), HOSTILE);
	// Each outside text is isolated whole in its cell.
	EXPECT_EQ(page.xpath("string(//tr[contains(@class,\"warning\")]/td[3]/pre/bdi)"), HOSTILE);
	EXPECT_EQ(page.xpath("string(//tr[td[1]=\"Label\"]/td[2]/bdi)"), HOSTILE);
	EXPECT_EQ(page.xpath("string(//tr[td[1]=\"MAC address\"]/td[2])"), "dev-1");
	EXPECT_EQ(page.xpath("string(//tr[td[1]=\"Supported\"]/td[2])"), "Yes");
	EXPECT_EQ(page.xpath("string(//p[starts-with(.,\"Host:\")])"), "Host: us<b>er@pro&xy<i>.example:3128");
	EXPECT_EQ(page.xpath("string(//p[2])"), "(password redacted)");
	// The check that ran and passed is white, with its time; the ones that
	// never ran are grey.
	const std::string audio = error_code_title(DEVICE_ERROR_OPEN_AUDIO_DEVICE);
	EXPECT_EQ(page.xpath("string(//tr[td[1]=\"" + audio + "\"]/@class)"), "data-list-row");
	EXPECT_EQ(page.xpath("string(//tr[td[1]=\"" + audio + "\"]/td[3])"), "ok");
	EXPECT_EQ(page.xpath("count(//tr[contains(@class,\"grey\")])"), std::to_string(checks - 2));
	EXPECT_EQ(page.xpath("string(//tr[contains(@class,\"grey\")][1]/td[2])"), "N/A");
	EXPECT_EQ(page.xpath("string(//tr[contains(@class,\"grey\")][1]/td[3])"), "OK");
}

// The page's own pieces, built from given facts.
TEST(TroublePage, OffsetNoteRefreshAndProxyPort)
{
	const auto page_with = [](duration_ns offset, const std::string &proxy, int64_t refresh) {
		trouble_page_facts facts;
		facts.now = 1'400'000'000 * SEC;
		facts.clock_offset = offset;
		facts.proxy_server = proxy;
		facts.device_facts = {{"Version", "1-2-3"}};
		return format_trouble_page(facts, refresh);
	};
	const std::pair<duration_ns, const char *> offsets[] = {
		{0, nullptr},
		{900 * SEC, nullptr},
		{-900 * SEC, nullptr},
		{901 * SEC, "(Server-time offset: PT15M1S)"},
		{-1000 * SEC, "(Server-time offset: -PT16M40S)"},
		{INT64_MIN, "(Server-time offset: -"},
	};
	for (const auto &[offset, note] : offsets) {
		const std::string html = page_with(offset, "", 0);
		if (note == nullptr)
			EXPECT_EQ(html.find("Server-time offset"), std::string::npos) << offset;
		else
			EXPECT_NE(html.find(note), std::string::npos) << offset << html;
		EXPECT_EQ(html.find("HTTP Proxy"), std::string::npos);
		EXPECT_EQ(html_page(html).complaints(), "") << offset;
	}
	EXPECT_NE(page_with(0, "", 30).find("<meta http-equiv=\"refresh\" content=\"30\">"), std::string::npos);

	const std::pair<const char *, const char *> proxies[] = {
		{"http://user:secret@proxy.example:3128", "Host: user@proxy.example:3128"},
		{"https://proxy.example", "Host: @proxy.example:443"},
		{"http://proxy.example", "Host: @proxy.example:80"},
		{"socks5://proxy.example", "Host: @proxy.example:0"},
		{"not a url", "Host: @not a url:0"},
	};
	for (const auto &[proxy, line] : proxies) {
		const std::string html = page_with(0, proxy, 0);
		const html_page page(html);
		EXPECT_EQ(page.xpath("string(//p[starts-with(.,\"Host:\")])"), line) << proxy;
		EXPECT_EQ(html.find("secret"), std::string::npos);
		EXPECT_EQ(page.complaints(), "") << proxy;
	}
}

} // namespace
} // namespace qarn
