#pragma once

#include "util/ret_value.h"

#include <string>

namespace google::protobuf {
class Any;
class Message;
}

namespace qarn {

// Packs the message into the Any under the default type-URL prefix and the
// message's full name ("type.googleapis.com/qarn.session_module_data").
// Text that is not UTF-8 is cleaned first (and logged), so the stored entry
// can always be read back. FAIL_BAD_DATA "failed to pack from data".
[[nodiscard]] ret_t qarn_pack_from(google::protobuf::Any &any, const google::protobuf::Message &message);

// Succeeds when the Any's type URL ends in "/" and the message's full name and
// its value parses into the message. FAIL_BAD_DATA "failed to unpack data".
[[nodiscard]] ret_t qarn_unpack_to(const google::protobuf::Any &any, google::protobuf::Message &message);

// Appends the message's serialization to the text. Text fields that are not
// UTF-8 are cleaned in what is written, with a WARN record naming them, so
// that no stored record fails to parse later. False when the message cannot
// be serialized.
bool serialize_with_clean_text(const google::protobuf::Message &message, std::string &out);

} // namespace qarn
