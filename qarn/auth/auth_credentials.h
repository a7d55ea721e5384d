#pragma once

// What the device signs in with, and the names the module gives its kinds
// and its outcomes. Plain values; any thread.

#include "qarn/interfaces/auth_interface.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qarn {

// Factory credentials: the vendor's secret and the device's own id.
struct hardware_vendor_device {
	std::string vendor_secret;
	std::string device_id;
};

// Paired by code: the token lives with the host and is asked for when needed.
struct soft_paired_device {};

using auth_credentials = std::variant<hardware_vendor_device, soft_paired_device>;

// no_credentials while none are held.
auth_type auth_type_of(const std::optional<auth_credentials> &credentials) noexcept;

// FNV-1a over the kind (four bytes, least significant first) and, for
// factory credentials, the device id and then the secret: a changed secret,
// id or kind changes it, a new pairing token does not.
uint32_t compute_cred_hash(const std::optional<auth_credentials> &credentials) noexcept;

// "hardware_vendor_device", "soft_paired_device", "no_credentials"; any other
// value is written as "soft_paired_device".
const char *auth_type_to_json(auth_type type) noexcept;
// "DEVICE_ID", "SOFT_PAIR", "NO_CREDENTIALS"; "UNKNOWN" for any other.
const char *auth_type_name(auth_type type) noexcept;

// The reason's text for logs and messages; "UNKNOWN" for a value without one.
const char *auth_reason_name(auth_reason_t reason) noexcept;

} // namespace qarn
