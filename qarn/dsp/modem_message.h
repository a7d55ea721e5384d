#pragma once

// One message of the data-over-sound stream, as a receiver in the room reads
// it: magic DE AD BE EF, a big-endian header, a zlib CRC-32 over the header
// and the payload, then the payload.
//
//   0  4  magic
//   4  4  sample counter: modem samples emitted before the message was built
//   8  4  low 32 bits of the steady clock in milliseconds at build time
//  12  1  type
//  13  1  payload length in units of three bytes, rounded up
//  14  4  CRC-32 of bytes 0 to 13 followed by the payload
//  18  n  payload, up to 764 bytes

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace qarn {

class modem_message_t {
public:
	enum class message_t : uint8_t {
		dummy_message = 0,
		track_id = 1,
		soundzone_id = 2,
		track_boundary = 3,
		// Little-endian signed 64-bit milliseconds: wall clock minus the
		// steady clock of the realtime field.
		time_sync = 4,
		// Reserved: the access token never goes out in clear sound.
		content_api_token = 5,
		mono = 6,
		num_message_types = 7,
	};

	enum class message_error_t : uint8_t {
		ok = 0,
		incomplete_magic,
		incomplete_header,
		invalid_magic,
		invalid_type,
		mismatch_type,
		message_empty,
		message_too_long,
		message_incomplete,
		message_malformed,
	};

	static constexpr size_t HEADER_BYTES = 18;
	static constexpr size_t MAX_PAYLOAD = 764;
	// More than the largest message, so a build never reallocates.
	static constexpr size_t RESERVED_BYTES = 783;

	// The dummy message: the magic, zeros and the CRC.
	modem_message_t();

	// Rewrites the message; on an error it is left unchanged.
	message_error_t build(message_t type, uint32_t sample_counter, uint32_t realtime, const uint8_t *payload,
			      size_t length);

	// The check a message gets when it is about to be sent.
	message_error_t check_header() const;

	// The payload as text for a whole track id, sound zone id or dummy
	// message; "not-a-string" for anything else.
	std::string text() const;

	const std::vector<uint8_t> &bytes() const noexcept { return bytes_; }
	size_t size() const noexcept { return bytes_.size(); }
	void clear() noexcept { bytes_.clear(); }
	// Byte 12; meaningful only when the header checks out.
	message_t type() const noexcept { return static_cast<message_t>(bytes_[12]); }

private:
	std::vector<uint8_t> bytes_;
};

std::ostream &operator<<(std::ostream &out, modem_message_t::message_t type);
std::ostream &operator<<(std::ostream &out, modem_message_t::message_error_t error);
std::string to_string(modem_message_t::message_t type);
std::string to_string(modem_message_t::message_error_t error);

// The sample counter n samples after base: it wraps, and skips the largest
// 32-bit value, which a receiver may take for "no counter".
uint32_t modem_sample_counter_after(uint32_t base, uint64_t n) noexcept;

} // namespace qarn
