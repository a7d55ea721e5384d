// The byte forms of the index and full records, built here by hand from the
// layout of each version, read, and written back as the newest version.

#include "qarn/track/resource_parts.h"
#include "qarn/track/track.h"
#include "qarn/track/track_full.h"

#include "tests/qarn/track/record_file.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace qarn;
using qarn::test::captured_log;
using qarn::test::count_containing;
using qarn::test::first_containing;
using qarn::test::le16;
using qarn::test::le32;
using qarn::test::le64;
using qarn::test::record_file;
using qarn::test::text_field;

namespace {

constexpr int64_t SEC = 1'000'000'000;

// ---- index records ----

struct index_fields {
	std::string id = "track:1";
	int32_t num_artists = 2;
	uint32_t hashes[5] = {11, 22, 0, 0, 0};
	uint32_t album_hash = 33;
	std::string etag = "\"e-1\"";
	int64_t reserved = 0;
	int64_t prefetched = 1000 * SEC;
	int64_t played = 2000 * SEC;
	int64_t synced = 3000 * SEC;
	int32_t duration = 180000;
	int32_t offset = 8;
	uint64_t flags = track_flag::OFFLINE | track_flag::PERMA_FAIL;
	uint8_t recognizability = 200;
	int32_t offline_kib = 5;
};

std::string index_bytes(int32_t version, const index_fields &f)
{
	std::string b = le32(0x00F01F01) + le32(version) + text_field(f.id, 129) + le32(f.num_artists);
	for (uint32_t h : f.hashes)
		b += le32(static_cast<int32_t>(h));
	b += le32(static_cast<int32_t>(f.album_hash));
	if (version >= 7)
		b += le32(static_cast<int32_t>(f.etag.size())) + f.etag + le64(f.reserved);
	b += le64(version <= 3 ? f.prefetched / SEC : f.prefetched);
	b += le64(version <= 2 ? f.played / SEC : version == 3 ? 0x5A5A5A5A : f.played);
	if (version >= 6)
		b += le64(f.synced);
	b += le32(f.duration) + le32(f.offset);
	b += version >= 5 ? le64(static_cast<int64_t>(f.flags)) : le32(static_cast<int32_t>(f.flags));
	if (version >= 2)
		b += std::string(1, static_cast<char>(f.recognizability));
	if (version >= 3)
		b += le32(f.offline_kib);
	return b;
}

// What a reader of the version makes of the fields.
index_fields index_as_read(int32_t version, index_fields f)
{
	if (version < 7)
		f.etag.clear(), f.reserved = 0;
	if (version == 3)
		f.played = 0;
	if (version < 6)
		f.synced = 0;
	if (version < 2)
		f.recognizability = 0;
	if (version < 3)
		f.offline_kib = 0;
	return f;
}

void expect_index(const qarn_track &t, const index_fields &f)
{
	EXPECT_STREQ(t.id.c_str(), f.id.c_str());
	EXPECT_EQ(t.id.get_hash(), qarn_track_id(f.id).get_hash());
	EXPECT_EQ(t.num_artists, f.num_artists);
	EXPECT_EQ(0, std::memcmp(t.artist_hashes, f.hashes, sizeof(f.hashes)));
	EXPECT_EQ(t.album_hash, f.album_hash);
	EXPECT_EQ(t.etag, f.etag);
	EXPECT_EQ(t.time_reserved, f.reserved);
	EXPECT_EQ(t.time_prefetched, f.prefetched);
	EXPECT_EQ(t.time_played, f.played);
	EXPECT_EQ(t.time_synced, f.synced);
	EXPECT_EQ(t.duration_ms, f.duration);
	EXPECT_EQ(t.disk_offset, f.offset);
	EXPECT_EQ(t.flags, f.flags);
	EXPECT_EQ(t.recognizability, f.recognizability);
	EXPECT_EQ(t.offline_size_kib, f.offline_kib);
}

// ---- full records ----

struct slot_fields {
	int32_t type, eid, bitrate;
	std::string cache_key;
	std::vector<int32_t> sizes; // the first parts; the rest 0
	int32_t total_parts;
	std::vector<uint8_t> types; // the first parts' content types
};

struct full_fields {
	std::string id = "track:1";
	std::string title = "Title";
	std::string artists[5] = {"A1", "A2", "", "", ""};
	std::string artist_ids[5] = {"a1", "a2", "", "", ""};
	std::string album = "Album";
	std::string album_id = "al";
	std::string url[2] = {"http://img/800", ""};
	uint16_t width[2] = {800, 0}, height[2] = {800, 0};
	std::string primary = "#112233", accent = "#445566";
	// In ascending key hash, as the writer orders them.
	std::vector<slot_fields> slots;
	std::string isrc = "USRC17607839";
};

std::string slot_bytes(int32_t version, const slot_fields &s)
{
	std::string b = le32(0x00FFFF02) + le32(s.type) + le32(s.eid) + le32(s.bitrate) + text_field(s.cache_key, 32);
	for (int i = 0; i < 32; ++i)
		b += le32(i < static_cast<int>(s.sizes.size()) ? s.sizes[i] : 0);
	b += le32(s.total_parts);
	if (version >= 5)
		for (int i = 0; i < 32; ++i)
			b += std::string(1, static_cast<char>(i < static_cast<int>(s.types.size()) ? s.types[i] : 0));
	return b;
}

// has_resources only counts from version 9; version 1 is built by hand.
std::string full_bytes(int32_t version, const full_fields &f, bool has_resources = true)
{
	std::string b;
	if (version >= 2)
		b += le32(0x00F01F02) + le32(version);
	b += text_field(f.id, 129) + text_field(f.title, 256);
	for (const auto &a : f.artists)
		b += text_field(a, 256);
	b += text_field(f.album, 256);
	for (const auto &a : f.artist_ids)
		b += text_field(a, 128);
	b += text_field(f.album_id, 128);
	for (int i = 0; i < 2; ++i)
		b += text_field(f.url[i], 512) + le16(f.width[i]) + le16(f.height[i]);
	if (version >= 3)
		b += text_field(f.primary, 8) + text_field(f.accent, 8);
	if (version <= 7)
		b += std::string(129, 'L');
	if (version >= 9)
		b += std::string(1, has_resources ? '\1' : '\0');
	if (version >= 2 && (version < 9 || has_resources)) {
		for (const auto &s : f.slots)
			b += slot_bytes(version, s);
		b += std::string((32 - f.slots.size()) * (version >= 5 ? 212 : 180), '\0');
	}
	if (version <= 6)
		b += std::string(4, 'L');
	if (version <= 5)
		b += std::string(513, 'L');
	if (version >= 4)
		b += text_field(f.isrc, 13);
	return b;
}

full_fields full_as_read(int32_t version, full_fields f)
{
	if (version < 3)
		f.primary.clear(), f.accent.clear();
	if (version < 4)
		f.isrc.clear();
	if (version < 5)
		for (auto &s : f.slots)
			s.types.clear();
	return f;
}

full_fields with_two_slots()
{
	full_fields f;
	slot_fields audio{0, 2, 3, "ck", {1000, 900}, 2, {2, 2}};
	slot_fields image{1, 2, 0, "NA", {77}, 1, {1}};
	const qarn_track_full_resource_key a(resource_type::AUDIO_DATA, content_provider_id::VADURID,
					     bitrate_t::HIGH, "ck");
	const auto i = qarn_track_full_resource_key::album_image(content_provider_id::VADURID);
	f.slots = a < i ? std::vector{audio, image} : std::vector{image, audio};
	return f;
}

std::string write_full(record_file &file, const qarn_track_full &full, bool has_resources)
{
	return file.written_by([&](qarn_file_interface &f) { return full.serialize(f, has_resources); });
}

} // namespace

TEST(TrackBytes, IndexRecordOfEveryVersion)
{
	record_file file;
	const index_fields fields;
	for (int32_t version = 1; version <= 8; ++version) {
		SCOPED_TRACE(version);
		qarn_track track;
		ASSERT_FALSE(file.unserialize(track, index_bytes(version, fields)));
		const index_fields expected = index_as_read(version, fields);
		expect_index(track, expected);
		EXPECT_EQ(file.bytes_of(track), index_bytes(8, expected));
	}
	qarn_track fresh;
	EXPECT_EQ(file.bytes_of(fresh).size(), static_cast<size_t>(qarn_track::SERIALIZED_BASE_SIZE));
}

TEST(TrackBytes, FullRecordOfEveryVersion)
{
	record_file file;
	const full_fields fields = with_two_slots();
	for (int32_t version = 2; version <= 10; ++version) {
		SCOPED_TRACE(version);
		qarn_track_full full;
		ASSERT_FALSE(file.read_from(full_bytes(version, fields) + "next", [&](qarn_file_interface &f) {
			ret_t ret = full.unserialize(f);
			// Just behind the record.
			char next[4];
			EXPECT_FALSE(f.read(next, 4));
			EXPECT_EQ(std::string(next, 4), "next");
			return ret;
		}));
		EXPECT_EQ(full.resources.size(), 2u);
		EXPECT_EQ(write_full(file, full, true), full_bytes(10, full_as_read(version, fields)));
	}
}

TEST(TrackBytes, FullRecordSizesAndSlots)
{
	record_file file;
	qarn_track_full full;
	full.id = qarn_track_id("t");
	EXPECT_EQ(write_full(file, full, false).size(), 3759u);
	EXPECT_EQ(write_full(file, full, true).size(), 10543u);
	for (int i = 0; i < 32; ++i)
		set_part(full.resources[qarn_track_full_resource_key(resource_type::AUDIO_DATA,
								     content_provider_id::VADURID, bitrate_t::LOW,
								     std::to_string(i))],
			 0, 1, 10, content_type_t::OGG_VORBIS);
	EXPECT_EQ(write_full(file, full, true).size(), 10543u);

	// Without slots the stored renditions are not written.
	qarn_track_full read;
	ASSERT_FALSE(file.read_from(write_full(file, full, false), [&](qarn_file_interface &f) {
		return read.unserialize(f);
	}));
	EXPECT_TRUE(read.resources.empty());
	EXPECT_STREQ(read.id.c_str(), "t");

	// One more than fits: refused and logged before a byte is written.
	captured_log logs;
	set_part(full.resources[qarn_track_full_resource_key(resource_type::AUDIO_DATA, content_provider_id::NONE,
							     bitrate_t::LOW, "x")],
		 0, 1, 10, content_type_t::UNKNOWN);
	const std::string written = file.written_by([&](qarn_file_interface &f) {
		const ret_t ret = full.serialize(f, true);
		EXPECT_EQ(ret_code(ret), FAIL_LIMIT);
		return ret_t{};
	});
	EXPECT_TRUE(written.empty());
	const std::string line = first_containing(logs, "MAX_RESOURCES exceeded maximum with 33 entries");
	EXPECT_NE(line.find("resource validity: ( "), std::string::npos) << line;
	EXPECT_NE(line.find(" 0(Unknown part 0 content type)[type: 'AUDIO_DATA'"), std::string::npos) << line;
	EXPECT_NE(line.find(", track id: t"), std::string::npos) << line;
}

TEST(TrackBytes, LegacyRecordWithoutMagic)
{
	record_file file;
	full_fields fields;
	// Legacy resources: bitrate 2 with 10 parts of which part 3 is stored;
	// bitrate 4 with 40 parts, stored part 0, kept as its first 32.
	std::vector<int32_t> sizes(5 * 512, 0);
	for (int k = 0; k < 40; ++k)
		sizes[2 * 512 + k] = 100 + k, sizes[4 * 512 + k] = 200 + k;
	std::string bitmaps(320, '\0');
	bitmaps[2 * 64] = 0x08;
	bitmaps[4 * 64] = 0x01;
	// Bitrate 1 has a stored part beyond its count: no rendition.
	bitmaps[1 * 64 + 1] = 0x01;
	const int32_t counts[5] = {0, 3, 10, 0, 40};
	auto legacy = [&](const int32_t (&c)[5]) {
		std::string b = full_bytes(1, fields);
		const size_t at = b.size() - 4 - 513;
		std::string res;
		for (int32_t s : sizes)
			res += le32(s);
		res += bitmaps;
		for (int32_t n : c)
			res += le32(n);
		return b.insert(at, res);
	};

	captured_log logs;
	qarn_track_full full;
	ASSERT_FALSE(file.read_from(legacy(counts), [&](qarn_file_interface &f) { return full.unserialize(f); }));
	EXPECT_EQ(count_containing(logs, "Reading legacy track_db without magic, expecting version 1"), 1u);
	ASSERT_EQ(full.resources.size(), 2u);
	const qarn_track_full_resource_key two(resource_type::AUDIO_DATA, content_provider_id::NONE,
					       bitrate_t::NORMAL, "");
	const qarn_track_full_resource_key four(resource_type::AUDIO_DATA, content_provider_id::NONE,
						bitrate_t::EXTREME, "");
	ASSERT_TRUE(full.resources.contains(two) && full.resources.contains(four));
	EXPECT_EQ(full.resources[two].total_parts, 10);
	EXPECT_EQ(full.resources[two].part_size[31], 131);
	EXPECT_EQ(full.resources[four].total_parts, 32);
	EXPECT_EQ(count_containing(logs, "bitrate 4 has 40 parts, keeping the first 32"), 1u);

	// Written back as the newest version, with the converted renditions.
	full_fields expected = full_as_read(1, fields);
	std::vector<int32_t> first2(sizes.begin() + 2 * 512, sizes.begin() + 2 * 512 + 32);
	std::vector<int32_t> first4(sizes.begin() + 4 * 512, sizes.begin() + 4 * 512 + 32);
	slot_fields s2{0, 0, 2, "", first2, 10, {}};
	slot_fields s4{0, 0, 4, "", first4, 32, {}};
	expected.slots = two < four ? std::vector{s2, s4} : std::vector{s4, s2};
	EXPECT_EQ(write_full(file, full, true), full_bytes(10, expected));

	const int32_t too_many[5] = {0, 0, 513, 0, 0};
	const ret_t ret = file.read_from(legacy(too_many), [&](qarn_file_interface &f) { return full.unserialize(f); });
	ASSERT_TRUE(ret);
	EXPECT_EQ(ret->get_message(), "total_parts bitrate 2: 513 is bigger then LEGACY_MAX_PARTS");
}

namespace {

// Reads records one after another until one fails; how many read.
template <typename Record>
int read_until_failure(record_file &file, const std::string &bytes, std::vector<Record> &out, ret_t &failure)
{
	failure = file.read_from(bytes, [&](qarn_file_interface &f) -> ret_t {
		for (;;) {
			Record record;
			if (ret_t ret = record.unserialize(f))
				return ret;
			out.push_back(std::move(record));
		}
	});
	return static_cast<int>(out.size());
}

std::string patched(std::string bytes, size_t at, const std::string &with)
{
	return bytes.replace(at, with.size(), with);
}

} // namespace

TEST(TrackBytes, DamagedIndexRecordsAreRefusedAfterTheGoodOnes)
{
	record_file file;
	const std::string good = index_bytes(8, {});
	index_fields old_seconds;
	old_seconds.prefetched = 0;
	const size_t etag_at = 8 + 129 + 4 + 20 + 4;
	const struct {
		const char *name;
		std::string damaged;
		ret_code_t code;
		const char *message; // null: not checked
	} cases[] = {
		{"cut in the id", good.substr(0, 40), FAIL_END_OF_FILE, nullptr},
		{"cut in the last field", good.substr(0, good.size() - 1), FAIL_END_OF_FILE, nullptr},
		{"wrong magic", patched(good, 0, le32(0x00F01F02)), FAIL,
		 "unsupported legacy version without index magic, will fail the track reading."},
		{"version 0", patched(good, 4, le32(0)), FAIL, "Unsupported old track_index version 0 min 1"},
		{"version 9", patched(good, 4, le32(9)), FAIL, "Unsupported new track_index version 9 max 8"},
		{"huge entity tag", patched(good, etag_at, le32(0x7FFFFFFF)), FAIL_BAD_DATA, nullptr},
		{"negative entity tag", patched(good, etag_at, le32(-5)), FAIL_BAD_DATA, nullptr},
		{"six artists", patched(good, 8 + 129, le32(6)), FAIL_BAD_DATA, nullptr},
		{"negative artists", patched(good, 8 + 129, le32(-1)), FAIL_BAD_DATA, nullptr},
		{"id without terminator", patched(good, 8, std::string(129, 'x')), FAIL_BAD_DATA, nullptr},
		{"seconds beyond the range of nanoseconds",
		 patched(index_bytes(2, old_seconds), etag_at, le64(int64_t{1} << 40)), FAIL_BAD_DATA, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<qarn_track> read;
		ret_t failure;
		EXPECT_EQ(read_until_failure(file, good + good + c.damaged, read, failure), 2);
		for (const qarn_track &t : read)
			expect_index(t, index_fields{});
		EXPECT_EQ(ret_code(failure), c.code) << ret_to_string(failure);
		if (c.message != nullptr && failure) {
			EXPECT_EQ(failure->get_message(), c.message);
		}
	}
	// Every cut of a record fails cleanly.
	for (size_t n = 1; n < good.size(); ++n) {
		qarn_track t;
		EXPECT_EQ(ret_code(file.unserialize(t, good.substr(0, n))), FAIL_END_OF_FILE) << n;
	}
}

TEST(TrackBytes, DamagedFullRecordsAreRefusedAfterTheGoodOnes)
{
	record_file file;
	const full_fields fields = with_two_slots();
	const std::string good = full_bytes(10, fields);
	const size_t title_at = 8 + 129;
	const size_t colors_at = title_at + 256 + 1280 + 256 + 640 + 128 + 1032;
	const size_t slots_at = colors_at + 16 + 1;
	const size_t total_parts_at = slots_at + 4 + 44 + 128;
	const struct {
		const char *name;
		std::string damaged;
		ret_code_t code;
		const char *message;
	} cases[] = {
		{"cut in the slots", good.substr(0, slots_at + 300), FAIL_END_OF_FILE, nullptr},
		{"cut in the empty slots", good.substr(0, good.size() - 100), FAIL_END_OF_FILE, nullptr},
		{"version 11", patched(good, 4, le32(11)), FAIL, "Unsupported new track_db version 11 max 10"},
		{"version 0", patched(good, 4, le32(0)), FAIL, "Unsupported old track_db version 0 min 1"},
		{"title without terminator", patched(good, title_at, std::string(256, 't')), FAIL_BAD_DATA, nullptr},
		{"colour without terminator", patched(good, colors_at, std::string(8, 'c')), FAIL_BAD_DATA, nullptr},
		{"isrc without terminator", patched(good, good.size() - 13, std::string(13, 'i')), FAIL_BAD_DATA,
		 nullptr},
		{"cache key without terminator", patched(good, slots_at + 16, std::string(32, 'k')), FAIL_BAD_DATA,
		 nullptr},
		{"33 parts", patched(good, total_parts_at, le32(33)), FAIL_BAD_DATA, nullptr},
		{"negative parts", patched(good, total_parts_at, le32(-1)), FAIL_BAD_DATA, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<qarn_track_full> read;
		ret_t failure;
		EXPECT_EQ(read_until_failure(file, good + good + c.damaged, read, failure), 2);
		for (const qarn_track_full &f : read)
			EXPECT_EQ(write_full(file, f, true), good);
		EXPECT_EQ(ret_code(failure), c.code) << ret_to_string(failure);
		if (c.message != nullptr && failure) {
			EXPECT_EQ(failure->get_message(), c.message);
		}
	}
	for (size_t n = 1; n < good.size(); n += 61) {
		qarn_track_full f;
		EXPECT_TRUE(file.read_from(good.substr(0, n), [&](qarn_file_interface &x) { return f.unserialize(x); }))
			<< n;
	}
}
