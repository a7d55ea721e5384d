#pragma once

// The encryption of cached audio: AES-256 in counter mode over the payload
// that follows the cache audio header. One key per device, derived with
// HKDF-SHA256 from the device secret (the vendor secret, salted with the
// device id) and a key id. The counter of the 16-byte cipher block at payload
// offset 16 * n is the file's nonce plus n, so any aligned block of the file
// decrypts on its own and a resumed download continues in place.
//
// The key lives only inside a cache_cipher: it is never written, logged or
// shown, and it is wiped when the cipher goes.

#include "qarn/engine/cache_audio_header.h"
#include "util/ret_value.h"

#include <mbedtls/aes.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qarn {

// RFC 5869 with SHA-256: fills out (at most 255 * 32 bytes) with key material.
[[nodiscard]] ret_t hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
				std::span<const uint8_t> info, std::span<uint8_t> out);

// The key id that belongs to a device secret: "k" and 16 hexadecimal digits of
// key material derived from it. A new vendor secret or device id gives a new
// key id, so the files of the old key read as absent instead of as noise.
[[nodiscard]] ret_t cache_key_id_for(std::string_view vendor_secret, std::string_view device_id, std::string &out);

// Fills out from the system's random source; what names the use in a failure.
[[nodiscard]] ret_t fill_system_random(std::span<uint8_t> out, const char *what);

// A fresh nonce from the system's random source, one per resource file.
[[nodiscard]] ret_t make_cache_nonce(cache_nonce &out);

// Two lowercase hexadecimal digits a byte.
std::string lower_hex(std::span<const uint8_t> bytes);

class cache_cipher {
public:
	static constexpr size_t KEY_SIZE = 32;
	static constexpr size_t BLOCK_SIZE = 16;

	// FAIL_PARAM for an empty vendor secret or an invalid key id.
	[[nodiscard]] static ret_t create(std::string_view vendor_secret, std::string_view device_id,
					  std::string_view key_id, std::unique_ptr<cache_cipher> &out);

	// A key given whole: known-answer checks and measurements.
	[[nodiscard]] static ret_t create_with_key(std::span<const uint8_t, KEY_SIZE> key, std::string_view key_id,
						   std::unique_ptr<cache_cipher> &out);

	~cache_cipher();
	cache_cipher(const cache_cipher &) = delete;
	cache_cipher &operator=(const cache_cipher &) = delete;

	const std::string &key_id() const noexcept { return key_id_; }

	// True when the header's payload can be read with this key: plain, or
	// encrypted under the current key id. A file of another key id is
	// treated as absent by the pipes, never decrypted into noise.
	bool can_read(const diskcache_header &header) const noexcept;

	// XORs the key stream at payload offset into data, in place: the same
	// call encrypts and decrypts. Any offset >= 0 works (a negative one is a
	// broken invariant); the pipes use offsets of whole 4096-byte blocks.
	void apply(const cache_nonce &nonce, int64_t offset, std::span<uint8_t> data) const noexcept;

private:
	explicit cache_cipher(std::string key_id);

	std::string key_id_;
	// Only read after the key is set; mbedtls takes it by pointer.
	mutable mbedtls_aes_context aes_;
};

} // namespace qarn
