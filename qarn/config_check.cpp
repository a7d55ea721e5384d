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

// Dotted key paths; a "*" stands for any one member name. A crossfade
// beyond the engine's look-ahead and a target loudness above full scale make
// no sense; the output format must be one the DSP chain writes. Every size,
// count and period a remote level may set has bounds too: the timeline
// reserves its size at once and refuses every entry at none, and a period
// of nothing runs its task without pause.
constexpr setting_range setting_ranges[] = {
	{"crossfade_length", 0, 60},
	{"loudness.target_loudness", -70, 0},
	{"loudness.headroom", 0, 20},
	{"default_volume", -1, 100},
	{"output_sample_rate", 8000, 192000},
	{"output_sample_channels", 2, 2},
	{"modem_gain", 0, 1},
	{"modem_frame_length", 1, 8192},
	{"modem_samples_per_symbol", 2, 1024},
	{"timeline.size", 20, 5000},
	{"timeline.upcoming_size", 1, 50},
	{"timeline.unscrobbled_offline_storage", 100, 100000},
	{"scheduler.future_length", 1, 50},
	{"scheduler.test_additional_schedule_seconds", 0, 86400},
	{"channel_db_purge_timeout_secs", 3600, 366 * 86400},
	{"collection_purge_timeout_secs", 3600, 366 * 86400},
	{"collection_unload_timeout_secs", 10, 86400},
	{"confirm_playing_threshold_seconds", 0, 600},
	{"diskcache_max_mb", 1, 4 * 1024 * 1024},
	{"diskcache_remain_mb", 0, 1024 * 1024},
	{"online_filter_change_threshold", 0, 3600},
	{"online_filter_repeating_change_threshold", 0, 1000},
	{"reinit_time_limit", 1, 3600},
	{"stats_log_interval_h", 0.01, 24 * 7},
	{"stats_prometheus_push_interval_m", 0.1, 24 * 60},
	{"target_playback_plan_version", 0, 1000000},
	{"track_did_start_length_ms", 0, 60000},
	{"prefetch.channel_change_burst.cache_max_rotation_factor", 0, 100},
	{"prefetch.collection.channel_change_burst_seconds", 0, 7 * 86400},
	{"prefetch.etag_validity_secs", 0, 366 * 86400},
	{"shuffle.*.weight", 0, 1000},
	{"shuffle.*.dmca_min_weight", 0, 1000},
	{"shuffle.*.max", 0, 10000000},
	{"shuffle.*.exp", -100, 100},
	{"compress.attack", 0, 10000},
	{"compress.release", 0, 100000},
	{"compress.ratio", 0, 1},
	{"compress.threshold", -100, 0},
	{"compress.makeup_gain", 0, 60},
	{"eq.lg", 0, 10},
	{"eq.mg", 0, 10},
	{"eq.hg", 0, 10},
};

// Whether a dotted path matches a pattern whose "*" parts stand for any one
// member name.
bool path_matches(std::string_view pattern, std::string_view path)
{
	while (!pattern.empty() && !path.empty()) {
		const size_t pattern_dot = pattern.find('.');
		const size_t path_dot = path.find('.');
		const std::string_view want = pattern.substr(0, pattern_dot);
		if (want != "*" && want != path.substr(0, path_dot))
			return false;
		if ((pattern_dot == std::string_view::npos) != (path_dot == std::string_view::npos))
			return false;
		if (pattern_dot == std::string_view::npos)
			return true;
		pattern.remove_prefix(pattern_dot + 1);
		path.remove_prefix(path_dot + 1);
	}
	return pattern.empty() && path.empty();
}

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
		if (path_matches(range.path, path) && !(number >= range.lowest && number <= range.highest)) {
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
