#pragma once

// Settings that arrive from outside the device (the zone, location, account
// and device records, the build check, pushed changes) become a
// configuration level only through this filter: a remote record may tune
// how the player sounds and schedules, never where it connects, what it
// trusts or who it claims to be.

#include "util/json_ptr.h"

#include <string_view>

struct json_object;

namespace qarn {

class qarn_config;

// Whether a remote level may hold the top-level key at all.
bool remote_setting_allowed(std::string_view key) noexcept;

// A new object with the members of settings that a remote level may hold and
// whose values the configuration takes (qarn_config::check_setting); each
// member left out gets a record naming the key, the source and why. The
// value of a key no remote level may hold never reaches the record.
// settings that is not an object gives an empty object, with a record.
json_ptr filter_remote_settings(const qarn_config &config, json_object *settings, std::string_view source);

} // namespace qarn
