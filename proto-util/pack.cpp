#include "proto-util/pack.h"

#include "proto-util/utf8_clean.h"
#include "qarn/log/log.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace qarn {

utf8_clean_view::utf8_clean_view(const google::protobuf::Message &message) : view_(&message)
{
	if (find_invalid_utf8(message).empty())
		return;

	copy_.reset(message.New());
	copy_->CopyFrom(message);
	const std::vector<std::string> fields = clean_invalid_utf8(*copy_);
	view_ = copy_.get();

	std::string names;
	for (const std::string &name : fields) {
		if (!names.empty())
			names += ", ";
		names += name;
	}
	QARN_LOG(LOG_CORVO, log_severity::WARN)
		.append_cstr("Text that is not UTF-8 stored with its bad bytes replaced by '?' in ")
		.append_string(std::move(names));
}

utf8_clean_view::~utf8_clean_view() = default;

ret_t qarn_pack_from(google::protobuf::Any &any, const google::protobuf::Message &message)
{
	const utf8_clean_view clean(message);
	if (!any.PackFrom(clean.get()))
		return QARN_RET(FAIL_BAD_DATA, "failed to pack from data");
	return {};
}

ret_t qarn_unpack_to(const google::protobuf::Any &any, google::protobuf::Message &message)
{
	const std::string &url = any.type_url();
	const std::string &name = message.GetDescriptor()->full_name();
	const size_t slash = url.rfind('/');
	if (slash == std::string::npos || std::string_view(url).substr(slash + 1) != name ||
	    !message.ParseFromString(any.value()))
		return QARN_RET(FAIL_BAD_DATA, "failed to unpack data");
	return {};
}

} // namespace qarn
