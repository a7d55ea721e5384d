#pragma once

// Typed reads of settings held as nlohmann JSON (node parameters, back-end
// objects). A missing key gives the caller's default silently; a value of a
// type that does not convert gives the default after a NOTICE record, so a
// mistyped setting is visible in the log but never stops anything.

#include "util/nlohmann_json.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

namespace detail {

// The value at the end of the key path; null when a key is missing or a step
// is no object.
const nlohmann::json *nlohmann_find(const nlohmann::json &value, std::initializer_list<std::string_view> keys);

// Conversions of one value; none when its type does not convert. Numbers
// accept integers, unsigned integers and floating values (floating values
// become integers by truncation toward zero, saturated to the type's range,
// and a float takes a double beyond its range as its largest finite value);
// float, int and unsigned accept booleans as 0 or 1 too; bool accepts only
// booleans and text only strings.
std::optional<bool> nlohmann_convert_bool(const nlohmann::json &value);
std::optional<int32_t> nlohmann_convert_int(const nlohmann::json &value);
std::optional<uint32_t> nlohmann_convert_unsigned(const nlohmann::json &value);
std::optional<int64_t> nlohmann_convert_int64(const nlohmann::json &value);
std::optional<float> nlohmann_convert_float(const nlohmann::json &value);
std::optional<double> nlohmann_convert_double(const nlohmann::json &value);
std::optional<std::string> nlohmann_convert_string(const nlohmann::json &value);

void nlohmann_log_mismatch(std::initializer_list<std::string_view> keys, const char *type_name);

template <typename T>
struct nlohmann_reader;

#define QARN_NLOHMANN_READER(type, fn, text)                                                               \
	template <>                                                                                        \
	struct nlohmann_reader<type> {                                                                     \
		static constexpr const char *name = text;                                                  \
		static std::optional<type> convert(const nlohmann::json &value) { return fn(value); }      \
	};
QARN_NLOHMANN_READER(bool, nlohmann_convert_bool, "bool")
QARN_NLOHMANN_READER(int32_t, nlohmann_convert_int, "int")
QARN_NLOHMANN_READER(uint32_t, nlohmann_convert_unsigned, "unsigned")
QARN_NLOHMANN_READER(int64_t, nlohmann_convert_int64, "int64")
QARN_NLOHMANN_READER(float, nlohmann_convert_float, "float")
QARN_NLOHMANN_READER(double, nlohmann_convert_double, "double")
QARN_NLOHMANN_READER(std::string, nlohmann_convert_string, "string")
#undef QARN_NLOHMANN_READER

} // namespace detail

// nlohmann_get_with_default(params, 0.7, "echo", "amount"): the value at the
// key path as T, else def (see the top of this file).
template <typename T, typename... Keys>
T nlohmann_get_with_default(const nlohmann::json &value, T def, const Keys &...keys)
{
	static_assert(sizeof...(Keys) > 0, "a key path has at least one key");
	const std::initializer_list<std::string_view> path{std::string_view{keys}...};
	const nlohmann::json *found = detail::nlohmann_find(value, path);
	if (found == nullptr)
		return def;
	if (std::optional<T> converted = detail::nlohmann_reader<T>::convert(*found))
		return *converted;
	detail::nlohmann_log_mismatch(path, detail::nlohmann_reader<T>::name);
	return def;
}

} // namespace qarn
