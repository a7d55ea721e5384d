/*
 * Joins key paths for error messages and gives get_json_field two ready-made forms.
 */
#include "qarn/graphql/json_field.h"

namespace qarn {

std::string json_keys_joined(json_keys keys)
{
	std::string out;
	for (std::string_view key : keys) {
		// Tests the text built so far, so no dot leads; an empty path gives an empty string.
		if (!out.empty())
			out += '.';
		out += key;
	}
	return out;
}

json_field<nlohmann::json> get_json_field_json(const nlohmann::json &value, qarn_ffl ffl, json_keys keys)
{
	return get_json_field<nlohmann::json>(value, ffl, keys);
}

json_field<std::string> get_json_field_string(const nlohmann::json &value, qarn_ffl ffl, json_keys keys)
{
	return get_json_field<std::string>(value, ffl, keys);
}

} // namespace qarn
