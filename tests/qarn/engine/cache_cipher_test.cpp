/*
 * Checks the cache cipher first against published vectors for HKDF-SHA256 and AES-256 in counter
 * mode, then for the properties a block cache needs from it. A key is derived from a secret, a
 * device and a key id, and apply() then works in place on bytes at a given file offset, so a piece
 * can be handled without what comes before it. Results convert to false on success, hence the
 * ASSERT_FALSE around calls that must work. The later tests cover which key ids are accepted,
 * which headers a cipher can read, and that nonces differ.
 */
#include "qarn/engine/cache_cipher.h"
#include "tests/protos/hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace qarn;

namespace {

// Some vectors below have a space between cipher blocks, so from_hex must skip it for the sizes to
// come out right.
std::vector<uint8_t> hex_bytes(std::string_view hex)
{
	const std::string text = from_hex(hex);
	return {text.begin(), text.end()};
}

// Bytes count up from the first value: counting(80, 0xb0) runs from 0xb0 and ends exactly at 0xff.
std::vector<uint8_t> counting(size_t n, uint8_t from)
{
	std::vector<uint8_t> out(n);
	std::iota(out.begin(), out.end(), from);
	return out;
}

// A failed create is recorded but does not end the test, because ASSERT macros cannot be used in a
// function that returns a value. Callers dereference the result without a check.
std::unique_ptr<cache_cipher> make_cipher(std::string_view secret, std::string_view device, std::string_view key_id)
{
	std::unique_ptr<cache_cipher> cipher;
	EXPECT_FALSE(cache_cipher::create(secret, device, key_id, cipher));
	return cipher;
}

// The i >> 8 term keeps the pattern from repeating every 256 bytes: out[0] is 0, out[256] is 1 and
// out[4096] is 16. Blocks of 4096 bytes therefore differ, and one decrypted for the wrong place
// cannot match.
std::vector<uint8_t> pattern(size_t n)
{
	std::vector<uint8_t> out(n);
	for (size_t i = 0; i < n; ++i)
		out[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
	return out;
}

constexpr cache_nonce NONCE{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

} // namespace

TEST(CacheCipher, HkdfMatchesTheRfc5869Vectors)
{
	struct vector {
		// Stored as ikm, salt, info, whereas hkdf_sha256 takes the salt first; swapping the first
		// two in the call would break the vectors.
		std::vector<uint8_t> ikm, salt, info;
		const char *okm;
	};
	const vector vectors[] = {
		{std::vector<uint8_t>(22, 0x0b), counting(13, 0x00), counting(10, 0xf0),
		 "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
		{counting(80, 0x00), counting(80, 0x60), counting(80, 0xb0),
		 "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
		 "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
		{std::vector<uint8_t>(22, 0x0b), {}, {},
		 "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
	};
	for (const vector &v : vectors) {
		// The expected text sets how much output is asked for. 42 bytes is one 32-byte hash block
		// and 10 more, so a cut last block is covered too.
		const std::vector<uint8_t> expected = hex_bytes(v.okm);
		std::vector<uint8_t> okm(expected.size());
		ASSERT_FALSE(hkdf_sha256(v.salt, v.ikm, v.info, okm));
		EXPECT_EQ(okm, expected);
	}
	// HKDF can give at most 255 hash blocks, 8160 bytes with SHA-256; this asks for 8161.
	std::vector<uint8_t> too_long(255 * 32 + 1);
	EXPECT_EQ(ret_code(hkdf_sha256({}, std::vector<uint8_t>(4, 1), {}, too_long)), T_FAIL_ENCRYPTION);
}

TEST(CacheCipher, CounterModeMatchesSp800_38aAtEveryOffset)
{
	// F.5.5 CTR-AES256.Encrypt; its counter also carries across bytes.
	const std::vector<uint8_t> key = hex_bytes("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
	cache_nonce counter{};
	const std::vector<uint8_t> init = hex_bytes("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
	// The counter ends in fe ff, so the step to the second block gives ff 00 and needs the carry.
	std::copy(init.begin(), init.end(), counter.begin());
	const std::vector<uint8_t> plain = hex_bytes("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
						     "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
	const std::vector<uint8_t> cipher_text =
		hex_bytes("601ec313775789a5b7a7f504bbf3d228 f443e3ca4d62b59aca84e990cacaf5c5"
			  "2b0930daa23de94ce87017ba2d84988d dfc9c58db67aada613c2dd08457941a6");
	std::unique_ptr<cache_cipher> cipher;
	ASSERT_FALSE(cache_cipher::create_with_key(std::span<const uint8_t, 32>(key.data(), 32), "kat", cipher));

	std::vector<uint8_t> whole = plain;
	cipher->apply(counter, 0, whole);
	EXPECT_EQ(whole, cipher_text);
	// Any piece, cut anywhere, encrypts as it does inside the whole.
	for (const auto &[from, length] : {std::pair{16, 16}, {48, 16}, {37, 20}, {5, 1}, {63, 1}, {1, 62}}) {
		SCOPED_TRACE(from);
		// Offset 37 is two 16-byte blocks and 5 bytes, so five key stream bytes must be skipped
		// first, and the 20 bytes then cross into the next block at 48.
		std::vector<uint8_t> piece(plain.begin() + from, plain.begin() + from + length);
		cipher->apply(counter, from, piece);
		EXPECT_TRUE(std::equal(piece.begin(), piece.end(), cipher_text.begin() + from));
	}
	// The same call decrypts.
	cipher->apply(counter, 0, whole);
	EXPECT_EQ(whole, plain);
}

TEST(CacheCipher, EveryAlignedBlockDecryptsAlone)
{
	const std::unique_ptr<cache_cipher> cipher = make_cipher("vendor-secret", "device-1", "k1");
	const std::vector<uint8_t> plain = pattern(5 * 4096);
	std::vector<uint8_t> file = plain;
	cipher->apply(NONCE, 0, file);
	EXPECT_EQ(std::search(file.begin(), file.end(), plain.begin(), plain.begin() + 64), file.end());

	// Blocks read back in any order, each on its own.
	for (const size_t block : {3u, 0u, 4u, 1u}) {
		SCOPED_TRACE(block);
		std::vector<uint8_t> one(file.begin() + block * 4096, file.begin() + (block + 1) * 4096);
		cipher->apply(NONCE, static_cast<int64_t>(block * 4096), one);
		EXPECT_TRUE(std::equal(one.begin(), one.end(), plain.begin() + block * 4096));
	}
	// A download resumed at block 2 continues the same stream.
	std::vector<uint8_t> resumed(plain.begin() + 2 * 4096, plain.end());
	cipher->apply(NONCE, 2 * 4096, resumed);
	EXPECT_TRUE(std::equal(resumed.begin(), resumed.end(), file.begin() + 2 * 4096));

	// Another nonce gives another stream for the same bytes.
	cache_nonce other = NONCE;
	// One bit of the last byte changes, 0x10 to 0x90, while key and offset stay the same.
	other[15] ^= 0x80;
	std::vector<uint8_t> again = plain;
	cipher->apply(other, 0, again);
	EXPECT_NE(again, file);
}

TEST(CacheCipher, KeysFollowTheSecretDeviceAndKeyId)
{
	const std::vector<uint8_t> plain = pattern(64);
	// Nonce, offset and plain text are the same in each call, so a difference in the output can
	// only come from the key.
	const auto encrypt = [&](std::string_view secret, std::string_view device, std::string_view key_id) {
		std::vector<uint8_t> out = plain;
		make_cipher(secret, device, key_id)->apply(NONCE, 0, out);
		return out;
	};
	const std::vector<uint8_t> base = encrypt("vendor-secret", "device-1", "k1");
	EXPECT_EQ(encrypt("vendor-secret", "device-1", "k1"), base);
	EXPECT_NE(encrypt("vendor-secret", "device-1", "k2"), base);
	EXPECT_NE(encrypt("vendor-secret", "device-2", "k1"), base);
	EXPECT_NE(encrypt("vendor-secreT", "device-1", "k1"), base);

	// Refused here are ids with a hyphen, a space or path characters, and one of 32 characters.
	// The pointer is new in each pass, so the check after the call shows that a refusal hands out
	// no cipher.
	for (const std::string_view bad : {"", "k-1", "k 1", "k/../1", "0123456789012345678901234567890X"}) {
		SCOPED_TRACE(bad);
		std::unique_ptr<cache_cipher> cipher;
		EXPECT_EQ(ret_code(cache_cipher::create("vendor-secret", "device-1", bad, cipher)), FAIL_PARAM);
		EXPECT_FALSE(cipher);
	}
	std::unique_ptr<cache_cipher> cipher;
	EXPECT_EQ(ret_code(cache_cipher::create("", "device-1", "k1", cipher)), FAIL_PARAM);
}

TEST(CacheCipher, KeyIdBelongsToTheSecretAndOtherKeyIdsReadAsAbsent)
{
	std::string id;
	ASSERT_FALSE(cache_key_id_for("vendor-secret", "device-1", id));
	EXPECT_TRUE(is_valid_cache_key_id(id));
	EXPECT_EQ(id.size(), 17u);
	EXPECT_EQ(id.find("vendor"), std::string::npos);
	std::string same, other_device, other_secret;
	ASSERT_FALSE(cache_key_id_for("vendor-secret", "device-1", same));
	ASSERT_FALSE(cache_key_id_for("vendor-secret", "device-2", other_device));
	ASSERT_FALSE(cache_key_id_for("vendor-secret2", "device-1", other_secret));
	EXPECT_EQ(same, id);
	EXPECT_NE(other_device, id);
	EXPECT_NE(other_secret, id);
	EXPECT_EQ(ret_code(cache_key_id_for("", "device-1", id)), FAIL_PARAM);

	// Uses the copy in same, so the checks do not depend on what the refused call above did to id.
	const std::unique_ptr<cache_cipher> cipher = make_cipher("vendor-secret", "device-1", same);
	// A header left at its defaults is readable. Once it is marked encrypted the key id decides,
	// and the last check changes nothing but that id.
	diskcache_header header;
	EXPECT_TRUE(cipher->can_read(header));
	header.encrypted = true;
	header.key_id = same;
	EXPECT_TRUE(cipher->can_read(header));
	header.key_id = other_secret;
	EXPECT_FALSE(cipher->can_read(header));
}

TEST(CacheCipher, NoncesAreFresh)
{
	// Both start zeroed, so the last check shows that the call wrote something. Under one key, a
	// repeated nonce would repeat the key stream.
	cache_nonce a{}, b{};
	ASSERT_FALSE(make_cache_nonce(a));
	ASSERT_FALSE(make_cache_nonce(b));
	EXPECT_NE(a, b);
	EXPECT_NE(a, cache_nonce{});
}
