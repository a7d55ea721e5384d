// FetchFlags data from the back end: it decodes or is refused without
// throwing, a decoded reply written back decodes as itself, and each flag's
// properties give a value only when they hold a boolean "enabled".

#include "fuzz/fuzz_target.h"
#include "qarn/flags/flags.h"
#include "util/json.h"

#include "util/nlohmann_json.h"

namespace feature_flags_reply {

using response = qarn::qarn_flags_client::qarn_flag_response;

nlohmann::json written(const response &decoded)
{
	nlohmann::json flags = nlohmann::json::array();
	for (const auto &flag : decoded.flags)
		flags.push_back({{"name", flag.name}, {"properties", flag.properties}});
	return {{"flags", {{"flags", std::move(flags)}, {"resolveToken", decoded.resolveToken}}}};
}

void check_properties(const std::string &properties)
{
	const qarn::qarn_flag_value value = qarn::qarn_flags::parse_flag_value(properties);
	if (!value)
		return;
	const nlohmann::json parsed = qarn::nlohmann_parse(properties, false);
	FUZZ_CHECK(parsed.is_object() && parsed.contains("enabled") && parsed["enabled"].is_boolean());
	FUZZ_CHECK(parsed["enabled"].get<bool>() == std::get<bool>(*value));
}

} // namespace feature_flags_reply

FUZZ_TARGET(feature_flags_reply)
{
	const nlohmann::json reply = qarn::nlohmann_parse(data, false);
	if (reply.is_discarded())
		return;
	feature_flags_reply::response decoded;
	if (!qarn::qarn_flags_client::decode_flag_response(reply, decoded))
		return;
	feature_flags_reply::response again;
	FUZZ_CHECK(qarn::qarn_flags_client::decode_flag_response(feature_flags_reply::written(decoded), again));
	FUZZ_CHECK(again.resolveToken == decoded.resolveToken && again.flags.size() == decoded.flags.size());
	for (size_t i = 0; i < decoded.flags.size(); ++i) {
		FUZZ_CHECK(again.flags[i].name == decoded.flags[i].name &&
			   again.flags[i].properties == decoded.flags[i].properties);
		feature_flags_reply::check_properties(decoded.flags[i].properties);
	}
}
