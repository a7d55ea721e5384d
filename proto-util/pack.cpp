/*
 * Serializes messages so that their text fields are valid UTF-8, and wraps them in or takes them
 * out of an Any. The bytes are written first and checked afterwards, so only a message with bad
 * text pays for a copy and a second pass. Packing goes through the same check; unpacking compares
 * the type name before it parses.
 */
#include "proto-util/pack.h"

#include "proto-util/utf8_clean.h"
#include "qarn/log/log.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>

namespace qarn {

bool serialize_with_clean_text(const google::protobuf::Message &message, std::string &out)
{
	// The caller's string may already hold bytes, such as room for a prefix; only what follows
	// them is checked or replaced.
	const size_t start = out.size();
	if (!message.AppendToString(&out))
		return false;
	const std::string_view written = std::string_view(out).substr(start);
	if (serialized_text_is_utf8(message.GetDescriptor(), written))
		return true;

	// The message is const, so the cleaning is done on a copy.
	const std::unique_ptr<google::protobuf::Message> copy(message.New());
	copy->CopyFrom(message);
	std::string names;
	for (const std::string &name : clean_invalid_utf8(*copy)) {
		if (!names.empty())
			names += ", ";
		names += name;
	}
	QARN_LOG(LOG_CORVO, log_severity::WARN)
		.append_cstr("Text that is not UTF-8 stored with its bad bytes replaced by '?' in ")
		.append_string(std::move(names));
	out.resize(start);
	return copy->AppendToString(&out);
}

[[nodiscard]] ret_t qarn_pack_from(google::protobuf::Any &any, const google::protobuf::Message &message)
{
	// As Any::PackFrom, with the text check in between.
	std::string value;
	if (!serialize_with_clean_text(message, value))
		return QARN_RET(FAIL_BAD_DATA, "failed to pack from data");
	any.set_type_url("type.googleapis.com/" + message.GetDescriptor()->full_name());
	any.set_value(std::move(value));
	return {};
}

[[nodiscard]] ret_t qarn_unpack_to(const google::protobuf::Any &any, google::protobuf::Message &message)
{
	const std::string &url = any.type_url();
	const std::string &name = message.GetDescriptor()->full_name();
	const size_t slash = url.rfind('/');
	// Only the name after the last slash has to match; the prefix before it is not compared.
	if (slash == std::string::npos || std::string_view(url).substr(slash + 1) != name ||
	    !message.ParseFromString(any.value()))
		return QARN_RET(FAIL_BAD_DATA, "failed to unpack data");
	return {};
}

} // namespace qarn
