#include "qarn/dsp/modem_message.h"

#include <zlib.h>

#include <array>
#include <sstream>

namespace qarn {
namespace {

constexpr std::array<uint8_t, 4> MAGIC{0xDE, 0xAD, 0xBE, 0xEF};
constexpr size_t TYPE_AT = 12;
constexpr size_t UNITS_AT = 13;
constexpr size_t CRC_AT = 14;
constexpr size_t CHECKED_HEADER_BYTES = 14;
constexpr uint8_t LAST_TYPE = static_cast<uint8_t>(modem_message_t::message_t::mono);

void put_be32(uint8_t *at, uint32_t v)
{
	at[0] = static_cast<uint8_t>(v >> 24);
	at[1] = static_cast<uint8_t>(v >> 16);
	at[2] = static_cast<uint8_t>(v >> 8);
	at[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t *at)
{
	return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | uint32_t{at[3]};
}

uint32_t message_crc(const std::vector<uint8_t> &bytes)
{
	uLong crc = crc32(0L, bytes.data(), static_cast<uInt>(CHECKED_HEADER_BYTES));
	if (bytes.size() > modem_message_t::HEADER_BYTES)
		crc = crc32(crc, bytes.data() + modem_message_t::HEADER_BYTES,
			    static_cast<uInt>(bytes.size() - modem_message_t::HEADER_BYTES));
	return static_cast<uint32_t>(crc);
}

// Length units agree with the payload and the CRC is right.
bool is_whole(const std::vector<uint8_t> &bytes)
{
	if (bytes.size() < modem_message_t::HEADER_BYTES)
		return false;
	const size_t payload = bytes.size() - modem_message_t::HEADER_BYTES;
	const size_t unit_bytes = size_t{bytes[UNITS_AT]} * 3;
	return unit_bytes >= payload && unit_bytes - payload <= 2 && message_crc(bytes) == get_be32(&bytes[CRC_AT]);
}

template <typename T>
std::string streamed(T value)
{
	std::ostringstream out;
	out << value;
	return out.str();
}

} // namespace

modem_message_t::modem_message_t()
{
	bytes_.reserve(RESERVED_BYTES);
	bytes_.assign(HEADER_BYTES, 0);
	std::copy(MAGIC.begin(), MAGIC.end(), bytes_.begin());
	put_be32(&bytes_[CRC_AT], message_crc(bytes_));
}

modem_message_t::message_error_t modem_message_t::build(message_t type, uint32_t sample_counter, uint32_t realtime,
							 const uint8_t *payload, size_t length)
{
	if (length > MAX_PAYLOAD)
		return message_error_t::message_too_long;
	if (static_cast<uint8_t>(type) > LAST_TYPE)
		return message_error_t::invalid_type;
	bytes_.assign(HEADER_BYTES, 0);
	std::copy(MAGIC.begin(), MAGIC.end(), bytes_.begin());
	put_be32(&bytes_[4], sample_counter);
	put_be32(&bytes_[8], realtime);
	bytes_[TYPE_AT] = static_cast<uint8_t>(type);
	bytes_[UNITS_AT] = static_cast<uint8_t>((length + 2) / 3);
	if (length > 0)
		bytes_.insert(bytes_.end(), payload, payload + length);
	put_be32(&bytes_[CRC_AT], message_crc(bytes_));
	return message_error_t::ok;
}

modem_message_t::message_error_t modem_message_t::check_header() const
{
	if (bytes_.size() < CHECKED_HEADER_BYTES)
		return message_error_t::incomplete_header;
	if (!std::equal(MAGIC.begin(), MAGIC.end(), bytes_.begin()))
		return message_error_t::invalid_magic;
	if (bytes_[TYPE_AT] > LAST_TYPE)
		return message_error_t::invalid_type;
	return message_error_t::ok;
}

std::string modem_message_t::text() const
{
	if (check_header() != message_error_t::ok || !is_whole(bytes_))
		return "not-a-string";
	switch (type()) {
	case message_t::dummy_message:
	case message_t::track_id:
	case message_t::soundzone_id:
		return {bytes_.begin() + HEADER_BYTES, bytes_.end()};
	default:
		return "not-a-string";
	}
}

std::ostream &operator<<(std::ostream &out, modem_message_t::message_t type)
{
	using M = modem_message_t::message_t;
	switch (type) {
	case M::dummy_message: return out << "dummy_message";
	case M::track_id: return out << "track_id";
	case M::soundzone_id: return out << "soundzone_id";
	case M::track_boundary: return out << "track_boundary";
	case M::time_sync: return out << "time_sync";
	case M::content_api_token: return out << "content_api_token";
	case M::mono: return out << "mono";
	case M::num_message_types: return out << "num_message_types";
	}
	return out << "(unknown)modem_message_t::message_t";
}

std::ostream &operator<<(std::ostream &out, modem_message_t::message_error_t error)
{
	using E = modem_message_t::message_error_t;
	switch (error) {
	case E::ok: return out << "ok";
	case E::incomplete_magic: return out << "incomplete_magic";
	case E::incomplete_header: return out << "incomplete_header";
	case E::invalid_magic: return out << "invalid_magic";
	case E::invalid_type: return out << "invalid_type";
	case E::mismatch_type: return out << "mismatch_type";
	case E::message_empty: return out << "message_empty";
	case E::message_too_long: return out << "message_too_long";
	case E::message_incomplete: return out << "message_incomplete";
	case E::message_malformed: return out << "message_malformed";
	}
	return out << "(unknown)modem_message_t::message_error_t";
}

std::string to_string(modem_message_t::message_t type)
{
	return streamed(type);
}

std::string to_string(modem_message_t::message_error_t error)
{
	return streamed(error);
}

uint32_t modem_sample_counter_after(uint32_t base, uint64_t n) noexcept
{
	const auto counter = static_cast<uint32_t>(base + n);
	return counter == UINT32_MAX ? 0 : counter;
}

} // namespace qarn
