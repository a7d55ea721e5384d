#pragma once

// Credentials in views of the configuration. Any thread.

#include <string>
#include <string_view>

struct json_object;

namespace qarn {

// What a view shows in place of a credential.
inline constexpr std::string_view CONFIG_MASK = "********";

// In a dump of qarn_config::to_json (an object per level), replaces with
// CONFIG_MASK every non-empty text of a setting that holds a credential:
// "vendor_secret", "soft_pair_key", "qarn_password", "sentry_dsn" below
// "exception_handler", and any setting whose name says it is a secret
// ("token", "password", ...), at any depth; and the password inside the
// "proxy_server" URL.
void mask_config_credentials(json_object *dump);

// Whether the setting key below parent (empty at the top) holds a credential,
// by the rules above.
bool is_credential_setting(std::string_view parent, std::string_view key);
// The same for a dotted setting name ("exception_handler.sentry_dsn").
bool is_credential_path(std::string_view dotted);

// The URL with the password of its user part replaced by CONFIG_MASK.
std::string mask_url_password(std::string_view url);

} // namespace qarn
