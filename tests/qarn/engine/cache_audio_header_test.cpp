/*
 * Checks that a 4096-byte cache header is written and read back exactly, and that bad values and
 * damaged bytes are refused. One sample header exists twice, as raw bytes and as a struct; the
 * tests compare the two, or spoil the struct to make the writer refuse and the bytes to make the
 * reader refuse. Changed bytes need a new checksum before the reader gets to judge their fields. A
 * refusal has to leave the caller's output as it was.
 */
#include "qarn/engine/cache_audio_header.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace qarn;

namespace {

using bytes_t = std::vector<uint8_t>;

// Stores the lowest byte first whatever the machine's byte order: 0xdeadf0e1 becomes e1 f0 ad de.
// The index is not checked, so b must reach at + 4.
void put32(bytes_t &b, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; ++i)
		b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The CRC-32 of bytes 0 to 4091 goes into the last four, so this has to come after the other
// changes. It needs all 4096 bytes, which is why the cases that shorten the header are not
// resealed.
void seal(bytes_t &b)
{
	put32(b, 4092, static_cast<uint32_t>(crc32(0L, b.data(), 4092)));
}

// An encrypted header written out by hand, field by field.
bytes_t hand_made_encrypted()
{
	bytes_t b(4096, 0);
	put32(b, 0, 0xdeadf0e1);
	put32(b, 4, 1);
	put32(b, 8, 4096);
	put32(b, 12, 2); // ogg_vorbis
	put32(b, 16, 1234567);
	put32(b, 20, 0); // high half of the payload size
	put32(b, 24, 0x3f000000); // 0.5f
	put32(b, 28, 3);
	for (int i = 0; i < 16; ++i)
		b[32 + i] = static_cast<uint8_t>(0xa0 + i);
	// The text fields take 32 bytes from 48, 129 from 80 and 257 from 209. One byte of each is for
	// the terminating zero, which the zero-filled buffer supplies here.
	std::memcpy(&b[48], "k0123abc", 8);
	std::memcpy(&b[80], "track:42", 8);
	std::memcpy(&b[209], "\"v7\"", 4);
	seal(b);
	return b;
}

// Describes the same header as hand_made_encrypted; a change to one needs the same change in the
// other, or the comparisons fail.
diskcache_header encrypted_value()
{
	diskcache_header h;
	h.encrypted = true;
	h.content_type = content_type_t::OGG_VORBIS;
	h.payload_size = 1234567;
	h.gain = 0.5f;
	h.part = 3;
	for (int i = 0; i < 16; ++i)
		h.nonce[i] = static_cast<uint8_t>(0xa0 + i);
	h.key_id = "k0123abc";
	h.track_id = "track:42";
	h.etag = "\"v7\"";
	return h;
}

} // namespace

TEST(CacheAudioHeader, WritesAndReadsTheDocumentedBytes)
{
	cache_audio_header_bytes written{};
	ASSERT_FALSE(serialize_cache_audio_header(encrypted_value(), written));
	const bytes_t expected = hand_made_encrypted();
	EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin()));

	diskcache_header read;
	ASSERT_FALSE(parse_cache_audio_header(expected, read));
	EXPECT_EQ(read, encrypted_value());
	// Bytes after the header are not the header's business.
	bytes_t longer = expected;
	longer.resize(8192, 0x55);
	EXPECT_FALSE(parse_cache_audio_header(longer, read));
	EXPECT_TRUE(has_cache_audio_magic(expected));
}

TEST(CacheAudioHeader, PlainHeaderAndLongestTextsRoundTrip)
{
	diskcache_header plain;
	plain.content_type = content_type_t::PCM;
	plain.track_id = std::string(128, 't');
	cache_audio_header_bytes bytes{};
	ASSERT_FALSE(serialize_cache_audio_header(plain, bytes));
	// The plain magic differs from the encrypted one only in its lowest bit, and that byte is
	// stored first.
	EXPECT_EQ(bytes[0], 0xe0);
	// A plain header carries no nonce, whatever the value held.
	plain.nonce.fill(7);
	diskcache_header read;
	ASSERT_FALSE(parse_cache_audio_header(bytes, read));
	EXPECT_EQ(read.nonce, cache_nonce{});
	EXPECT_EQ(read.track_id, plain.track_id);
	EXPECT_EQ(read.payload_size, -1);

	diskcache_header encrypted = encrypted_value();
	encrypted.key_id = std::string(31, 'Z');
	// Needs the high half of the size: the value is stored as 0 at offset 16 and 256 at offset 20.
	encrypted.payload_size = int64_t{1} << 40;
	encrypted.etag = std::string(CACHE_ETAG_MAX, 'e');
	ASSERT_FALSE(serialize_cache_audio_header(encrypted, bytes));
	ASSERT_FALSE(parse_cache_audio_header(bytes, read));
	EXPECT_EQ(read, encrypted);

	// Files from before the entity tag hold zeros there: no tag.
	bytes_t old = hand_made_encrypted();
	std::fill(old.begin() + 209, old.begin() + 466, 0);
	seal(old);
	ASSERT_FALSE(parse_cache_audio_header(old, read));
	EXPECT_TRUE(read.etag.empty());

	// A reply's tag is kept only when the field holds it.
	EXPECT_EQ(storable_etag("W/\"abc\""), "W/\"abc\"");
	// A tag that is too long is dropped whole, not cut. So is one with a NUL, which would end the
	// text early when read back.
	EXPECT_EQ(storable_etag(std::string(CACHE_ETAG_MAX + 1, 'e')), "");
	EXPECT_EQ(storable_etag(std::string("a\0b", 3)), "");
}

TEST(CacheAudioHeader, HeadersThatCannotBeStoredAreRefused)
{
	struct refusal {
		const char *what;
		std::function<void(diskcache_header &)> change;
	};
	const refusal cases[] = {
		{"key id of 32 bytes", [](diskcache_header &h) { h.key_id = std::string(32, 'a'); }},
		{"key id with a slash", [](diskcache_header &h) { h.key_id = "k/1"; }},
		{"encrypted without key id", [](diskcache_header &h) { h.key_id.clear(); }},
		{"plain with a key id", [](diskcache_header &h) { h.encrypted = false; }},
		{"track id of 129 bytes", [](diskcache_header &h) { h.track_id = std::string(129, 't'); }},
		{"track id with a NUL", [](diskcache_header &h) { h.track_id = std::string("a\0b", 3); }},
		{"payload size -2", [](diskcache_header &h) { h.payload_size = -2; }},
		{"infinite gain", [](diskcache_header &h) { h.gain = std::numeric_limits<float>::infinity(); }},
		{"part -1", [](diskcache_header &h) { h.part = -1; }},
		{"entity tag of 257 bytes", [](diskcache_header &h) { h.etag = std::string(257, 'e'); }},
	};
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.what);
		diskcache_header h = encrypted_value();
		c.change(h);
		cache_audio_header_bytes bytes{};
		// This filler is not the first byte of either magic, so finding it below shows that the
		// refused call did not write there.
		bytes.fill(0x77);
		EXPECT_EQ(ret_code(serialize_cache_audio_header(h, bytes)), FAIL_PARAM);
		EXPECT_EQ(bytes[0], 0x77);
	}
}

TEST(CacheAudioHeader, DamagedHeadersAreRefusedWithTheirReason)
{
	struct damage {
		const char *what;
		std::function<void(bytes_t &)> change;
		// True recomputes the checksum, so that the reader gets as far as the damaged field. False
		// is for damage that the length check or the checksum itself has to catch.
		bool reseal;
		const char *message;
	};
	// The flipped size bit turns 1234567 into 1234823, a size that would pass by itself, so only
	// the checksum can tell. The two words of the -2 case form one signed 64-bit number.
	const damage cases[] = {
		{"short", [](bytes_t &b) { b.resize(4095); }, false, "too short"},
		{"empty", [](bytes_t &b) { b.clear(); }, false, "too short"},
		{"resource header magic", [](bytes_t &b) { std::memcpy(b.data(), "DCHE", 4); }, true, "bad magic"},
		{"version 2", [](bytes_t &b) { put32(b, 4, 2); }, true, "version 2"},
		{"flipped bit", [](bytes_t &b) { b[3000] ^= 1; }, false, "checksum"},
		{"flipped size bit", [](bytes_t &b) { b[17] ^= 1; }, false, "checksum"},
		{"header size", [](bytes_t &b) { put32(b, 8, 512); }, true, "of size 512"},
		{"content type 9", [](bytes_t &b) { put32(b, 12, 9); }, true, "content type 9"},
		{"payload -2", [](bytes_t &b) { put32(b, 16, 0xfffffffe), put32(b, 20, 0xffffffff); }, true, "payload size -2"},
		{"NaN gain", [](bytes_t &b) { put32(b, 24, 0x7fc00000); }, true, "not a number"},
		{"part -1", [](bytes_t &b) { put32(b, 28, 0xffffffff); }, true, "part -1"},
		{"key id fills its field", [](bytes_t &b) { std::memset(&b[48], 'k', 32); }, true, "unterminated"},
		{"track id fills its field", [](bytes_t &b) { std::memset(&b[80], 't', 129); }, true, "unterminated"},
		{"entity tag fills its field", [](bytes_t &b) { std::memset(&b[209], 'e', 257); }, true, "unterminated"},
		{"key id with a dash", [](bytes_t &b) { b[49] = '-'; }, true, "invalid key id"},
		{"encrypted, empty key id", [](bytes_t &b) { std::memset(&b[48], 0, 32); }, true, "invalid key id"},
		{"plain with a key id", [](bytes_t &b) { put32(b, 0, 0xdeadf0e0); }, true, "invalid key id"},
	};
	for (const damage &c : cases) {
		SCOPED_TRACE(c.what);
		bytes_t b = hand_made_encrypted();
		c.change(b);
		if (c.reseal)
			seal(b);
		diskcache_header out = encrypted_value();
		// Differs from the 3 in the header bytes, so a refused parse that had already stored the
		// part would show.
		out.part = 99;
		const ret_t r = parse_cache_audio_header(b, out);
		ASSERT_EQ(ret_code(r), FAIL_BAD_DATA);
		EXPECT_NE(r->get_message().find(c.message), std::string::npos) << r->get_message();
		EXPECT_EQ(out.part, 99);
	}
	EXPECT_FALSE(has_cache_audio_magic(bytes_t{0xe1, 0xf0, 0xad}));
}

TEST(CacheAudioHeader, JsonShowsTheFieldsButNotTheNonce)
{
	nlohmann::json json = encrypted_value();
	// Compares the whole object, so an added nonce would fail here.
	EXPECT_EQ(json, (nlohmann::json{{"encrypted", true},
					{"version", 1},
					{"file_size_unknown", false},
					{"file_size", 1234567 + 4096},
					{"content_type", "ogg_vorbis"},
					{"gain", 0.5},
					{"track_id", "track:42"},
					{"part", 3},
					{"key_id", "k0123abc"}}));

	diskcache_header unknown;
	// The byte 0xff is never valid UTF-8, and dump throws on such a string by default, so it has
	// to be replaced when the view is made.
	unknown.track_id = "bad\xff";
	json = unknown;
	EXPECT_TRUE(json["file_size_unknown"].get<bool>());
	// A payload size of -1 means unknown, so 0 is shown and not the sum 4095.
	EXPECT_EQ(json["file_size"], 0);
	// A track id read from a file may be any bytes; the view still serialises.
	EXPECT_EQ(json["track_id"], "bad?");
	EXPECT_NO_THROW((void)json.dump());
}
