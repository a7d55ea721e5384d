#include "qarn/track/resource_key.h"
#include "qarn/track/resource_value.h"

#include "tests/qarn/track/record_file.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <map>

using namespace qarn;
using qarn::test::captured_log;
using qarn::test::le32;
using qarn::test::record_file;
using qarn::test::text_field;

namespace {

using resource_key = qarn_track_full_resource_key;

resource_key audio_key(content_provider_id eid, bitrate_t bitrate, const std::string &cache_key)
{
	return {resource_type::AUDIO_DATA, eid, bitrate, cache_key};
}

} // namespace

TEST(ResourceKey, TextAndJsonForms)
{
	const struct {
		resource_key key;
		const char *text;
		const char *json;
	} cases[] = {
		{resource_key::album_image(content_provider_id::VADURID),
		 "type: 'ALBUM_IMAGE' content_provider_id: 'vadurid' bitrate: 'unknown' cache_key: 'NA'",
		 R"({"bitrate":"low","cache_key":"NA","eid":"vadurid","type":"ALBUM_IMAGE"})"},
		// Provider 4 has no row: "unknown" as text, the first row in JSON.
		{audio_key(static_cast<content_provider_id>(4), bitrate_t::HIGH, "c1"),
		 "type: 'AUDIO_DATA' content_provider_id: 'unknown' bitrate: 'high' cache_key: 'c1'",
		 R"({"bitrate":"high","cache_key":"c1","eid":"zidu_zodadodi","type":"AUDIO_DATA"})"},
		// A type without a row is named as audio.
		{resource_key(static_cast<resource_type>(7), content_provider_id::KELVANE, bitrate_t::EXTREME, ""),
		 "type: 'AUDIO_DATA' content_provider_id: 'kelvane' bitrate: 'extreme' cache_key: ''",
		 R"({"bitrate":"extreme","cache_key":"","eid":"kelvane","type":"AUDIO_DATA"})"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(c.key.to_string(), c.text);
		EXPECT_EQ(nlohmann::json(c.key).dump(), c.json);
	}
}

TEST(ResourceKey, ByteFormFromHandMadeBytes)
{
	record_file file;
	const resource_key key = audio_key(content_provider_id::KELVANE, bitrate_t::HIGH, "ck");
	const std::string bytes = le32(0) + le32(6) + le32(3) + text_field("ck", 32);
	EXPECT_EQ(file.bytes_of(key), bytes);

	// Reading recomputes the hash from the fields read.
	resource_key read;
	ASSERT_FALSE(file.unserialize(read, le32(1) + le32(2) + le32(0) + text_field("NA", 32)));
	EXPECT_EQ(read, resource_key::album_image(content_provider_id::VADURID));
	EXPECT_EQ(read.get_hash(), resource_key::album_image(content_provider_id::VADURID).get_hash());
	ASSERT_FALSE(file.unserialize(read, bytes));
	EXPECT_EQ(read, key);
}

TEST(ResourceKey, CacheKeyOf31BytesAtMost)
{
	record_file file;
	captured_log logs;
	const std::string longest(31, 'k');
	const resource_key key = audio_key(content_provider_id::KELVANE, bitrate_t::NORMAL, longest);
	EXPECT_EQ(key.get_cache_key(), longest);
	resource_key read;
	ASSERT_FALSE(file.unserialize(read, file.bytes_of(key)));
	EXPECT_EQ(read.get_cache_key(), longest);
	EXPECT_EQ(read, key);
	EXPECT_EQ(count_containing(logs, "qarn_cpy: Unable to copy string"), 0u);

	EXPECT_STREQ(audio_key(content_provider_id::KELVANE, bitrate_t::NORMAL, longest + "k").get_cache_key(),
		     "");
	EXPECT_EQ(count_containing(logs, "qarn_cpy: Unable to copy string"), 1u);

	// A stored cache key that fills its 32 bytes is refused.
	const resource_key before = read;
	ret_t ret = file.unserialize(read, le32(0) + le32(6) + le32(2) + std::string(32, 'k'));
	EXPECT_EQ(ret_code(ret), FAIL_BAD_DATA);
	EXPECT_EQ(count_containing(logs, "Cache key without terminator"), 1u);
	EXPECT_EQ(read, before);
}

TEST(ResourceKey, OrderedByHashAndCollisionsStayApart)
{
	// Two cache keys whose key hashes collide.
	const resource_key a = audio_key(content_provider_id::KELVANE, bitrate_t::NORMAL, "k229599");
	const resource_key b = audio_key(content_provider_id::KELVANE, bitrate_t::NORMAL, "k432382");
	ASSERT_EQ(a.get_hash(), b.get_hash());
	EXPECT_NE(a, b);
	std::map<resource_key, int> map{{a, 1}, {b, 2}};
	EXPECT_EQ(map.size(), 2u);
	EXPECT_EQ(map.at(b), 2);

	const resource_key keys[] = {a, resource_key::album_image(content_provider_id::KELVANE),
			       audio_key(content_provider_id::NONE, bitrate_t::NA, ""),
			       audio_key(content_provider_id::VADURID, bitrate_t::LOW, "x")};
	for (const resource_key &x : keys)
		for (const resource_key &y : keys)
			if (x.get_hash() != y.get_hash()) {
				EXPECT_EQ(x < y, x.get_hash() < y.get_hash()) << x.to_string();
			}
}

TEST(ResourceKey, SettersKeepTheHash)
{
	resource_key key = audio_key(content_provider_id::NONE, bitrate_t::NA, "c");
	key.set_eid(content_provider_id::KELVANE);
	key.set_bitrate(bitrate_t::HIGH);
	EXPECT_EQ(key, audio_key(content_provider_id::KELVANE, bitrate_t::HIGH, "c"));
	EXPECT_EQ(key.get_hash(), audio_key(content_provider_id::KELVANE, bitrate_t::HIGH, "c").get_hash());
	EXPECT_EQ(resource_key(), audio_key(content_provider_id::NONE, bitrate_t::NA, ""));
}

namespace {

std::string part_sizes(std::initializer_list<int32_t> sizes)
{
	std::string bytes;
	for (int32_t size : sizes)
		bytes += le32(size);
	return text_field(bytes, 128);
}

} // namespace

TEST(ResourceValue, ByteFormsCurrentAndLegacy)
{
	record_file file;
	qarn_track_full_resource_value value;
	value.part_size[0] = 1000;
	value.part_size[1] = 2000;
	value.total_parts = 2;
	value.part_content_type[0] = content_type_t::OGG_VORBIS;
	value.part_content_type[1] = content_type_t::M4A_AAC;
	value.update_hash();
	EXPECT_EQ(value.total_size(), 3000);

	const std::string current = part_sizes({1000, 2000}) + le32(2) + text_field("\x02\x03", 32);
	EXPECT_EQ(file.bytes_of(value), current);

	qarn_track_full_resource_value read;
	ASSERT_FALSE(file.unserialize(read, current));
	EXPECT_EQ(read.part_size, value.part_size);
	EXPECT_EQ(read.total_parts, 2);
	EXPECT_EQ(read.part_content_type, value.part_content_type);
	EXPECT_EQ(read.get_hash(), value.get_hash());

	// The legacy form has no content types: those already held stay.
	const std::string legacy = part_sizes({500, 0, 700}) + le32(3);
	ASSERT_FALSE(file.read_from(legacy, [&](qarn_file_interface &f) { return read.unserialize_legacy(f); }));
	EXPECT_EQ(read.total_parts, 3);
	EXPECT_EQ(read.total_size(), 1200);
	EXPECT_EQ(read.part_content_type, value.part_content_type);
	EXPECT_EQ(file.bytes_of(read), part_sizes({500, 0, 700}) + le32(3) + text_field("\x02\x03", 32));
}

TEST(ResourceValue, PartCountsOutsideTheArraysAreRefused)
{
	record_file file;
	captured_log logs;
	qarn_track_full_resource_value value;
	value.part_size[0] = 42;
	value.total_parts = 1;
	value.update_hash();
	const qarn_track_full_resource_value before = value;

	for (int32_t parts : {33, -1, 0x7FFFFFFF}) {
		SCOPED_TRACE(parts);
		ret_t ret = file.unserialize(value, part_sizes({1}) + le32(parts) + text_field("", 32));
		EXPECT_EQ(ret_code(ret), FAIL_BAD_DATA);
		ret = file.read_from(part_sizes({1}) + le32(parts),
				     [&](qarn_file_interface &f) { return value.unserialize_legacy(f); });
		EXPECT_EQ(ret_code(ret), FAIL_BAD_DATA);
		EXPECT_EQ(value.total_parts, 1);
		EXPECT_EQ(value.part_size, before.part_size);
		EXPECT_EQ(value.get_hash(), before.get_hash());
	}
	EXPECT_EQ(count_containing(logs, "Resource total_parts out of range"), 6u);

	// The largest count is whole.
	ASSERT_FALSE(file.unserialize(value, part_sizes({1}) + le32(32) + text_field("", 32)));
	EXPECT_EQ(value.total_size(), 1);
}
