// What the configuration can take from outside: the built-in configuration
// names every setting and its type, and a few settings have a range beyond
// which the player would misbehave rather than refuse.

#include "qarn/config.h"

#include <json-c/json_object.h>
#include <json-c/json_object_iterator.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace qarn {
namespace {

struct setting_range {
	std::string_view path;
	double lowest;
	double highest;
};

// Dotted key paths. A crossfade beyond the engine's look-ahead and a target
// loudness above full scale make no sense; the output format must be one
// the DSP chain writes.
constexpr setting_range setting_ranges[] = {
	{"crossfade_length", 0, 60},
	{"loudness.target_loudness", -70, 0},
	{"loudness.headroom", 0, 20},
	{"default_volume", -1, 100},
	{"output_sample_rate", 8000, 192000},
	{"output_sample_channels", 2, 2},
	{"modem_gain", 0, 1},
};

std::string dotted(qarn_config::key_array keys)
{
	std::string out;
	for (; keys != nullptr && *keys != nullptr; ++keys) {
		if (!out.empty())
			out += '.';
		out += *keys;
	}
	return out;
}

std::string value_text(json_object *value)
{
	return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
}

const char *type_wanted(json_type type) noexcept
{
	switch (type) {
	case json_type_boolean:
		return "true or false";
	case json_type_int:
		return "a whole number";
	case json_type_double:
		return "a number";
	case json_type_string:
		return "a text";
	case json_type_object:
		return "an object";
	case json_type_array:
		return "an array";
	default:
		return "nothing";
	}
}

[[nodiscard]] ret_t check_range(const std::string &path, json_object *value)
{
	const double number = json_object_get_double(value);
	for (const setting_range &range : setting_ranges)
		if (range.path == path && !(number >= range.lowest && number <= range.highest)) {
			if (range.lowest == range.highest)
				return QARN_RET(FAIL_PARAM, "Setting '%s' takes only %g, not %s", path, range.lowest,
						value_text(value));
			return QARN_RET(FAIL_PARAM, "Setting '%s' takes %g to %g, not %s", path, range.lowest,
					range.highest, value_text(value));
		}
	return {};
}

// wanted: the built-in value at path.
[[nodiscard]] ret_t check_value(const std::string &path, json_object *wanted, json_object *value)
{
	if (value == nullptr)
		return {};
	const json_type want = json_object_get_type(wanted);
	const json_type have = json_object_get_type(value);
	const bool fits = have == want || (want == json_type_double && have == json_type_int);
	if (!fits)
		return QARN_RET(FAIL_PARAM, "Setting '%s' takes %s, not %s", path, type_wanted(want), value_text(value));
	if (have == json_type_int) {
		const int64_t number = json_object_get_int64(value);
		if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
			return QARN_RET(FAIL_PARAM, "Setting '%s' takes a 32-bit number, not %s", path, value_text(value));
	}
	if (have == json_type_double && !std::isfinite(json_object_get_double(value)))
		return QARN_RET(FAIL_PARAM, "Setting '%s' takes a finite number, not %s", path, value_text(value));
	if (have == json_type_int || have == json_type_double)
		return check_range(path, value);
	if (have != json_type_object)
		return {};
	for (json_object_iterator it = json_object_iter_begin(value), end = json_object_iter_end(value);
	     !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
		const char *name = json_object_iter_peek_name(&it);
		const std::string member = path + "." + name;
		json_object *built_in = nullptr;
		if (!json_object_object_get_ex(wanted, name, &built_in) || built_in == nullptr)
			return QARN_RET(FAIL_PARAM, "There is no setting '%s'", member);
		if (ret_t r = check_value(member, built_in, json_object_iter_peek_value(&it)))
			return r;
	}
	return {};
}

} // namespace

ret_t qarn_config::check_setting(key_array keys, json_object *value) const
{
	const std::string path = dotted(keys);
	if (path.empty())
		return QARN_RET(FAIL_PARAM, "A setting needs a name");
	json_ptr built_in;
	{
		std::lock_guard lock(mutex_);
		built_in = json_deep_copy(json_get_path_keys(level_locked(config_level::DEFAULT), keys));
	}
	if (!built_in)
		return QARN_RET(FAIL_PARAM, "There is no setting '%s'", path);
	return check_value(path, built_in.get(), value);
}

ret_t qarn_config::set_checked(config_level level, json_ptr value, key_array keys)
{
	if (ret_t r = check_setting(keys, value.get()))
		return r;
	set_va(level, std::move(value), keys);
	return {};
}

} // namespace qarn
