#pragma once

// The forms of one setting of the configuration page: set it at the Runtime
// level and, where a Runtime value exists, clear it. Objects give a form per
// member. Application thread.

#include <json-c/json_object.h>

#include <string>

namespace qarn {

// merged is the setting's value with its credentials already masked; runtime
// its Runtime value, or null.
void render_setting_forms(std::string &out, const std::string &key, json_object *merged, json_object *runtime);

} // namespace qarn
