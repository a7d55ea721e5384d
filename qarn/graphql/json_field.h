#pragma once

// Reading one value at a key path of a reply without letting the JSON
// library's exceptions out: the value, or a json_parse_error with a uniform
// message, the reply's text for logging and the caller's place. Nothing is
// logged here; callers decide.

#include "util/ffl.h"
#include "qarn/log/json_log.h"

#include "util/nlohmann_json.h"

#include <initializer_list>
#include <typeinfo>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qarn {

// Either the value read or why it could not be read.
template <typename T>
class json_field {
public:
	static json_field of(T value) { return json_field(std::in_place_index<0>, std::move(value)); }
	static json_field failed(json_parse_error error) { return json_field(std::in_place_index<1>, std::move(error)); }

	bool has_value() const noexcept { return state_.index() == 0; }
	explicit operator bool() const noexcept { return has_value(); }
	// Only when has_value().
	T &value() & { return *std::get_if<0>(&state_); }
	T &&value() && { return std::move(*std::get_if<0>(&state_)); }
	// Only when !has_value().
	const json_parse_error &error() const { return *std::get_if<1>(&state_); }

private:
	template <size_t I, typename V>
	json_field(std::in_place_index_t<I> index, V &&v) : state_(index, std::forward<V>(v))
	{
	}

	std::variant<T, json_parse_error> state_;
};

using json_keys = std::initializer_list<std::string_view>;

// "a.b.c".
std::string json_keys_joined(json_keys keys);

// The value at the path, read by the type's from_json; the first error of
// the path or the reader, with the whole input for the log.
template <typename T>
json_field<T> get_json_field(const nlohmann::json &value, qarn_ffl ffl, json_keys keys)
{
	try {
		const nlohmann::json *at = &value;
		for (std::string_view key : keys)
			at = &at->at(std::string(key));
		return json_field<T>::of(at->get<T>());
	} catch (const nlohmann::json::exception &e) {
		return json_field<T>::failed({"Failed to get json field " + json_keys_joined(keys) + " into " +
						      typeid(T).name() + ": " + e.what(),
					      json_dump_for_log(value), ffl});
	}
}

// The value at the path, copied (a JSON null included).
json_field<nlohmann::json> get_json_field_json(const nlohmann::json &value, qarn_ffl ffl, json_keys keys);
// The value at the path, which must be a JSON string.
json_field<std::string> get_json_field_string(const nlohmann::json &value, qarn_ffl ffl, json_keys keys);

} // namespace qarn
