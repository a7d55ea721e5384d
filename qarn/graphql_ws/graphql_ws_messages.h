#pragma once

// The texts of the graphql-transport-ws protocol that need more than a
// lookup: subscription ids, the errors of an "error" message and messages
// shown in log records.
// Threads: plain functions of their arguments.

#include "qarn/http/url.h"
#include "util/ret_value.h"

#include "util/nlohmann_json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

// The protocol's subprotocol name and the close code of a protocol error.
inline constexpr const char *GRAPHQL_TRANSPORT_WS = "graphql-transport-ws";
constexpr uint16_t GRAPHQL_WS_CLOSE_BAD_REQUEST = 4400;

// A decimal 32-bit signed integer, blanks around it and a leading sign
// allowed; none for anything else, an empty text or an overflow.
std::optional<int32_t> parse_subscription_id(std::string_view text) noexcept;

// An "error" message may list any number of errors; a result chain holds
// this many of them and one line that counts the rest.
constexpr size_t GRAPHQL_WS_ERRORS_SHOWN = 8;

// The failure of an "error" message from its payload, the array of GraphQL
// errors the protocol defines: one FAIL_BAD_DATA for each of the first
// GRAPHQL_WS_ERRORS_SHOWN errors ("code: message" with an extensions.code,
// else the message; each text cut like a log text; "Unknown error" without
// one), the last of them at the head of the chain, and above it, when there
// are more, one "... and N more errors". A payload that is no array, or an
// empty one, gives the single "Unknown error".
ret_t graphql_errors_to_ret(const nlohmann::json &payload, qarn_ffl ffl);

// The compact text of a message: members in key order, no white space; text
// that is no UTF-8 is replaced rather than refused.
std::string graphql_message_text(const nlohmann::json &message);

// The message as compact JSON, the values of a "connection_init" payload and
// the whole payload of a "next" masked, cut like any log text
// (truncate_for_log).
std::string graphql_message_for_log(const nlohmann::json &message);

// What a log record shows of a text that does not read as a message: its
// length and its first few bytes (printable ASCII, anything else as '?'),
// short of any payload that the text may carry.
std::string graphql_unreadable_for_log(std::string_view text);

// The URL's text with its password masked.
std::string graphql_url_for_status(const http::url &url);

} // namespace qarn
