#pragma once

#include "util/ret_value.h"

#include <memory>

namespace google::protobuf {
class Any;
class Message;
}

namespace qarn {

// Packs the message into the Any under the default type-URL prefix and the
// message's full name ("type.googleapis.com/qarn.session_module_data").
// Text that is not UTF-8 is cleaned first (and logged), so the stored entry
// can always be read back. FAIL_BAD_DATA "failed to pack from data".
ret_t qarn_pack_from(google::protobuf::Any &any, const google::protobuf::Message &message);

// Succeeds when the Any's type URL ends in "/" and the message's full name and
// its value parses into the message. FAIL_BAD_DATA "failed to unpack data".
ret_t qarn_unpack_to(const google::protobuf::Any &any, google::protobuf::Message &message);

// The message itself, or a copy of it whose text fields that are not UTF-8
// have been cleaned, with a WARN record naming them. Serializing writers call
// it so that no record they write fails to parse later.
class utf8_clean_view {
public:
	explicit utf8_clean_view(const google::protobuf::Message &message);
	~utf8_clean_view();
	utf8_clean_view(const utf8_clean_view &) = delete;
	utf8_clean_view &operator=(const utf8_clean_view &) = delete;

	const google::protobuf::Message &get() const noexcept { return *view_; }

private:
	const google::protobuf::Message *view_;
	std::unique_ptr<google::protobuf::Message> copy_;
};

} // namespace qarn
