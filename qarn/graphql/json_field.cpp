#include "qarn/graphql/json_field.h"

#include <fmt/printf.h>

#include <typeinfo>

namespace qarn {
namespace {

std::string json_keys_joined(json_keys keys)
{
	std::string out;
	for (std::string_view key : keys) {
		if (!out.empty())
			out += '.';
		out += key;
	}
	return out;
}

template <typename T>
json_field<T> read_json_field(const nlohmann::json &value, qarn_ffl ffl, json_keys keys)
{
	try {
		const nlohmann::json *at = &value;
		for (std::string_view key : keys)
			at = &at->at(std::string(key));
		return json_field<T>::of(at->get<T>());
	} catch (const nlohmann::json::exception &e) {
		return json_field<T>::failed({fmt::sprintf("Failed to get json field %s into %s: %s",
							   json_keys_joined(keys), typeid(T).name(), e.what()),
					      json_dump_for_log(value), ffl});
	}
}

} // namespace

json_field<nlohmann::json> get_json_field_json(const nlohmann::json &value, qarn_ffl ffl, json_keys keys)
{
	return read_json_field<nlohmann::json>(value, ffl, keys);
}

json_field<std::string> get_json_field_string(const nlohmann::json &value, qarn_ffl ffl, json_keys keys)
{
	return read_json_field<std::string>(value, ffl, keys);
}

} // namespace qarn
