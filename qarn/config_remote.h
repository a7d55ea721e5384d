#pragma once

// Settings that arrive from outside the device (the zone, location, account
// and device records, the build check, pushed changes) become a
// configuration level only through this filter: a remote record may tune
// how the player sounds and schedules, never where it connects, what it
// trusts or who it claims to be.

#include "util/json_ptr.h"

#include <cstdint>

#include <string_view>

struct json_object;

namespace qarn {

class qarn_config;
enum class config_level : int32_t;

// Whether a remote level may hold the dotted key path as a whole value.
bool remote_setting_allowed(std::string_view path) noexcept;

// A new object with the members of settings that a remote level may hold,
// object members one by one, whose values the configuration takes
// (qarn_config::check_setting: type and range); each member refused gets a
// record naming its path, the source and why, and keeps the value the
// replaced level held there, if any. The value of a key no remote level may
// hold never reaches the record. settings that is not an object gives an
// empty object, with a record.
json_ptr filter_remote_settings(const qarn_config &config, json_object *settings, std::string_view source,
				config_level replaced);

} // namespace qarn
