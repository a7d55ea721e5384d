/*
 * Works out where the cache lives from "diskcache_dir" and "profile". Each is looked up by
 * device_setting() in the device's own levels, then judged by checked_setting(), which falls back
 * to the DEFAULT level on refusal. configured_cache_directory() joins the results, and
 * absolute_cache_directory() can then anchor a relative path at the working directory.
 */
#include "qarn/diskcache/cache_directory.h"

#include "qarn/config.h"
#include "qarn/diskcache/diskcache_name.h"
#include "qarn/log/log.h"
#include "qarn/port_unix.h"
#include "util/json.h"

#include <algorithm>
#include <array>

namespace qarn {
namespace {

// Highest precedence first.
constexpr std::array<config_level, 4> DEVICE_LEVELS{config_level::RUNTIME, config_level::ARGUMENT,
						     config_level::FILE, config_level::DEFAULT};

// The value of a top-level key in the device's own levels; json_type_null
// in type when none holds it.
std::string device_setting(const qarn_config &config, const char *key, json_type &type)
{
	// The first level that has the key wins, even if its value is then refused; a lower level is
	// not tried before the built-in value.
	for (const config_level level : DEVICE_LEVELS) {
		const json_ptr values = config.get_level_json(level);
		json_object *value = json_get_object(values.get(), key);
		if (value == nullptr)
			continue;
		type = json_object_get_type(value);
		return json_get_string(values.get(), key);
	}
	type = json_type_null;
	return {};
}

// A checked setting, or the built-in value when the configured one fails.
std::string checked_setting(const qarn_config &config, const char *key, ret_t (*check)(std::string_view))
{
	json_type type = json_type_null;
	std::string value = device_setting(config, key, type);
	// A number or object is refused by type, because json_get_string alone would not show that the
	// value was no text. A key found nowhere goes to the check as an empty text.
	ret_t refused = type == json_type_string || type == json_type_null
				? check(value)
				: QARN_RET(FAIL_PARAM, "%s must be a text", key);
	if (!refused)
		return value;
	const json_ptr defaults = config.get_level_json(config_level::DEFAULT);
	std::string fallback = json_get_string(defaults.get(), key);
	QARN_LOG(LOG_DISKCACHE, log_severity::ERROR)
		.append_cstr("Refusing the setting ")
		.append_kv({"setting", key})
		.append_cstr(", using '")
		.append_string(fallback)
		.append_cstr("': ")
		.append_ret(refused);
	return fallback;
}

} // namespace

ret_t check_cache_directory(std::string_view directory)
{
	if (directory.empty())
		return QARN_RET(FAIL_PARAM, "The cache directory is empty");
	size_t start = 0;
	// Compares whole components, so "a..b" passes. The loop also covers the part after the last
	// slash: for "a/.." it looks at "a", then from position 2 at "..", and refuses.
	while (start <= directory.size()) {
		const size_t slash = std::min(directory.find('/', start), directory.size());
		if (directory.substr(start, slash - start) == "..")
			return QARN_RET(FAIL_PARAM, "The cache directory '%s' steps out with \"..\"", directory);
		start = slash + 1;
	}
	return {};
}

ret_t check_profile(std::string_view profile)
{
	if (!is_file_name_text(profile))
		return QARN_RET(FAIL_PARAM, "The profile '%s' may hold only letters, digits and '-_.'", profile);
	return {};
}

std::string configured_cache_directory(const qarn_config &config)
{
	std::string directory = checked_setting(config, "diskcache_dir", check_cache_directory);
	const std::string profile = checked_setting(config, "profile", check_profile);
	// "cache" with the profile "kitchen" becomes "cache_kitchen", a sibling of "cache" and not a
	// directory below it.
	if (!profile.empty())
		directory += "_" + profile;
	return directory;
}

std::string absolute_cache_directory(const std::string &directory)
{
	if (is_absolute_path(directory))
		return directory;
	char cwd[1024] = {};
	if (ret_t failed = qarn_getcwd(cwd, sizeof(cwd))) {
		QARN_LOG_FAILURE(failed, LOG_CORVO, log_severity::ERROR);
		cwd[0] = '\0';
	}
	return std::string(cwd) + "/" + directory;
}

} // namespace qarn
