#include "qarn/diskcache/diskcache_name.h"
#include "qarn/diskcache/shown_text.h"
#include "qarn/diskcache/track_entry.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

namespace qarn {
namespace {

const qarn_track_full_resource_key k7{resource_type::AUDIO_DATA, content_provider_id::ZIDU_ZODADODI,
				      bitrate_t::NORMAL, "k7"};

TEST(DiskcacheNameTest, BuildsAndParsesTheDocumentedName)
{
	const diskcache_name name(qarn_track_id("track>1?"), k7, 0, diskcache_part_name(0));
	EXPECT_EQ(name.filename(), "pn-k7-dHJhY2s%MT8=-0-PART0000-M.sp");
	EXPECT_EQ(name.path("cache"), "cache/C/pn-k7-dHJhY2s%MT8=-0-PART0000-M.sp");
	EXPECT_EQ(name.directory("cache"), "cache/C/");
	EXPECT_TRUE(name.is_valid());

	const diskcache_name parsed("pn-k7-dHJhY2s%MT8=-0-PART0000-M.sp");
	EXPECT_EQ(parsed, name);
	EXPECT_STREQ(parsed.track_id.c_str(), "track>1?");
	EXPECT_EQ(parsed.key.get_eid(), content_provider_id::ZIDU_ZODADODI);
	EXPECT_EQ(parsed.key.get_bitrate(), bitrate_t::NORMAL);
	EXPECT_EQ(parsed.part, 0);
	EXPECT_EQ(parsed.item_id, "PART0000");

	const diskcache_name image(qarn_track_id("track>1?"),
				   qarn_track_full_resource_key::album_image(content_provider_id::ZIDU_ZODADODI), 0, "");
	EXPECT_EQ(image.filename(), "pn-NA-dHJhY2s%MT8=-0-IMAGE-N.sp");
	const diskcache_name image_parsed(image.filename());
	EXPECT_EQ(image_parsed.key.get_type(), resource_type::ALBUM_IMAGE);
	EXPECT_EQ(image_parsed.item_id, "IMAGE");
	EXPECT_EQ(image_parsed.key.get_bitrate(), bitrate_t::NA);
	EXPECT_TRUE(image_parsed.is_valid());
}

TEST(DiskcacheNameTest, EveryProviderWordAndBitrateLetterRoundTrips)
{
	for (const content_provider_id eid : {content_provider_id::ZIDU_ZODADODI, content_provider_id::VADURID,
					      content_provider_id::MOCK, content_provider_id::TEST,
					      content_provider_id::KELVANE}) {
		for (const bitrate_t bitrate :
		     {bitrate_t::LOW, bitrate_t::NORMAL, bitrate_t::HIGH, bitrate_t::EXTREME, bitrate_t::NA}) {
			const diskcache_name name(qarn_track_id("t-1_x"),
						  {resource_type::AUDIO_DATA, eid, bitrate, "key.1"}, 3, "PART0003");
			EXPECT_EQ(diskcache_name(name.filename()), name) << name.filename();
		}
	}
	EXPECT_EQ(diskcache_name(qarn_track_id("a"), {resource_type::AUDIO_DATA, content_provider_id{4},
						      bitrate_t{9}, "k"},
				 0, "PART0000")
			  .filename(),
		  "unknown-k-YQ==-0-PART0000-N.sp");
}

TEST(DiskcacheNameTest, TextsThatAreNoCacheFileGiveTheEmptyInvalidName)
{
	struct row {
		const char *text;
		int32_t part;
		bool valid;
	};
	const row rows[] = {
		{"pn-k-7-dHJhY2s%MT8=-0-PART0000-M.sp", -1, false}, // a '-' in the cache key
		{"pn-k7-dHJhY2s%MT8=--1-PART0000-M.sp", -1, false}, // part -1 written out
		{"foo.sp", -1, false},
		{"x.txt", -1, false},
		{"sp", -1, false},
		{"abc-k7-dHJhY2s%MT8=-0-PART0000-M.sp", 0, false}, // provider without a row
		{"unknown-k7-dHJhY2s%MT8=-0-PART0000-M.sp", 0, false},
		// A part field that is not a plain number is no part: such a file
		// is a stray, never one the cache wrote.
		{"pn-k7-dHJhY2s%MT8=-7x-PART0000-M.sp", -1, false},
		{"pn-k7-dHJhY2s%MT8=-x7-PART0000-M.sp", -1, false},
		{"pn-k7-dHJhY2s%MT8=-+7-PART0000-M.sp", -1, false},
		{"pn-k7-dHJhY2s%MT8=- 7-PART0000-M.sp", -1, false},
		{"pn-k7-dHJhY2s%MT8=--PART0000-M.sp", -1, false},
		{"pn-k7-dHJhY2s%MT8=-2147483647-PART0000-M.sp", 2147483647, true},
		{"pn-k7-dHJhY2s%MT8=-2147483648-PART0000-M.sp", -1, false},
		{"pn-k7-dHJhY2s%MT8=-99999999999-PART0000-M.sp", -1, false},
		{"pn--dHJhY2s%MT8=-0-PART0000-M.sp", 0, false}, // empty cache key
	};
	for (const row &r : rows) {
		const diskcache_name name(r.text);
		EXPECT_EQ(name.part, r.part) << r.text;
		EXPECT_EQ(name.is_valid(), r.valid) << r.text;
	}
	EXPECT_EQ(diskcache_name("pn-k7-dHJhY2s%MT8=-0-PART0000-M-.sp").part, 0) << "a trailing '-' adds no field";
}

TEST(DiskcacheNameTest, BitrateFieldNeedsOneKnownLetter)
{
	for (const char *field : {"MM", "", "Q", "N"})
		EXPECT_EQ(diskcache_name(std::string("pn-k7-YQ==-0-PART0000-") + field + ".sp").key.get_bitrate(),
			  bitrate_t::NA)
			<< field;
	EXPECT_EQ(diskcache_name("pn-k7-YQ==-0-PART0000-X.sp").key.get_bitrate(), bitrate_t::EXTREME);
}

TEST(DiskcacheNameTest, OtherTypesNameTheirItemAndNeverParseBackValid)
{
	const diskcache_name odd(qarn_track_id("a"), {resource_type{7}, content_provider_id::MOCK, bitrate_t::NA, "k"},
				 0, "PART0000");
	EXPECT_EQ(odd.filename(), "mock-k-YQ==-0--N.sp");
	const diskcache_name parsed(odd.filename());
	EXPECT_EQ(parsed.key.get_type(), resource_type::AUDIO_DATA);
	EXPECT_EQ(parsed.item_id, "");
	EXPECT_FALSE(parsed.is_valid());

	const diskcache_name session(qarn_track_id("a"),
				     {resource_type::SESSION_STATE, content_provider_id::MOCK, bitrate_t::NA, "k"}, 0, "");
	EXPECT_EQ(session.filename(), "mock-k-YQ==-0-SESSION_STATE-N.sp");
	EXPECT_FALSE(session.is_valid());
	EXPECT_EQ(diskcache_name(session.filename()).item_id, "SESSION_STATE");
}

TEST(DiskcacheNameTest, TrackIdsKeepTheirPaddingAndNeverTheFieldSeparator)
{
	for (const char *id : {"a", "ab", "abc", "\xfb\xff", "spotify:track:1-2"}) {
		const std::string encoded = encode_track_id(id);
		EXPECT_EQ(encoded.find('-'), std::string::npos) << id;
		EXPECT_EQ(decode_track_id(encoded), id);
	}
	EXPECT_EQ(encode_track_id("a"), "YQ==");
	EXPECT_EQ(encode_track_id("\xfb\xff"), "%_8=");
}

TEST(DiskcacheNameTest, SubdirectoryFollowsTheHashAndIsNeverW)
{
	EXPECT_EQ(DISKCACHE_SUBDIRECTORIES.size(), 35u);
	EXPECT_EQ(DISKCACHE_SUBDIRECTORIES.find('W'), std::string_view::npos);
	std::string seen;
	for (int i = 0; i < 2000; ++i) {
		const qarn_track_id id("track" + std::to_string(i));
		const diskcache_name name(id, k7, 0, "PART0000");
		EXPECT_EQ(name.subdirectory()[0], DISKCACHE_SUBDIRECTORIES[id.get_hash() % 35]);
		if (seen.find(name.subdirectory()) == std::string::npos)
			seen += name.subdirectory();
	}
	EXPECT_EQ(seen.size(), 35u);
}

TEST(DiskcacheNameTest, JsonShowsTheNameWithoutCredentials)
{
	const diskcache_name name(qarn_track_id("https://user:secret@host/t.ogg"), k7, 1, "PART0001");
	const nlohmann::json json = name;
	EXPECT_EQ(json["track_id"], "https://host/t.ogg");
	EXPECT_EQ(json["key"]["cache_key"], "k7");
	EXPECT_EQ(json["part"], 1);
	EXPECT_EQ(json["item_id"], "PART0001");
	EXPECT_EQ(json["is_valid"], true);
	const json_ptr with_path = name.to_json_with_path("cache");
	EXPECT_EQ(json_get_string(with_path.get(), "path"), name.path("cache"));
	EXPECT_EQ(json_to_string(with_path).find("secret"), std::string::npos);
	EXPECT_EQ(json_to_string(with_path).find("user"), std::string::npos);

	// Bytes that are no text still give a view, never an exception.
	const diskcache_name odd(diskcache_name(std::string("pn-k7-") + encode_track_id("\xff\xfe") +
						"-0-PART0000-M.sp"));
	EXPECT_EQ(json_get_string(odd.to_json_with_path("c").get(), "track_id"), "??");
}

TEST(ShownTextTest, DropsUserNameAndPasswordOfEveryUrl)
{
	EXPECT_EQ(shown_text("https://u:p@host/x and http://only@h2?q=1 and ftp://plain/x"),
		  "https://host/x and http://h2?q=1 and ftp://plain/x");
	EXPECT_EQ(shown_text("mail me@host, no url"), "mail me@host, no url");
	EXPECT_EQ(shown_text("a://b@c://d@e/"), "a://c://e/");
}

TEST(TrackEntryCheckTest, OnlyFileNameSafeKeysAndItemsPass)
{
	track_entry entry;
	entry.resource_key = k7;
	entry.item_id = std::string(40, 'i');
	EXPECT_FALSE(check_valid(entry));
	entry.item_id = std::string(41, 'i');
	const ret_t too_long = check_valid(entry);
	ASSERT_EQ(ret_code(too_long), FAIL);
	EXPECT_EQ(too_long->get_message().rfind("Bad/too long item_id. track_entry[", 0), 0u);

	for (const char *item : {"../x", "a/b", "..", "PART 1", "x\n"}) {
		entry.item_id = item;
		EXPECT_EQ(ret_code(check_valid(entry)), FAIL_PARAM) << item;
	}
	// '-' separates the fields of a file name: a key or an item holding one
	// would make a file that no name parses back to.
	entry.item_id = "PART-1";
	EXPECT_EQ(ret_code(check_valid(entry)), FAIL_PARAM);
	entry.item_id = "PART0000";
	for (const char *key : {"..", "a/b", "k\\1", "k-7", "-"}) {
		entry.resource_key = {resource_type::AUDIO_DATA, content_provider_id::MOCK, bitrate_t::LOW, key};
		EXPECT_EQ(ret_code(check_valid(entry)), FAIL_PARAM) << key;
	}
	entry.resource_key = {resource_type::AUDIO_DATA, content_provider_id::MOCK, bitrate_t::LOW, ""};
	const ret_t missing = check_valid(entry);
	ASSERT_EQ(ret_code(missing), FAIL);
	EXPECT_EQ(missing->get_message().rfind("Missing cache_key track_entry[ resource_id: 0", 0), 0u);
}

} // namespace
} // namespace qarn
