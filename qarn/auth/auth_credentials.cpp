#include "qarn/auth/auth_credentials.h"

#include "util/string.h"

#include <array>
#include <string_view>

namespace qarn {
namespace {

// Any fixed value serves, as long as saving and checking use the same one.
constexpr uint32_t CRED_HASH_BASIS = 0x811c9dc5u;

struct reason_name {
	auth_reason_t reason;
	const char *text;
};

// REASON_SOUNDZONE_SUCCESSFUL has no text of its own.
constexpr std::array<reason_name, 12> REASON_NAMES{{
	{REASON_SUCCESSFUL, "SUCCESSFUL"},
	{REASON_UNAUTHORIZED_401, "401 UNAUTHORIZED - STOPPING ALL MUSIC"},
	{REASON_FORBIDDEN_403, "403 FORBIDDEN - STOPPING ALL MUSIC"},
	{REASON_NOT_BUSINESS_ACCOUNT_406, "406 - NOT A BUSINESS ACCOUNT SO NO SOUNDZONE - STOPPING ALL MUSIC"},
	{REASON_NO_CREDENTIALS, "NO CREDENTIALS"},
	{REASON_NO_SOUNDZONE, "NO SOUNDZONE"},
	{REASON_BAD_CONNECTION, "BAD CONNECTION"},
	{REASON_BAD_RESPONSE, "BAD RESPONSE"},
	{REASON_BAD_RESPONSE_CODE, "BAD RESPONSE CODE"},
	{REASON_NO_DEVICE_ID, "NO DEVICE ID"},
	{REASON_UNKNOWN, "UNKNOWN"},
	{REASON_OLD_VERSION, "OLD VERSION - STOPPING ALL MUSIC"},
}};

} // namespace

auth_type auth_type_of(const std::optional<auth_credentials> &credentials) noexcept
{
	if (!credentials)
		return auth_type::no_credentials;
	return std::holds_alternative<hardware_vendor_device>(*credentials) ? auth_type::hardware_vendor_device
									    : auth_type::soft_paired_device;
}

uint32_t compute_cred_hash(const std::optional<auth_credentials> &credentials) noexcept
{
	const auto type = static_cast<uint32_t>(auth_type_of(credentials));
	const std::array<unsigned char, 4> type_bytes{static_cast<unsigned char>(type & 0xff),
						      static_cast<unsigned char>((type >> 8) & 0xff),
						      static_cast<unsigned char>((type >> 16) & 0xff),
						      static_cast<unsigned char>((type >> 24) & 0xff)};
	uint32_t hash = fnv1a_32_bytes(CRED_HASH_BASIS, type_bytes.data(), type_bytes.size());
	if (credentials)
		if (const auto *hardware = std::get_if<hardware_vendor_device>(&*credentials)) {
			hash = fnv1a_32_string(hash, hardware->device_id);
			hash = fnv1a_32_string(hash, hardware->vendor_secret);
		}
	return hash;
}

const char *auth_type_to_json(auth_type type) noexcept
{
	switch (type) {
	case auth_type::hardware_vendor_device:
		return "hardware_vendor_device";
	case auth_type::no_credentials:
		return "no_credentials";
	default:
		return "soft_paired_device";
	}
}

const char *auth_type_name(auth_type type) noexcept
{
	switch (type) {
	case auth_type::no_credentials:
		return "NO_CREDENTIALS";
	case auth_type::hardware_vendor_device:
		return "DEVICE_ID";
	case auth_type::soft_paired_device:
		return "SOFT_PAIR";
	}
	return "UNKNOWN";
}

const char *auth_reason_name(auth_reason_t reason) noexcept
{
	for (const reason_name &entry : REASON_NAMES)
		if (entry.reason == reason)
			return entry.text;
	return "UNKNOWN";
}

} // namespace qarn
