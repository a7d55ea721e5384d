#include "qarn/config_remote.h"

#include "qarn/config.h"
#include "qarn/log/log.h"
#include "util/json.h"

#include <json-c/json_object.h>

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>

namespace qarn {
namespace {

// What a zone, location, account or device record may set: the sound, the
// schedule and shuffle rules, the cache budget, reporting periods and the
// flags the back end hands out. Hosts, proxy, web server, log filters,
// directories, identity, credentials, crash reporting, upgrades and test
// switches are left to the device's own levels.
constexpr std::array<std::string_view, 47> allowed_keys = {
	"bitrate",
	"capabilities",
	"channel_db_purge_timeout_secs",
	"collection_purge_timeout_secs",
	"collection_unload_timeout_secs",
	"compress",
	"confirm_playing_threshold_seconds",
	"crossfade",
	"crossfade_length",
	"crossfade_on_skip",
	"default_play_mode",
	"default_volume",
	"discoverable",
	"diskcache_max_mb",
	"diskcache_remain_mb",
	"display_name",
	"download_images",
	"eq",
	"feature_flags",
	"filter_explicit",
	"history_tracks",
	"loudness",
	"modem",
	"modem_frame_length",
	"modem_gain",
	"modem_samples_per_symbol",
	"mono",
	"online_filter_change_threshold",
	"online_filter_repeating_change_threshold",
	"play_silence",
	"playback_plan",
	"playback_volume",
	"prefetch",
	"product_limitation",
	"reinit_time_limit",
	"restrict_discover_music",
	"scheduler",
	"shuffle",
	"staff_control",
	"stats_log_interval_h",
	"stats_prometheus_push_enabled",
	"stats_prometheus_push_interval_m",
	"target_playback_plan_version",
	"timeline",
	"track_beep",
	"track_did_start_length_ms",
	"volume_eq",
};

static_assert(std::is_sorted(allowed_keys.begin(), allowed_keys.end()));

// Keys the built-in configuration does not hold but a remote level
// carries: the flags the loaders copy in, and the volume the zone seeds.
bool check_unlisted(std::string_view key, json_object *value)
{
	if (key == "feature_flags")
		return json_object_is_type(value, json_type_object) || json_object_is_type(value, json_type_null);
	if (key == "playback_volume") {
		if (!json_object_is_type(value, json_type_int))
			return false;
		const int64_t v = json_object_get_int64(value);
		return v >= 0 && v <= 100;
	}
	return false;
}

void log_refused(std::string_view key, std::string_view source, const std::string &why)
{
	QARN_LOG(LOG_CORVO, log_severity::WARN)
		.append_string(fmt::sprintf("Setting '%s' from %s refused: %s", std::string(key), std::string(source), why));
}

} // namespace

bool remote_setting_allowed(std::string_view key) noexcept
{
	return std::binary_search(allowed_keys.begin(), allowed_keys.end(), key);
}

json_ptr filter_remote_settings(const qarn_config &config, json_object *settings, std::string_view source)
{
	json_ptr out = json_make_object();
	if (settings == nullptr || json_object_is_type(settings, json_type_null))
		return out;
	if (!json_object_is_type(settings, json_type_object)) {
		log_refused("settings", source, "not an object");
		return out;
	}
	json_object_object_foreach(settings, key, value)
	{
		const std::string_view name = key;
		if (!remote_setting_allowed(name)) {
			log_refused(name, source, "not a setting a remote level may change");
			continue;
		}
		if (name == "feature_flags" || name == "playback_volume") {
			if (!check_unlisted(name, value)) {
				log_refused(name, source, "value out of its range or of the wrong type");
				continue;
			}
		} else {
			const char *keys[] = {key, nullptr};
			if (ret_t r = config.check_setting(keys, value)) {
				log_refused(name, source, r->get_message());
				continue;
			}
		}
		json_object_object_add(out.get(), key, json_deep_copy(value).release());
	}
	return out;
}

} // namespace qarn
