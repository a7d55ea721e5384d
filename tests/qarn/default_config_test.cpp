// The built-in configuration: every member of the text with its type and
// value, and what construction adds to it.

#include "qarn/build_identity.h"
#include "qarn/config.h"
#include "qarn/default_config.h"
#include "qarn/log/log_tags.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qarn {
namespace {

struct member_row {
	std::vector<const char *> path;
	json_type type;
	std::string value;
};

// Every member of the text, objects followed by their members, in text order.
const std::vector<member_row> &built_in_members()
{
	static const std::vector<member_row> rows{
		{{"environment"}, json_type_string, "production"},
		{{"api_host"}, json_type_string, ""},
		{{"auth_host"}, json_type_string, ""},
		{{"log_host"}, json_type_string, ""},
		{{"radio_host"}, json_type_string, ""},
		{{"build_host"}, json_type_string, ""},
		{{"content_host"}, json_type_string, ""},
		{{"backoffice_host"}, json_type_string, ""},
		{{"music_admin_host"}, json_type_string, ""},
		{{"business_host"}, json_type_string, ""},
		{{"ws_host"}, json_type_string, ""},
		{{"prometheus_host"}, json_type_string, ""},
		{{"vesk_host"}, json_type_string, ""},
		{{"play_admin_host"}, json_type_string, ""},
		{{"diskcache_dir"}, json_type_string, "cache"},
		{{"exception_dir"}, json_type_string, "."},
		{{"log_dir"}, json_type_string, ""},
		{{"sync_api_timeout"}, json_type_int, "15"},
		{{"test_data_root"}, json_type_string, "."},
		{{"test_identity"}, json_type_string, ""},
		{{"watchdog"}, json_type_boolean, "false"},
		{{"force-upgrade"}, json_type_boolean, "false"},
		{{"no-upgrade"}, json_type_boolean, "false"},
		{{"no-upgrade-check"}, json_type_boolean, "false"},
		{{"upgrade-retry-time"}, json_type_int, "10800"},
		{{"internal-upgrader"}, json_type_boolean, "false"},
		{{"alsa_pcm_device_name"}, json_type_string, "default"},
		{{"alsa_ctl_device_name"}, json_type_string, "default"},
		{{"alsa_master_mixer"}, json_type_string, "Master"},
		{{"alsa_pcm_mixer"}, json_type_string, "PCM"},
		{{"alsa_secondary_device_name"}, json_type_string, ""},
		{{"webserver_port"}, json_type_int, "8888"},
		{{"qarn_username"}, json_type_string, ""},
		{{"qarn_password"}, json_type_string, ""},
		{{"diskcache_max_mb"}, json_type_int, "5120"},
		{{"diskcache_max_mb_hard"}, json_type_int, "0"},
		{{"diskcache_remain_mb"}, json_type_int, "300"},
		{{"diskcache_delete_log_size"}, json_type_int, "0"},
		{{"diskcache"}, json_type_object, ""},
		{{"diskcache", "enabled"}, json_type_boolean, "true"},
		{{"diskcache", "instant_purge_dangeling"}, json_type_boolean, "false"},
		{{"websocket"}, json_type_object, ""},
		{{"websocket", "enabled"}, json_type_boolean, "true"},
		{{"websocket", "loop_timeout_ms"}, json_type_int, "500"},
		{{"websocket", "heartbeat_ms"}, json_type_int, "60000"},
		{{"websocket", "session_timeout_ms"}, json_type_int, "5000"},
		{{"exception_handler"}, json_type_object, ""},
		{{"exception_handler", "sentry_dsn"}, json_type_string, ""},
		{{"exception_handler", "enabled"}, json_type_boolean, "true"},
		{{"exception_handler", "track_sessions"}, json_type_boolean, "true"},
		{{"webserver"}, json_type_boolean, "false"},
		{{"server_time"}, json_type_boolean, "true"},
		{{"console"}, json_type_boolean, "false"},
		{{"trigger_panic"}, json_type_object, ""},
		{{"trigger_panic", "qarn_load"}, json_type_boolean, "false"},
		{{"trigger_panic", "qarn_loop"}, json_type_boolean, "false"},
		{{"default_volume"}, json_type_int, "-1"},
		{{"default_play_mode"}, json_type_string, "auto"},
		{{"device_id"}, json_type_string, ""},
		{{"device_type"}, json_type_string, "other"},
		{{"display_name"}, json_type_string, "Unnamed display_name"},
		{{"log_replies_to_file"}, json_type_boolean, "false"},
		{{"log_buffer_max_entry_size"}, json_type_int, "4096"},
		{{"log_buffer_max_bytes"}, json_type_int, "262144"},
		{{"diskcache_buffer_mb"}, json_type_int, "128"},
		{{"memory_limit_mb"}, json_type_int, "256"},
		{{"memory_hard_limit_mb"}, json_type_int, "768"},
		{{"play_silence"}, json_type_boolean, "false"},
		{{"playback_paused"}, json_type_boolean, "false"},
		{{"fresh_session"}, json_type_boolean, "false"},
		{{"online_filter_change_threshold"}, json_type_double, "30.0"},
		{{"online_filter_repeating_change_threshold"}, json_type_int, "5"},
		{{"track_beep"}, json_type_boolean, "false"},
		{{"history_tracks"}, json_type_boolean, "true"},
		{{"mono"}, json_type_boolean, "false"},
		{{"modem"}, json_type_boolean, "false"},
		{{"modem_gain"}, json_type_double, "0.02"},
		{{"modem_samples_per_symbol"}, json_type_int, "34"},
		{{"modem_frame_length"}, json_type_int, "550"},
		{{"audio_device"}, json_type_string, ""},
		{{"output_sample_channels"}, json_type_int, "2"},
		{{"output_sample_rate"}, json_type_int, "44100"},
		{{"dummy_audio_sample_rate"}, json_type_int, "44100"},
		{{"discoverable"}, json_type_boolean, "false"},
		{{"staff_control"}, json_type_boolean, "false"},
		{{"volume_eq"}, json_type_boolean, "true"},
		{{"track_did_start_length_ms"}, json_type_int, "0"},
		{{"crossfade"}, json_type_boolean, "true"},
		{{"crossfade_length"}, json_type_int, "5"},
		{{"crossfade_on_skip"}, json_type_boolean, "false"},
		{{"eq"}, json_type_object, ""},
		{{"eq", "on"}, json_type_boolean, "false"},
		{{"eq", "lg"}, json_type_double, "1.0"},
		{{"eq", "mg"}, json_type_double, "1.0"},
		{{"eq", "hg"}, json_type_double, "1.0"},
		{{"compress"}, json_type_object, ""},
		{{"compress", "on"}, json_type_boolean, "false"},
		{{"compress", "attack"}, json_type_double, "10.0"},
		{{"compress", "release"}, json_type_double, "1000.0"},
		{{"compress", "ratio"}, json_type_double, "0.25"},
		{{"compress", "threshold"}, json_type_int, "-24"},
		{{"compress", "makeup_gain"}, json_type_int, "12"},
		{{"loudness"}, json_type_object, ""},
		{{"loudness", "target_loudness"}, json_type_double, "-15.0"},
		{{"loudness", "headroom"}, json_type_double, "1.0"},
		{{"loudness", "should_respect_max_peak"}, json_type_boolean, "false"},
		{{"os_name"}, json_type_string, "Unknown Platform"},
		{{"os_version"}, json_type_string, ""},
		{{"proxy_server"}, json_type_string, ""},
		{{"track_request_accept"}, json_type_string, "audio/ogg"},
		{{"bitrate"}, json_type_string, ""},
		{{"capabilities"}, json_type_object, ""},
		{{"capabilities", "disk_metrics"}, json_type_boolean, "true"},
		{{"capabilities", "download_limitation"}, json_type_boolean, "false"},
		{{"capabilities", "crossfade"}, json_type_boolean, "true"},
		{{"capabilities", "volume"}, json_type_boolean, "true"},
		{{"capabilities", "filter_explicit"}, json_type_boolean, "true"},
		{{"capabilities", "playback_control"}, json_type_boolean, "true"},
		{{"capabilities", "play_from_collection"}, json_type_boolean, "true"},
		{{"capabilities", "medium_bitrate"}, json_type_boolean, "false"},
		{{"capabilities", "high_bitrate"}, json_type_boolean, "false"},
		{{"capabilities", "volume_eq"}, json_type_boolean, "false"},
		{{"capabilities", "diskcache_max_mb"}, json_type_boolean, "true"},
		{{"capabilities", "blocked_tracks"}, json_type_boolean, "true"},
		{{"capabilities", "prefetch_play_from"}, json_type_boolean, "true"},
		{{"capabilities", "diskcache"}, json_type_boolean, "true"},
		{{"capabilities", "streaming_only"}, json_type_boolean, "false"},
		{{"capabilities", "vesk"}, json_type_boolean, "false"},
		{{"download_images"}, json_type_boolean, "true"},
		{{"log-max-mb"}, json_type_int, "32"},
		{{"log-file-max-mb"}, json_type_int, "8"},
		{{"log-keep-days"}, json_type_int, "10"},
		{{"log_center_max_lines"}, json_type_int, "256"},
		{{"soft_pair_key"}, json_type_string, ""},
		{{"reinit_time_limit"}, json_type_int, "30"},
		{{"filter_explicit"}, json_type_boolean, "false"},
		{{"request_mock"}, json_type_boolean, "false"},
		{{"rest_engine_mock"}, json_type_boolean, "false"},
		{{"postpone_auth_secs"}, json_type_int, "0"},
		{{"collection_unload_timeout_secs"}, json_type_int, "120"},
		{{"collection_purge_timeout_secs"}, json_type_int, "3456000"},
		{{"channel_db_purge_timeout_secs"}, json_type_int, "3456000"},
		{{"track_db_full_update_cycle_secs"}, json_type_int, "86400"},
		{{"track_db_boost_update_cycle_secs"}, json_type_int, "604800"},
		{{"track_db_max_allowed_offline_secs"}, json_type_int, "2592000"},
		{{"app_version"}, json_type_object, ""},
		{{"request"}, json_type_object, ""},
		{{"request", "max_parallel"}, json_type_int, "120"},
		{{"request", "max_errors_per_host"}, json_type_object, ""},
		{{"request", "max_errors_per_host", "1min"}, json_type_int, "6"},
		{{"request", "max_errors_per_host", "10min"}, json_type_int, "20"},
		{{"corvo_version"}, json_type_object, ""},
		{{"corvo_version", "version"}, json_type_string, "unknown"},
		{{"corvo_version", "build"}, json_type_string, "unknown"},
		{{"corvo_version", "rev"}, json_type_string, "unknown"},
		{{"sdk_version"}, json_type_object, ""},
		{{"sdk_version", "version"}, json_type_string, "unknown"},
		{{"sdk_version", "build"}, json_type_string, "unknown"},
		{{"sdk_version", "rev"}, json_type_string, "unknown"},
		{{"product_limitation"}, json_type_array, ""},
		{{"playback"}, json_type_object, ""},
		{{"playback", "test_stop_queue"}, json_type_boolean, "false"},
		{{"playback", "test_force_engine"}, json_type_string, ""},
		{{"playback", "track_pos_event_interval_ms"}, json_type_int, "250"},
		{{"shuffle"}, json_type_object, ""},
		{{"shuffle", "track"}, json_type_object, ""},
		{{"shuffle", "track", "weight"}, json_type_double, "1.0"},
		{{"shuffle", "track", "dmca_min_weight"}, json_type_double, "1.0"},
		{{"shuffle", "track", "exp"}, json_type_double, "-1.5"},
		{{"shuffle", "track", "max"}, json_type_int, "10800"},
		{{"shuffle", "track", "shape"}, json_type_string, "exponential"},
		{{"shuffle", "artist"}, json_type_object, ""},
		{{"shuffle", "artist", "weight"}, json_type_double, "0.0"},
		{{"shuffle", "artist", "dmca_min_weight"}, json_type_double, "0.25"},
		{{"shuffle", "artist", "exp"}, json_type_double, "-1.5"},
		{{"shuffle", "artist", "max"}, json_type_int, "10800"},
		{{"shuffle", "artist", "shape"}, json_type_string, "window"},
		{{"shuffle", "album"}, json_type_object, ""},
		{{"shuffle", "album", "weight"}, json_type_double, "0.0"},
		{{"shuffle", "album", "dmca_min_weight"}, json_type_double, "0.25"},
		{{"shuffle", "album", "exp"}, json_type_double, "-1.5"},
		{{"shuffle", "album", "max"}, json_type_int, "10800"},
		{{"shuffle", "album", "shape"}, json_type_string, "exponential"},
		{{"shuffle", "offline"}, json_type_object, ""},
		{{"shuffle", "offline", "weight"}, json_type_double, "0.0"},
		{{"shuffle", "offline", "exp"}, json_type_double, "-1.5"},
		{{"shuffle", "offline", "max"}, json_type_int, "10"},
		{{"shuffle", "random"}, json_type_object, ""},
		{{"shuffle", "random", "weight"}, json_type_double, "0.05"},
		{{"shuffle", "timeline"}, json_type_object, ""},
		{{"shuffle", "timeline", "weight"}, json_type_int, "1"},
		{{"shuffle", "timeline", "exp"}, json_type_double, "-1.5"},
		{{"shuffle", "timeline", "max"}, json_type_int, "32"},
		{{"shuffle", "collection"}, json_type_object, ""},
		{{"shuffle", "collection", "weight"}, json_type_double, "0.035"},
		{{"shuffle", "collection", "exp"}, json_type_double, "-1.5"},
		{{"shuffle", "collection", "max"}, json_type_int, "470"},
		{{"shuffle", "prefetched_but_not_played"}, json_type_object, ""},
		{{"shuffle", "prefetched_but_not_played", "weight"}, json_type_double, "0.035"},
		{{"shuffle", "enable_dmca_filtering"}, json_type_boolean, "false"},
		{{"scheduler"}, json_type_object, ""},
		{{"scheduler", "test_fallback"}, json_type_boolean, "false"},
		{{"scheduler", "test_additional_schedule_seconds"}, json_type_int, "0"},
		{{"scheduler", "test_force_fallback_slot"}, json_type_boolean, "false"},
		{{"scheduler", "enable_fallback_slot"}, json_type_boolean, "false"},
		{{"scheduler", "test_force_fallback_channel"}, json_type_boolean, "false"},
		{{"scheduler", "enable_fallback_channel"}, json_type_boolean, "false"},
		{{"scheduler", "enable_fallback_collection"}, json_type_boolean, "false"},
		{{"scheduler", "future_length"}, json_type_int, "5"},
		{{"timeline"}, json_type_object, ""},
		{{"timeline", "size"}, json_type_int, "500"},
		{{"timeline", "upcoming_size"}, json_type_int, "5"},
		{{"timeline", "unscrobbled_offline_storage"}, json_type_int, "15000"},
		{{"prefetch"}, json_type_object, ""},
		{{"prefetch", "prefetch_play_from"}, json_type_boolean, "false"},
		{{"prefetch", "allow_prefetch_play_from"}, json_type_boolean, "true"},
		{{"prefetch", "channel_change_burst"}, json_type_object, ""},
		{{"prefetch", "channel_change_burst", "cache_max_rotation_factor"}, json_type_double, "1.0"},
		{{"prefetch", "use_burst_allotment"}, json_type_boolean, "true"},
		{{"prefetch", "use_post_burst_trickle"}, json_type_boolean, "true"},
		{{"prefetch", "collection"}, json_type_object, ""},
		{{"prefetch", "collection", "channel_change_burst_seconds"}, json_type_int, "21600"},
		{{"prefetch", "etag_validity_secs"}, json_type_int, "2592000"},
		{{"stats_log_interval_h"}, json_type_double, "1.0"},
		{{"stats_prometheus_push_interval_m"}, json_type_double, "2.0"},
		{{"stats_prometheus_push_enabled"}, json_type_boolean, "true"},
		{{"restrict_discover_music"}, json_type_boolean, "false"},
		{{"confirm_playing_threshold_seconds"}, json_type_int, "30"},
		{{"profile"}, json_type_string, ""},
		{{"autostart_trace"}, json_type_boolean, "false"},
		{{"trace_name"}, json_type_string, "trace.json"},
		{{"target_playback_plan_version"}, json_type_int, "99"},
		{{"playback_plan"}, json_type_object, ""},
		{{"playback_plan", "force_transfer_playback_to_self"}, json_type_boolean, "true"},
		{{"shutdown_wait_time_ms"}, json_type_int, "1000"},
		{{"enable_gzip_encoding"}, json_type_boolean, "true"},
	};
	return rows;
}

std::vector<const char *> with_end(std::vector<const char *> path)
{
	path.push_back(nullptr);
	return path;
}

std::string dotted(const std::vector<const char *> &path)
{
	std::string out;
	for (const char *key : path)
		out += (out.empty() ? "" : ".") + std::string(key);
	return out;
}

// The value at the path as the typed reader of its type gives it, as text.
std::string read_as_text(const qarn_config &config, const std::vector<const char *> &path, json_type type)
{
	const auto keys = with_end(path);
	switch (type) {
	case json_type_boolean:
		return config.get_bool_at(keys.data()) ? "true" : "false";
	case json_type_int:
		return std::to_string(config.get_int64_at(keys.data()));
	case json_type_double:
		return std::to_string(config.get_double_at(keys.data()));
	case json_type_string:
		return config.get_string_at(keys.data());
	default:
		return {};
	}
}

// A scalar's value as text, numbers as the typed readers give them.
std::string value_text(json_object *value, json_type type)
{
	switch (type) {
	case json_type_boolean:
		return json_object_get_boolean(value) ? "true" : "false";
	case json_type_int:
		return std::to_string(json_object_get_int64(value));
	case json_type_double:
		return std::to_string(json_object_get_double(value));
	case json_type_string:
		return json_object_get_string(value);
	default:
		return {};
	}
}

std::string expected_text(const member_row &row)
{
	return row.type == json_type_double ? std::to_string(std::stod(row.value)) : row.value;
}

TEST(DefaultConfig, TheTextHoldsTheCatalogueMembersWithTheirTypes)
{
	json_ptr parsed = json_parse_string(std::string(default_config_text()));
	ASSERT_TRUE(parsed);
	EXPECT_EQ(json_object_object_length(parsed.get()), 127);
	size_t top_level = 0;
	for (const member_row &row : built_in_members()) {
		top_level += row.path.size() == 1 ? 1 : 0;
		const auto keys = with_end(row.path);
		json_object *value = json_get_path_keys(parsed.get(), keys.data());
		ASSERT_NE(value, nullptr) << dotted(row.path);
		EXPECT_EQ(json_object_get_type(value), row.type) << dotted(row.path);
		EXPECT_EQ(value_text(value, row.type), expected_text(row)) << dotted(row.path);
	}
	EXPECT_EQ(top_level, 127u);
}

TEST(DefaultConfig, EveryMemberReadsWithItsTypeAfterConstruction)
{
	const qarn_config config;
	// What construction writes over the text.
	const std::map<std::string, std::string> overwritten{
		{"os_name", "Linux"},
		{"corvo_version.version", BUILD_VERSION},
		{"corvo_version.build", BUILD_NUMBER},
		{"corvo_version.rev", BUILD_SOURCE_REVISION},
		{"sdk_version.build", BUILD_NUMBER},
		{"sdk_version.rev", BUILD_SOURCE_REVISION},
	};
	for (const member_row &row : built_in_members()) {
		const auto keys = with_end(row.path);
		const std::string name = dotted(row.path);
		EXPECT_EQ(config.get_default_type_at(keys.data()), row.type) << name;
		json_ptr merged = config.get_object_at(keys.data());
		ASSERT_TRUE(merged) << name;
		EXPECT_EQ(json_object_get_type(merged.get()), row.type) << name;
		const auto replaced = overwritten.find(name);
		const std::string expected = replaced != overwritten.end() ? replaced->second : expected_text(row);
		EXPECT_EQ(read_as_text(config, row.path, row.type), expected) << name;
	}
}

TEST(DefaultConfig, ConstructionAddsThePlatformTheVersionAndTheLogFilters)
{
	const qarn_config config;
	EXPECT_EQ(config.get_string("os_name", nullptr), "Linux");
	EXPECT_EQ(config.get_string("platform", nullptr), "omdal");
	EXPECT_EQ(config.get_string("corvo_version", "release", nullptr), "307.0");
	EXPECT_EQ(config.get_string("corvo_version", "build", nullptr), "215040");
	EXPECT_EQ(config.get_string("sdk_version", "version", nullptr), "unknown");
	EXPECT_EQ(config.get_string("corvo_version", "rev", nullptr).size(), 40u);
	EXPECT_FALSE(config.get_bool("webserver", nullptr));
	EXPECT_EQ(config.get_int("webserver_port", nullptr), 8888);
	EXPECT_DOUBLE_EQ(config.get_double("modem_gain", nullptr), 0.02);
	EXPECT_EQ(config.get_int("timeline", "size", nullptr), 500);
	EXPECT_EQ(config.get_string("exception_handler", "sentry_dsn", nullptr), "");

	json_ptr level = config.get_level_json(config_level::DEFAULT);
	EXPECT_EQ(json_object_object_length(level.get()), 129);
	const std::map<std::string, std::string> severities{
		{"file", "no_severity"}, {"logcenter", "notice"},  {"syslog", "no_severity"},
		{"console", "notice"},   {"sentry_log", "notice"},
	};
	json_object *filters = json_get_object(level.get(), "logfilter");
	ASSERT_EQ(json_object_object_length(filters), 5);
	for (const auto &[handler, severity] : severities) {
		json_object *by_tag = json_get_object(filters, handler.c_str());
		EXPECT_EQ(json_object_object_length(by_tag), static_cast<int>(log_tags().entries.size())) << handler;
		for (const auto &[tag, name] : log_tags().entries)
			EXPECT_EQ(config.get_string("logfilter", handler.c_str(), name.c_str(), nullptr), severity)
				<< handler << " " << name;
	}
	EXPECT_EQ(config.get_string("logfilter", "file", "playback", nullptr), "no_severity");
	EXPECT_EQ(config.get_string("logfilter", "console", "playback", nullptr), "notice");
}

TEST(DefaultConfig, OnlyMajorDotMinorIsARelease)
{
	const std::pair<const char *, const char *> cases[] = {
		{"307.0", "307.0"},        {"1.22", "1.22"},         {"307.0-rc1", "dev_build"},
		{"307.0.1", "dev_build"},  {"307", "dev_build"},     {".5", "dev_build"},
		{"5.", "dev_build"},       {"", "dev_build"},        {"v1.2", "dev_build"},
		{"1.2 ", "dev_build"},       {" 1.2", "dev_build"},    {"007.01", "007.01"},
	};
	for (const auto &[version, release] : cases)
		EXPECT_EQ(qarn_release_name_from_version(version), release) << version;
}

} // namespace
} // namespace qarn
