/*
 * Derives a cache key and its key id from the device secret, holds the key as an expanded AES
 * context, and encrypts or decrypts payload bytes at a given offset. Both derivations go through
 * hkdf_sha256 and differ in their info text. create ends in create_with_key, which sets the key up
 * before a cipher is handed out, so apply always has one. The counter for a position comes from
 * nonce and offset alone, so calls to apply need no order.
 */
#include "qarn/engine/cache_cipher.h"

#include "util/errno_text.h"
#include "util/panic.h"

#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace qarn {
namespace {

// Separate uses of the same secret get separate key material.
constexpr std::string_view CACHE_KEY_INFO = "vantrel cache key ";
constexpr std::string_view CACHE_KEY_ID_INFO = "vantrel cache key id";
// Sixteen digits come from 8 bytes of material; with the leading "k" the id has 17 characters,
// within CACHE_KEY_ID_MAX.
constexpr size_t CACHE_KEY_ID_DIGITS = 16;

std::span<const uint8_t> text_bytes(std::string_view text)
{
	return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// The 128-bit big-endian counter plus n.
void add_to_ctr_counter(std::array<uint8_t, 16> &counter, uint64_t n)
{
	unsigned carry = 0;
	// The last byte is the least significant, so the walk runs backwards. Adding 1 to a counter
	// ending 00 ff stores 00 with carry 1, then 01, giving 01 00. A carry out of the first byte is
	// dropped, so the counter wraps.
	for (size_t i = counter.size(); i-- > 0;) {
		const unsigned sum = counter[i] + static_cast<unsigned>(n & 0xff) + carry;
		counter[i] = static_cast<uint8_t>(sum);
		carry = sum >> 8;
		n >>= 8;
	}
}

// Wipes a key buffer on every way out of a scope.
template <size_t N>
struct wiped_key_bytes {
	std::array<uint8_t, N> bytes{};
	// A plain memset of a dying buffer may be optimised away; this call is not.
	~wiped_key_bytes() { mbedtls_platform_zeroize(bytes.data(), bytes.size()); }
};

} // namespace

ret_t hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
		  std::span<uint8_t> out)
{
	const mbedtls_md_info_t *sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
	if (sha256 == nullptr)
		return QARN_RET(FAIL_UNSUPPORTED, "SHA-256 is not available");
	const int rc = mbedtls_hkdf(sha256, salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(),
				    info.size(), out.data(), out.size());
	// mbedtls errors are negative; the sign is flipped so that -78 prints as -0x004e.
	if (rc != 0)
		return QARN_RET(T_FAIL_ENCRYPTION, "Key derivation of %zu bytes failed: -0x%04x", out.size(),
				static_cast<unsigned>(-rc));
	return {};
}

ret_t cache_key_id_for(std::string_view vendor_secret, std::string_view device_id, std::string &out)
{
	if (vendor_secret.empty())
		return QARN_RET(FAIL_PARAM, "No device secret for the cache key");
	wiped_key_bytes<CACHE_KEY_ID_DIGITS / 2> material;
	if (ret_t r = hkdf_sha256(text_bytes(device_id), text_bytes(vendor_secret), text_bytes(CACHE_KEY_ID_INFO), material.bytes))
		return r;
	out = "k" + lower_hex(material.bytes);
	return {};
}

ret_t fill_system_random(std::span<uint8_t> out, const char *what)
{
	// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
	// on from what is filled. An empty span succeeds at once.
	size_t filled = 0;
	while (filled < out.size()) {
		const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return QARN_RET(FAIL_SYSTEM_ERROR, "No random bytes for %s: %s", what, errno_text(errno));
		}
		filled += static_cast<size_t>(n);
	}
	return {};
}

ret_t make_cache_nonce(cache_nonce &out)
{
	// Filled locally first, so out keeps its old value on failure.
	cache_nonce nonce;
	if (ret_t r = fill_system_random(nonce, "a cache nonce"))
		return r;
	out = nonce;
	return {};
}

std::string lower_hex(std::span<const uint8_t> bytes)
{
	static constexpr char digits[] = "0123456789abcdef";
	std::string text;
	text.reserve(bytes.size() * 2);
	for (const uint8_t byte : bytes) {
		// High half first: 0x3f becomes "3f".
		text += digits[byte >> 4];
		text += digits[byte & 0xf];
	}
	return text;
}

cache_cipher::cache_cipher(std::string key_id) : key_id_(std::move(key_id))
{
	// Must precede any early return of create_with_key, because the destructor frees the context
	// even when no key was set.
	mbedtls_aes_init(&aes_);
}

cache_cipher::~cache_cipher()
{
	// mbedtls_aes_free wipes the expanded key.
	mbedtls_aes_free(&aes_);
}

ret_t cache_cipher::create(std::string_view vendor_secret, std::string_view device_id, std::string_view key_id,
			   std::unique_ptr<cache_cipher> &out)
{
	if (vendor_secret.empty())
		return QARN_RET(FAIL_PARAM, "No device secret for the cache key");
	if (!is_valid_cache_key_id(key_id))
		return QARN_RET(FAIL_PARAM, "Invalid cache key id of %zu bytes", key_id.size());
	// The key id is part of the info text, so one secret yields a different key for each key id.
	std::string info(CACHE_KEY_INFO);
	info += key_id;
	wiped_key_bytes<KEY_SIZE> key;
	if (ret_t r = hkdf_sha256(text_bytes(device_id), text_bytes(vendor_secret), text_bytes(info), key.bytes))
		return r;
	return create_with_key(key.bytes, key_id, out);
}

ret_t cache_cipher::create_with_key(std::span<const uint8_t, KEY_SIZE> key, std::string_view key_id,
				    std::unique_ptr<cache_cipher> &out)
{
	if (!is_valid_cache_key_id(key_id))
		return QARN_RET(FAIL_PARAM, "Invalid cache key id of %zu bytes", key_id.size());
	std::unique_ptr<cache_cipher> cipher(new cache_cipher(std::string(key_id)));
	// The size is in bits, 32 * 8 = 256. Counter mode runs the block cipher forwards in both
	// directions, so the encryption schedule is the only one needed.
	const int rc = mbedtls_aes_setkey_enc(&cipher->aes_, key.data(), KEY_SIZE * 8);
	if (rc != 0)
		return QARN_RET(T_FAIL_ENCRYPTION, "AES key setup failed: -0x%04x", static_cast<unsigned>(-rc));
	out = std::move(cipher);
	return {};
}

bool cache_cipher::can_read(const diskcache_header &header) const noexcept
{
	// Compares ids only; the payload itself is not checked.
	return !header.encrypted || header.key_id == key_id_;
}

void cache_cipher::apply(const cache_nonce &nonce, int64_t offset, std::span<uint8_t> data) const noexcept
{
	// Bytes left as they are would reach the disk in the clear.
	if (offset < 0)
		QARN_PANIC("cache cipher at a negative offset");
	if (data.empty())
		return;
	std::array<uint8_t, BLOCK_SIZE> counter = nonce;
	std::array<uint8_t, BLOCK_SIZE> stream{};
	add_to_ctr_counter(counter, static_cast<uint64_t>(offset) / BLOCK_SIZE);
	// Offset 4100 is block 256, byte 4: the counter becomes nonce + 256, and the first 4 bytes of
	// that block's key stream are skipped.
	size_t within = static_cast<size_t>(offset) % BLOCK_SIZE;
	// mbedtls continues a block from its key stream and expects the counter
	// already moved past it.
	if (within != 0) {
		mbedtls_aes_crypt_ecb(&aes_, MBEDTLS_AES_ENCRYPT, counter.data(), stream.data());
		add_to_ctr_counter(counter, 1);
	}
	mbedtls_aes_crypt_ctr(&aes_, data.size(), &within, counter.data(), stream.data(), data.data(), data.data());
	// Leftover key stream would reveal the payload bytes it was XORed with.
	mbedtls_platform_zeroize(stream.data(), stream.size());
}

} // namespace qarn
