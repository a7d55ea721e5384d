/*
 * Table-driven tests of the conversions between the track enums and their texts: provider ids,
 * bitrates, content types and flag words. Rows hold plain integers that are cast to the enum, so
 * values without an enumerator go through the same lookups as the named ones. The cases pin down
 * what a lookup answers when it has no row, which differs from one lookup to the next.
 */
#include "qarn/track/bitrate.h"
#include "qarn/track/content_provider.h"
#include "qarn/track/content_type.h"
#include "qarn/track/track_flags.h"

#include "protos/module-data/module_data.pb.h"

#include <gtest/gtest.h>

using namespace qarn;

TEST(ContentProvider, OneTableForEveryNumbering)
{
	// player id -> name, JSON name, stored value, back, disk-cache file word
	const struct {
		// An int32_t and not the enum, so that 4, 7 and -3, which have no provider, can stand in
		// the table beside the real ids.
		int32_t player;
		const char *name;
		const char *json;
		ContentProviderId stored;
		// The id that both the stored value and the file word lead back to. It equals player for a
		// known provider; for 4 it is 0, because 4 is stored as NONE and its word "unknown" reads
		// back as NONE.
		int32_t back;
		const char *word;
	} cases[] = {
		{0, "none", "none", ContentProviderId_NONE, 0, "none"},
		{1, "zidu_zodadodi", "zidu_zodadodi", ContentProviderId_PN, 1, "pn"},
		{2, "vadurid", "vadurid", ContentProviderId_VADURID, 2, "vadurid"},
		{3, "mock", "mock", ContentProviderId_MOCK, 3, "mock"},
		{4, "unknown", "zidu_zodadodi", ContentProviderId_NONE, 0, "unknown"},
		{5, "test", "test", ContentProviderId_TEST_REST, 5, "test"},
		{6, "kelvane", "kelvane", ContentProviderId_KELVANE, 6, "kv"},
		{7, "unknown", "zidu_zodadodi", ContentProviderId_NONE, 0, "unknown"},
		{-3, "unknown", "zidu_zodadodi", ContentProviderId_NONE, 0, "unknown"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.player);
		const auto id = static_cast<content_provider_id>(c.player);
		EXPECT_STREQ(content_provider_name(id), c.name);
		EXPECT_STREQ(content_provider_json_name(id), c.json);
		EXPECT_EQ(content_provider_to_data(id), c.stored);
		EXPECT_EQ(content_provider_from_data(content_provider_to_data(id)),
			  static_cast<content_provider_id>(c.back));
		EXPECT_STREQ(content_provider_file_word(id), c.word);
		EXPECT_EQ(content_provider_from_file_word(c.word), static_cast<content_provider_id>(c.back));
		const auto by_name = content_provider_from_name(c.name);
		// A name is found exactly when the row survives the round trip. Player 0 has back 0, so
		// "none" is found; player 7 has back 0, so its name "unknown" must give no value, not
		// NONE.
		EXPECT_EQ(by_name.has_value(), c.back == c.player);
		if (by_name) {
			EXPECT_EQ(*by_name, id);
		}
	}
	// Stored values the player has no provider for.
	for (int stored : {-1, 6, 9})
		EXPECT_EQ(content_provider_from_data(stored), content_provider_id::NONE) << stored;
	// Names are matched exactly; a file word is not a name and back.
	EXPECT_FALSE(content_provider_from_name("Kelvane"));
	EXPECT_FALSE(content_provider_from_name("kv"));
	EXPECT_EQ(content_provider_from_file_word("kelvane"), content_provider_id::NONE);
}

TEST(Bitrate, ThreeLookups)
{
	const auto &names = bitrate_names();
	EXPECT_EQ(names.name_of(bitrate_t::NA), "unknown");
	// The display name and the JSON name have separate fallbacks: NA shows as "unknown" but goes
	// into JSON as "low", and so does the value 9, which has no row.
	EXPECT_EQ(names.json_name_of(bitrate_t::NA), "low");
	EXPECT_EQ(names.name_of(bitrate_t::EXTREME), "extreme");
	EXPECT_EQ(names.json_name_of(static_cast<bitrate_t>(9)), "low");
	EXPECT_EQ(names.find_value("high"), bitrate_t::HIGH);
	// The caller keeps its value for a text without a row.
	for (const char *text : {"", "High", "unknown", "high "})
		EXPECT_FALSE(names.find_value(text)) << text;
}

TEST(ContentType, NamesMimeTypesAndBlacklist)
{
	const struct {
		int value;
		const char *text;
		// Differs from text where the value has no row: 9 and 254 display as "unmapped" but become
		// "unknown" in JSON, the same word that the real value 0 has.
		const char *json;
	} names[] = {
		{0, "unknown", "unknown"},   {1, "image_jpeg", "image_jpeg"}, {2, "ogg_vorbis", "ogg_vorbis"},
		{3, "m4a_aac", "m4a_aac"},   {4, "pcm", "pcm"},               {5, "aac", "aac"},
		{6, "vadurid", "vadurid"},   {7, "mp3", "mp3"},               {8, "invalid", "invalid"},
		{9, "unmapped", "unknown"},  {254, "unmapped", "unknown"},    {255, "other", "other"},
	};
	for (const auto &c : names) {
		SCOPED_TRACE(c.value);
		const auto type = static_cast<content_type_t>(c.value);
		EXPECT_STREQ(content_type_to_string(type), c.text);
		EXPECT_EQ(content_type_names().json_name_of(type), c.json);
	}

	// An empty MIME text gives UNKNOWN, while a text that is present but not recognised gives
	// OTHER, so the two cases stay distinguishable.
	const struct {
		const char *mime;
		content_type_t type;
	} mimes[] = {
		{"", content_type_t::UNKNOWN},
		{"audio/ogg", content_type_t::OGG_VORBIS},
		{"audio/x-m4a", content_type_t::M4A_AAC},
		// The whole text, exactly.
		{"AUDIO/OGG", content_type_t::OTHER},
		{"audio/ogg; codecs=vorbis", content_type_t::OTHER},
		{"audio/mpeg", content_type_t::OTHER},
	};
	for (const auto &c : mimes)
		EXPECT_EQ(content_type_from_mime(c.mime), c.type) << c.mime;

	// Runs over 0 to 255, unnamed values included, so that a new blacklist entry shows up here. By
	// the table above, 3 is m4a_aac, 5 is aac and 8 is invalid.
	for (int v = 0; v < 256; ++v) {
		const auto type = static_cast<content_type_t>(v);
		EXPECT_EQ(is_blacklisted_content_type(type), v == 3 || v == 5 || v == 8) << v;
	}
}

TEST(TrackFlags, DisplayText)
{
	using namespace track_flag;
	const struct {
		uint64_t flags;
		// For 0x181 the bits are 0x1, 0x80 and 0x100. The next row shows that 0x100 has no word,
		// which leaves the two words "Cached PermaFail".
		const char *text;
	} cases[] = {
		{0, ""},
		{0x181, "Cached PermaFail"},
		// Unassigned bits add nothing.
		{0x100 | 0x1000 | 0x200000 | (uint64_t{1} << 63), ""},
		// Table order, not the order of the bits asked for.
		{OUTDATED | DIRTY, "Dirty Outdated"},
		{IMAGE_DOWNLOADED | IMAGE_DOWNLOADING | DOWNLOAD_UNAVAILABLE | PENDING_ETAG_CHECK,
		 "Img DownloadImg PendingCheck DownloadUnavailable"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(track_flags_to_string(c.flags), c.text) << std::hex << c.flags;

	EXPECT_EQ(track_flag_names().entries.size(), 19u);
	// With all 64 bits set, each of the 19 entries gives its word once, in table order. Adding or
	// moving an entry changes this text.
	EXPECT_EQ(track_flags_to_string(~uint64_t{0}),
		  "Cached Dangling Dirty Del KeepDownload Pref Explicit PermaFail Img DownloadImg "
		  "OldChan ImgFail Unlicensed SyncDirty RemoveDownload Unavailable Outdated "
		  "PendingCheck DownloadUnavailable");
}
