/*
 * Walks a key path through a JSON document and converts the value found there to a fixed C++ type.
 * nlohmann_find locates the value, a nlohmann_convert_* function turns it into an optional, and
 * nlohmann_log_mismatch records a value that was found but did not convert. Numbers outside the
 * target's range are clamped rather than refused, so an empty optional means a wrong type, not a
 * number that was too large.
 */
#include "qarn/util/nlohmann_get.h"

#include "qarn/log/log.h"

#include <cmath>
#include <limits>

namespace qarn::detail {
namespace {

template <typename Int>
Int saturate_json_number(double value)
{
	// NaN fails both range tests below and would reach the cast, which is undefined for it.
	if (std::isnan(value))
		return 0;
	if (value <= static_cast<double>(std::numeric_limits<Int>::min()))
		return std::numeric_limits<Int>::min();
	// For int64_t the limit rounds up to 2^63 as a double, one past the largest value. With >
	// instead of >=, 2^63 itself would reach the cast, where it does not fit.
	if (value >= static_cast<double>(std::numeric_limits<Int>::max()))
		return std::numeric_limits<Int>::max();
	return static_cast<Int>(value); // truncates toward zero
}

template <typename Int>
Int saturate_json_number(int64_t value)
{
	// For uint32_t the lower limit is 0, so -5 gives 0 instead of wrapping to 4294967291.
	if (value < static_cast<int64_t>(std::numeric_limits<Int>::min()))
		return std::numeric_limits<Int>::min();
	if (std::numeric_limits<Int>::max() < std::numeric_limits<int64_t>::max() &&
	    value > static_cast<int64_t>(std::numeric_limits<Int>::max()))
		return std::numeric_limits<Int>::max();
	return static_cast<Int>(value);
}

// An integer type from any JSON number, and from a boolean when allowed.
template <typename Int>
std::optional<Int> json_number_to_integer(const nlohmann::json &value, bool accept_bool)
{
	switch (value.type()) {
	case nlohmann::json::value_t::number_integer:
		return saturate_json_number<Int>(value.get<int64_t>());
	case nlohmann::json::value_t::number_unsigned: {
		const uint64_t u = value.get<uint64_t>();
		// Checked before the cast to int64_t, which would turn 2^63 negative: read as uint32_t it
		// would then clamp to 0 instead of 4294967295.
		if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
			return std::numeric_limits<Int>::max();
		return saturate_json_number<Int>(static_cast<int64_t>(u));
	}
	case nlohmann::json::value_t::number_float:
		return saturate_json_number<Int>(value.get<double>());
	case nlohmann::json::value_t::boolean:
		if (accept_bool)
			return static_cast<Int>(value.get<bool>() ? 1 : 0);
		return std::nullopt;
	default:
		return std::nullopt;
	}
}

// A double beyond the type's range (1e308 as a float) is saturated to its
// largest finite value, as integers are: the conversion itself is undefined.
template <typename Float>
Float saturate_floating(double value)
{
	constexpr auto most = static_cast<double>(std::numeric_limits<Float>::max());
	// Infinity ends up here too, even when Float is double; NaN fails both tests and stays NaN.
	if (value > most)
		return std::numeric_limits<Float>::max();
	if (value < -most)
		return std::numeric_limits<Float>::lowest();
	return static_cast<Float>(value);
}

template <typename Float>
std::optional<Float> json_number_to_floating(const nlohmann::json &value, bool accept_bool)
{
	if (value.is_number())
		return saturate_floating<Float>(value.get<double>());
	if (accept_bool && value.is_boolean())
		return static_cast<Float>(value.get<bool>() ? 1 : 0);
	return std::nullopt;
}

} // namespace

// The result points into value, so it is good only while that document lives unchanged. An empty
// path gives value itself.
const nlohmann::json *nlohmann_find(const nlohmann::json &value, std::initializer_list<std::string_view> keys)
{
	const nlohmann::json *current = &value;
	for (std::string_view key : keys) {
		// A scalar in mid-path counts as missing: "echo", "amount" on {"echo": 5} gives null,
		// hence the silent default and no mismatch record.
		if (!current->is_object())
			return nullptr;
		const auto it = current->find(key);
		if (it == current->end())
			return nullptr;
		current = &*it;
	}
	return current;
}

std::optional<bool> nlohmann_convert_bool(const nlohmann::json &value)
{
	if (value.is_boolean())
		return value.get<bool>();
	return std::nullopt;
}

std::optional<int32_t> nlohmann_convert_int(const nlohmann::json &value)
{
	return json_number_to_integer<int32_t>(value, true);
}

std::optional<uint32_t> nlohmann_convert_unsigned(const nlohmann::json &value)
{
	return json_number_to_integer<uint32_t>(value, true);
}

std::optional<int64_t> nlohmann_convert_int64(const nlohmann::json &value)
{
	return json_number_to_integer<int64_t>(value, false);
}

std::optional<float> nlohmann_convert_float(const nlohmann::json &value)
{
	return json_number_to_floating<float>(value, true);
}

std::optional<double> nlohmann_convert_double(const nlohmann::json &value)
{
	return json_number_to_floating<double>(value, false);
}

std::optional<std::string> nlohmann_convert_string(const nlohmann::json &value)
{
	if (value.is_string())
		return value.get<std::string>();
	return std::nullopt;
}

// Joins the keys with dots, so "echo", "amount" is logged as echo.amount.
void nlohmann_log_mismatch(std::initializer_list<std::string_view> keys, const char *type_name)
{
	std::string path;
	for (std::string_view key : keys) {
		if (!path.empty())
			path += '.';
		path += key;
	}
	QARN_LOG(LOG_CORVO, log_severity::NOTICE)
		.append_string("Failed to get json field " + path + " into " + type_name + ". Type mismatch detected");
}

} // namespace qarn::detail
