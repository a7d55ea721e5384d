#pragma once

// The device error codes: names, readable names, the notification errors
// with their titles and levels. Fixed at build time; any thread.

#include "qarn/interfaces/error_set_interface.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qarn {

struct error_code_name {
	int32_t code;
	std::string_view name;
};

struct notification_error {
	int32_t code;
	int32_t level;
	std::string_view title;
};

// One entry per assigned code, in ascending order.
std::span<const error_code_name> error_code_names();
// In the order the troubles list shows them.
std::span<const notification_error> notification_errors();

// Whether the number names a code (0 included).
bool is_assigned_error_code(int32_t code) noexcept;
// "DEVICE_ERROR_NO_ERROR" for a number without a name.
const std::string &error_code_to_name(int32_t code);
// The code of exactly that name; 0 for any other text.
int32_t error_code_from_name(std::string_view name) noexcept;
// "DISKCACHE FULL" for DEVICE_ERROR_DISKCACHE_FULL.
std::string error_code_display_name(int32_t code);
// Empty for a code that is not a notification error.
const std::string &error_code_title(int32_t code);
int32_t error_code_level(int32_t code) noexcept;

} // namespace qarn
