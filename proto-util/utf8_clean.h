#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Descriptor;
class Message;
}

namespace qarn {

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool utf8_is_valid(std::string_view text) noexcept;

// Replaces every byte of each ill-formed sequence by '?'. One byte for one
// keeps the length, so texts that fit a fixed buffer still fit it.
void utf8_clean(std::string &text);

// Full names of the string fields, in this message and the messages it holds,
// whose text is not UTF-8; empty when every text is fine. Bytes fields and the
// values of Any are not looked into: an Any is filled from a message that was
// cleaned when it was packed.
std::vector<std::string> find_invalid_utf8(const google::protobuf::Message &message);

// The same test on a serialization of a message of the type: cheaper than
// walking the message, since the bytes are made anyway.
bool serialized_text_is_utf8(const google::protobuf::Descriptor *type, std::string_view bytes);

// Cleans every string field that is not UTF-8; returns their full names.
std::vector<std::string> clean_invalid_utf8(google::protobuf::Message &message);

} // namespace qarn
