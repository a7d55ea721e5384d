/*
 * Holds the built-in settings as one JSON text and builds the DEFAULT configuration level from it.
 * default_config_text() hands out the text as written, while make_default_level() parses it into a
 * new tree on each call and then writes in the platform, the version identity and the log filters.
 * Nested values go in through set_text(), which reaches its parent object with json_ensure_path.
 * No tree is kept between calls; the caller owns the one it gets. A setting added to the text
 * therefore appears in both results, one added in make_default_level() only in the tree.
 */
#include "qarn/default_config.h"

#include "qarn/build_identity.h"
#include "qarn/log/log_tags.h"
#include "util/json.h"
#include "util/panic.h"

#include <fmt/printf.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace qarn {

// Numbers with a decimal point are doubles, the others ints: "set_runtime"
// converts its argument to the type it finds here. The trailing comma is
// accepted by json-c's reader.
static constexpr std::string_view text = R"json({
"environment": "production",
"api_host": "", "auth_host": "", "log_host": "", "radio_host": "", "build_host": "",
"content_host": "", "backoffice_host": "", "music_admin_host": "", "business_host": "",
"ws_host": "", "prometheus_host": "", "vesk_host": "", "play_admin_host": "",
"diskcache_dir": "cache", "exception_dir": ".", "log_dir": "", "sync_api_timeout": 15,
"test_data_root": ".", "test_identity": "",
"watchdog": false, "force-upgrade": false, "no-upgrade": false, "no-upgrade-check": false,
"upgrade-retry-time": 10800, "internal-upgrader": false,
"alsa_pcm_device_name": "default", "alsa_ctl_device_name": "default", "alsa_master_mixer": "Master",
"alsa_pcm_mixer": "PCM", "alsa_secondary_device_name": "",
"webserver_port": 8888, "qarn_username": "", "qarn_password": "",
"diskcache_max_mb": 5120, "diskcache_max_mb_hard": 0, "diskcache_remain_mb": 300,
"diskcache_delete_log_size": 0,
"diskcache": {"enabled": true, "instant_purge_dangeling": false},
"websocket": {"enabled": true, "loop_timeout_ms": 500, "heartbeat_ms": 60000, "session_timeout_ms": 5000},
"exception_handler": {"sentry_dsn": "", "enabled": true, "track_sessions": true},
"webserver": false, "server_time": true, "console": false,
"trigger_panic": {"qarn_load": false, "qarn_loop": false},
"default_volume": -1, "default_play_mode": "auto", "device_id": "", "device_type": "other",
"display_name": "Unnamed display_name",
"log_replies_to_file": false, "log_buffer_max_entry_size": 4096, "log_buffer_max_bytes": 262144,
"diskcache_buffer_mb": 128, "memory_limit_mb": 256, "memory_hard_limit_mb": 768,
"play_silence": false, "playback_paused": false, "fresh_session": false,
"online_filter_change_threshold": 30.0, "online_filter_repeating_change_threshold": 5,
"track_beep": false, "history_tracks": true,
"mono": false, "modem": false, "modem_gain": 0.02, "modem_samples_per_symbol": 34,
"modem_frame_length": 550, "audio_device": "", "output_sample_channels": 2,
"output_sample_rate": 44100, "dummy_audio_sample_rate": 44100, "discoverable": false,
"staff_control": false, "volume_eq": true, "track_did_start_length_ms": 0, "crossfade": true,
"crossfade_length": 5, "crossfade_on_skip": false,
"eq": {"on": false, "lg": 1.0, "mg": 1.0, "hg": 1.0},
"compress": {"on": false, "attack": 10.0, "release": 1000.0, "ratio": 0.25, "threshold": -24, "makeup_gain": 12},
"loudness": {"target_loudness": -15.0, "headroom": 1.0, "should_respect_max_peak": false},
"os_name": "Unknown Platform", "os_version": "", "proxy_server": "",
"track_request_accept": "audio/ogg", "bitrate": "",
"capabilities": {"disk_metrics": true, "download_limitation": false, "crossfade": true, "volume": true,
	"filter_explicit": true, "playback_control": true, "play_from_collection": true,
	"medium_bitrate": false, "high_bitrate": false, "volume_eq": false, "diskcache_max_mb": true,
	"blocked_tracks": true, "prefetch_play_from": true, "diskcache": true, "streaming_only": false,
	"vesk": false},
"download_images": true, "log-max-mb": 32, "log-file-max-mb": 8, "log-keep-days": 10,
"log_center_max_lines": 256,
"soft_pair_key": "", "reinit_time_limit": 30, "filter_explicit": false, "request_mock": false,
"rest_engine_mock": false, "postpone_auth_secs": 0,
"collection_unload_timeout_secs": 120, "collection_purge_timeout_secs": 3456000,
"channel_db_purge_timeout_secs": 3456000, "track_db_full_update_cycle_secs": 86400,
"track_db_boost_update_cycle_secs": 604800, "track_db_max_allowed_offline_secs": 2592000,
"app_version": {},
"request": {"max_parallel": 120, "max_errors_per_host": {"1min": 6, "10min": 20}},
"corvo_version": {"version": "unknown", "build": "unknown", "rev": "unknown"},
"sdk_version": {"version": "unknown", "build": "unknown", "rev": "unknown"},
"product_limitation": [],
"playback": {"test_stop_queue": false, "test_force_engine": "", "track_pos_event_interval_ms": 250},
"shuffle": {
	"track": {"weight": 1.0, "dmca_min_weight": 1.0, "exp": -1.5, "max": 10800, "shape": "exponential"},
	"artist": {"weight": 0.0, "dmca_min_weight": 0.25, "exp": -1.5, "max": 10800, "shape": "window"},
	"album": {"weight": 0.0, "dmca_min_weight": 0.25, "exp": -1.5, "max": 10800, "shape": "exponential"},
	"offline": {"weight": 0.0, "exp": -1.5, "max": 10},
	"random": {"weight": 0.05},
	"timeline": {"weight": 1, "exp": -1.5, "max": 32},
	"collection": {"weight": 0.035, "exp": -1.5, "max": 470},
	"prefetched_but_not_played": {"weight": 0.035},
	"enable_dmca_filtering": false},
"scheduler": {"test_fallback": false, "test_additional_schedule_seconds": 0,
	"test_force_fallback_slot": false, "enable_fallback_slot": false,
	"test_force_fallback_channel": false, "enable_fallback_channel": false,
	"enable_fallback_collection": false, "future_length": 5},
"timeline": {"size": 500, "upcoming_size": 5, "unscrobbled_offline_storage": 15000},
"prefetch": {"prefetch_play_from": false, "allow_prefetch_play_from": true,
	"channel_change_burst": {"cache_max_rotation_factor": 1.0}, "use_burst_allotment": true,
	"use_post_burst_trickle": true, "collection": {"channel_change_burst_seconds": 21600},
	"etag_validity_secs": 2592000},
"stats_log_interval_h": 1.0, "stats_prometheus_push_interval_m": 2.0,
"stats_prometheus_push_enabled": true, "restrict_discover_music": false,
"confirm_playing_threshold_seconds": 30, "profile": "", "autostart_trace": false,
"trace_name": "trace.json",
"target_playback_plan_version": 99, "playback_plan": {"force_transfer_playback_to_self": true},
"shutdown_wait_time_ms": 1000, "enable_gzip_encoding": true,
})json";

// The view points into a constant with static storage, so it stays valid for the whole run. It
// shows the text before the build's values go in: "os_name" still reads "Unknown Platform" here,
// and "platform", "logfilter" and the "release" member of "corvo_version" are absent.
std::string_view default_config_text() noexcept
{
	return text;
}

namespace {

// Writes one text value at a nested path below root. The key list must end with nullptr, because
// only its start is passed on and not its length. With {"corvo_version", "build", nullptr} the
// parent is the "corvo_version" object and the value is stored there under "build".
void set_text(json_object *root, std::initializer_list<const char *> keys, const char *value)
{
	const char *last = nullptr;
	// Hands back the object that is to hold the value and sets last to the final key of the path,
	// so the value is added to the parent and not to root.
	json_object *parent = json_ensure_path(root, keys.begin(), last);
	json_add_cstr(parent, last, value);
}

// The lowest severity each log handler passes by default: log files and
// syslog stay quiet until a command or a higher level switches them on.
constexpr std::pair<const char *, const char *> default_log_filters[] = {
	{"file", "no_severity"},  {"logcenter", "notice"},  {"syslog", "no_severity"},
	{"console", "notice"},    {"sentry_log", "notice"},
};

} // namespace

// Parses first, then overwrites, then adds: the checks on the parsed tree must come before the
// writes, which need an object as root. Both checks panic instead of returning an error, so a
// caller gets a complete tree and has no failure to handle.
json_ptr make_default_level()
{
	// The parser takes a std::string, so the constant is copied for the call.
	json_ptr root = json_parse_string(std::string(text));
	// The type is checked as well as the parse, since a text such as "[]" is valid JSON but has no
	// named members to write to.
	if (!root || !json_object_is_type(root.get(), json_type_object))
		qarn_panic(QARN_FFL, fmt::sprintf("Failed to parse default JSON '%s'", std::string(text)));
	// "os_name" has to be in the text itself, not just in the finished tree, because the text is
	// also the catalogue of known settings. Without this check the write below would add the key
	// and hide that it is missing from the catalogue.
	if (json_get_object(root.get(), "os_name") == nullptr)
		qarn_panic(QARN_FFL, "os_name is not defined!");
	// Replaces the text's "Unknown Platform"; adding a key that a JSON object already has
	// overwrites its value.
	json_add_cstr(root.get(), "os_name", "Linux");

	json_object *obj = root.get();
	// A path of one key writes directly into the root object.
	set_text(obj, {"platform", nullptr}, BUILD_PLATFORM_NAME);
	// The three "unknown" values in the text's "corvo_version" are replaced here. In "sdk_version"
	// only "build" and "rev" are, so its "version" remains "unknown" at this level.
	set_text(obj, {"corvo_version", "version", nullptr}, BUILD_VERSION);
	set_text(obj, {"corvo_version", "build", nullptr}, BUILD_NUMBER);
	set_text(obj, {"corvo_version", "rev", nullptr}, BUILD_SOURCE_REVISION);
	set_text(obj, {"sdk_version", "build", nullptr}, BUILD_NUMBER);
	set_text(obj, {"sdk_version", "rev", nullptr}, BUILD_SOURCE_REVISION);
	// The text has no "release" member; it is derived from the same BUILD_VERSION as "version"
	// above, so the two cannot drift apart.
	set_text(obj, {"corvo_version", "release", nullptr},
		 qarn_release_name_from_version(BUILD_VERSION).c_str());

	// Writes every handler and tag pair, so a lookup of logfilter, handler and tag finds a value
	// even for a tag added later to log_tags(). With the five handlers above and, say, three tags
	// this makes 15 entries; the "file" ones all read "no_severity" and the "console" ones
	// "notice".
	for (const auto &[handler, severity] : default_log_filters)
		for (const auto &[tag, name] : log_tags().entries)
			set_text(obj, {"logfilter", handler, name.c_str(), nullptr}, severity);
	return root;
}

} // namespace qarn
