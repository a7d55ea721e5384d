#include "qarn/playback_api/client_info.h"

#include "qarn/log/log.h"

#include <fmt/printf.h>
#include "util/nlohmann_json.h"

#include <array>
#include <utility>

namespace qarn {

qarn_client_type qarn_client_type_from_device_type(std::string_view device_type)
{
	static constexpr std::array<std::pair<std::string_view, qarn_client_type>, 5> table{{
		{"screen", qarn_client_type::Desktop},
		{"desktop", qarn_client_type::Desktop},
		{"other", qarn_client_type::Desktop},
		{"embedded", qarn_client_type::Embedded},
		{"mobile", qarn_client_type::Mobile},
	}};
	for (const auto &[text, type] : table)
		if (text == device_type)
			return type;
	if (log_enabled(LOG_CORVO, log_severity::WARN))
		log_builder(LOG_CORVO, log_severity::WARN, QARN_FFL,
			    fmt::sprintf("Unknown device type '%s', falling back to default client type",
					 std::string(device_type)));
	return qarn_client_type::Desktop;
}

void to_json(nlohmann::json &out, qarn_client_type type)
{
	static constexpr std::array<const char *, 6> names{"Debug", "Desktop", "Embedded", "Mobile", "Stream", "Web"};
	const auto slot = static_cast<size_t>(type);
	out = slot < names.size() ? names[slot] : names[0];
}

void to_json(nlohmann::json &out, const qarn_client_info &info)
{
	out = {{"type", info.type}, {"name", info.name}, {"description", info.description}};
}

} // namespace qarn
