#include "qarn/util/dump_file_name.h"

#include <gtest/gtest.h>

using namespace qarn;

namespace {

const reply_dump_host_names &hosts()
{
	static const reply_dump_host_names names({
		.log = "https://logs.example.net",
		.auth = "https://auth.example.net:8443",
		.radio = "https://radio.example.net/",
		.build = "builds.example.net",
		.api = "https://api.example.net",
	});
	return names;
}

std::string dump_name(reply_dump_request request, std::string_view suffix = "")
{
	return reply_dump_file_name(hosts(), request, suffix, "/data/testdata");
}

constexpr std::string_view fields = "fields=name,description,public,owner.uri,snapshot_id,tracks";
constexpr std::string_view track_fields =
	"track(uri,name,duration,explicit,album(name,uri,images),artists(name,uri),is_playable)";

} // namespace

TEST(ReplyDumpHostNames, ExactHostOnly)
{
	const std::pair<const char *, const char *> found[] = {
		{"logs.example.net", "logs"},   {"auth.example.net", "auth"},
		{"radio.example.net", "radio"}, {"builds.example.net", "builds"},
		{"api.example.net", "content"},
	};
	for (const auto &[host, name] : found) {
		const std::string *short_name = hosts().find(host);
		ASSERT_NE(short_name, nullptr) << host;
		EXPECT_EQ(*short_name, name);
	}
	for (const char *other : {"API.example.net", "api.example.net:443", "api.staging.example.net", ""})
		EXPECT_EQ(hosts().find(other), nullptr) << other;
}

TEST(ReplyDumpFileName, Layouts)
{
	const reply_dump_request api{"api.example.net", "/sound_zones/abc", "", "", true};
	EXPECT_EQ(dump_name(api), "/data/testdata/content/sound_zones_abc.json");

	reply_dump_request other = api;
	other.host = "elsewhere.example.org";
	EXPECT_EQ(dump_name(other), "/data/testdata/sound_zones_abc.json");

	reply_dump_request keyed = api;
	keyed.request_key = "k";
	EXPECT_EQ(dump_name(keyed, "-request"), "/data/testdata/content/sound_zones_abc-request-k.json");
	keyed.host = "elsewhere.example.org";
	EXPECT_EQ(dump_name(keyed, "-request"), "/data/testdata/sound_zones_abc-request-k.json");

	reply_dump_request plain_mode = api;
	plain_mode.json_mode = false;
	EXPECT_EQ(dump_name(plain_mode), "/data/testdata/content/sound_zones_abc");
}

TEST(ReplyDumpFileName, NameDerivation)
{
	struct name_case {
		std::string path;
		std::string query;
		std::string name;
	};
	const name_case cases[] = {
		{"/", "", "index"},
		{"", "", "index"},
		{"/a//b", "", "a__b"},
		{"/v1/tracks", "ids=1,2&x=%20", "v1_tracks_ids_1_2_x__20"},
		{"/p", std::string(fields), "p"},
		{"/p", std::string(track_fields) + ",x", "p__x"},
		{"/p", std::string(fields) + std::string(track_fields) + "&a=1", "p__a_1"},
		{"/p", "a" + std::string(fields), "p_a"},
		{"/caf\xC3\xA9", "", "caf"},
		{"/___", "", "index"},
	};
	for (const auto &c : cases) {
		const reply_dump_request request{"elsewhere", c.path, c.query, "", false};
		EXPECT_EQ(dump_name(request), "/data/testdata/" + c.name) << c.path << "?" << c.query;
	}
}

TEST(ReplyDumpFileName, NameIsBoundedTo4095Characters)
{
	const std::string long_path = "/" + std::string(5000, 'a');
	const reply_dump_request request{"elsewhere", long_path, "", "", false};
	EXPECT_EQ(dump_name(request), "/data/testdata/" + std::string(4095, 'a'));
}

TEST(SanitizeFileName, ReplacesTheEightCharacters)
{
	EXPECT_EQ(sanitize_file_name("a\\b:c*d"), "a_b_c*d");
	EXPECT_EQ(sanitize_file_name("\\/:?\"<>|"), "________");
	EXPECT_EQ(sanitize_file_name(std::string_view("x\0\n\xC3\xA9", 5)), std::string("x\0\n\xC3\xA9", 5));
	EXPECT_FALSE(is_valid_file_name("a\\b:c*d"));
	EXPECT_TRUE(is_valid_file_name("cover-art_1.jpg"));
	EXPECT_TRUE(is_valid_file_name("star*"));
	EXPECT_TRUE(is_valid_file_name(""));
}
