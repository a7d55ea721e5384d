#pragma once

// Keeps secrets out of every log output. The log module passes each record
// through redact_log_entry before it is cut to size or buffered, so no
// handler, no buffer view and no emergency line ever sees a secret.
//
// Two kinds of secret are masked:
// - values registered by their owners (configured passwords and keys, access
//   and refresh tokens): every occurrence, wherever it appears;
// - values recognisable by their form: bearer and basic credentials, JSON Web
//   Tokens, the password of a URL, and any value named by a key that says it
//   is a secret ("access_token": "...", password=..., token: '...').

#include "qarn/log/log_entry.h"

#include <string>
#include <string_view>
#include <vector>

namespace qarn {

inline constexpr std::string_view LOG_REDACTED = "[REDACTED]";

// Shorter registered values are ignored: masking every occurrence of a two
// or three letter text would mangle every record and hide nothing.
inline constexpr size_t LOG_SECRET_MIN_LENGTH = 4;

// Replaces the values registered under owner ("config", "auth", ...); an
// empty list removes them. Any thread.
void set_log_secrets(const std::string &owner, std::vector<std::string> values);

// Whether a key names a secret (case-insensitive: "token", "password",
// "passwd", "secret", "credential", "authorization", "api_key", "apikey",
// "access_code").
bool is_secret_key(std::string_view key) noexcept;

// Masks every secret in text; true when something was masked.
bool redact_log_text(std::string &text);

// Masks every secret in the record's texts, values and error messages,
// keeping its byte estimate in step.
void redact_log_entry(log_entry &entry);

} // namespace qarn
