#pragma once

// A development machine runs the service's back end on loopback (the
// project's own, for the demo and the tests) and points a host-loaded
// player at it through one file the environment names. Nothing else can:
// the file and its CA must belong to the player's user and be writable by
// nobody else, and every host it names must be an https origin on this
// machine, so the player's traffic and tokens never go anywhere new.
//
// Called on the engine thread before the application starts.

#include "util/ret_value.h"

namespace qarn {

class qarn_config;

// "VANTREL_DEVELOPMENT_BACKEND": the path of a JSON object
// {"hosts": {"<kind>_host": "https://localhost:<port>", ...}, "ca_file": PATH,
//  "connectivity_url": "https://localhost:<port>", "settings": {KEY: VALUE, ...}};
// the settings (optional) are those a host gives at its start, e.g. the web
// interface and its port.
inline constexpr const char *DEVELOPMENT_BACKEND_VARIABLE = "VANTREL_DEVELOPMENT_BACKEND";

// Applies the file the variable names: its CA is trusted from now on beside
// the built-in bundle and its hosts and settings are written at the Argument
// level. No
// variable: nothing, and no error. A file that fails a check changes nothing
// and gives the reason; builds made without the option ignore the variable.
[[nodiscard]] ret_t apply_development_backend(qarn_config &config);

// The same for a given path (the tests' entry).
[[nodiscard]] ret_t apply_development_backend_file(qarn_config &config, const char *path);

} // namespace qarn
