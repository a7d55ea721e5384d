#include "qarn/config_remote.h"

#include "qarn/config.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "util/json.h"

#include <json-c/json_object.h>

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>
#include <vector>

namespace qarn {
namespace {

// What a zone, location, account or device record may set, member by
// member: the sound, the schedule and shuffle rules, the cache budget,
// reporting periods and the flags the back end hands out. Hosts, proxy, web
// server, log filters, directories, identity, credentials, crash reporting,
// upgrades and test switches are left to the device's own levels. A path
// here takes its whole value; an object is taken only member by member.
constexpr std::array<std::string_view, 109> allowed_paths = {
	"bitrate",
	"capabilities.blocked_tracks",
	"capabilities.crossfade",
	"capabilities.disk_metrics",
	"capabilities.diskcache",
	"capabilities.diskcache_max_mb",
	"capabilities.download_limitation",
	"capabilities.filter_explicit",
	"capabilities.high_bitrate",
	"capabilities.medium_bitrate",
	"capabilities.play_from_collection",
	"capabilities.playback_control",
	"capabilities.prefetch_play_from",
	"capabilities.streaming_only",
	"capabilities.vesk",
	"capabilities.volume",
	"capabilities.volume_eq",
	"channel_db_purge_timeout_secs",
	"collection_purge_timeout_secs",
	"collection_unload_timeout_secs",
	"compress.attack",
	"compress.makeup_gain",
	"compress.on",
	"compress.ratio",
	"compress.release",
	"compress.threshold",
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
	"eq.hg",
	"eq.lg",
	"eq.mg",
	"eq.on",
	"feature_flags",
	"filter_explicit",
	"history_tracks",
	"loudness.headroom",
	"loudness.should_respect_max_peak",
	"loudness.target_loudness",
	"modem",
	"modem_frame_length",
	"modem_gain",
	"modem_samples_per_symbol",
	"mono",
	"online_filter_change_threshold",
	"online_filter_repeating_change_threshold",
	"play_silence",
	"playback_plan.force_transfer_playback_to_self",
	"playback_volume",
	"prefetch.allow_prefetch_play_from",
	"prefetch.channel_change_burst.cache_max_rotation_factor",
	"prefetch.collection.channel_change_burst_seconds",
	"prefetch.etag_validity_secs",
	"prefetch.prefetch_play_from",
	"prefetch.use_burst_allotment",
	"prefetch.use_post_burst_trickle",
	"product_limitation",
	"reinit_time_limit",
	"restrict_discover_music",
	"scheduler.enable_fallback_channel",
	"scheduler.enable_fallback_collection",
	"scheduler.enable_fallback_slot",
	"scheduler.future_length",
	"shuffle.album.dmca_min_weight",
	"shuffle.album.exp",
	"shuffle.album.max",
	"shuffle.album.shape",
	"shuffle.album.weight",
	"shuffle.artist.dmca_min_weight",
	"shuffle.artist.exp",
	"shuffle.artist.max",
	"shuffle.artist.shape",
	"shuffle.artist.weight",
	"shuffle.collection.exp",
	"shuffle.collection.max",
	"shuffle.collection.weight",
	"shuffle.enable_dmca_filtering",
	"shuffle.offline.exp",
	"shuffle.offline.max",
	"shuffle.offline.weight",
	"shuffle.prefetched_but_not_played.weight",
	"shuffle.random.weight",
	"shuffle.timeline.exp",
	"shuffle.timeline.max",
	"shuffle.timeline.weight",
	"shuffle.track.dmca_min_weight",
	"shuffle.track.exp",
	"shuffle.track.max",
	"shuffle.track.shape",
	"shuffle.track.weight",
	"staff_control",
	"stats_log_interval_h",
	"stats_prometheus_push_enabled",
	"stats_prometheus_push_interval_m",
	"target_playback_plan_version",
	"timeline.size",
	"timeline.unscrobbled_offline_storage",
	"timeline.upcoming_size",
	"track_beep",
	"track_did_start_length_ms",
	"volume_eq",
};

static_assert(std::is_sorted(allowed_paths.begin(), allowed_paths.end()));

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
		.append_string(fmt::sprintf("Setting '%s' from %s refused: %s", truncate_for_log(key), std::string(source),
					    truncate_for_log(why)));
}

// Whether some allowed path lies below the dotted path (the path is an
// object a remote level may fill member by member).
bool has_allowed_members(const std::string &path)
{
	const std::string prefix = path + ".";
	const auto from = std::lower_bound(allowed_paths.begin(), allowed_paths.end(), std::string_view(prefix));
	return from != allowed_paths.end() && from->starts_with(prefix);
}

// One filter pass: the configuration that checks values, where the record
// comes from, and the level it replaces, whose value a refused member keeps.
// Each step sets out and says whether the member is in the new level (a
// JSON null is a null out).
struct remote_filter {
	const qarn_config &config;
	std::string_view source;
	json_object *previous;

	bool refuse(const std::vector<std::string> &keys, const std::string &path, const std::string &why,
		    json_ptr &out) const
	{
		log_refused(path, source, why);
		json_object *kept = json_get_path(previous, keys);
		out = json_deep_copy(kept);
		return kept != nullptr;
	}

	bool leaf(const std::vector<std::string> &keys, const std::string &path, json_object *value, json_ptr &out) const
	{
		if (path == "feature_flags" || path == "playback_volume") {
			if (!check_unlisted(path, value))
				return refuse(keys, path, "value out of its range or of the wrong type", out);
		} else {
			std::vector<const char *> names;
			for (const std::string &k : keys)
				names.push_back(k.c_str());
			names.push_back(nullptr);
			if (ret_t r = config.check_setting(names.data(), value))
				return refuse(keys, path, r->get_message(), out);
		}
		out = json_deep_copy(value);
		return true;
	}

	bool member(std::vector<std::string> &keys, const std::string &path, json_object *value, json_ptr &out) const
	{
		if (remote_setting_allowed(path))
			return leaf(keys, path, value, out);
		if (!has_allowed_members(path))
			return refuse(keys, path, "not a setting a remote level may change", out);
		if (!json_object_is_type(value, json_type_object))
			return refuse(keys, path, "not an object", out);
		out = json_make_object();
		json_object_object_foreach(value, name, inner)
		{
			keys.emplace_back(name);
			if (json_ptr taken; member(keys, path + "." + name, inner, taken))
				json_object_object_add(out.get(), name, taken.release());
			keys.pop_back();
		}
		// An empty object stays one; one whose members were all refused goes.
		return json_object_object_length(out.get()) != 0 || json_object_object_length(value) == 0;
	}
};

} // namespace

bool remote_setting_allowed(std::string_view path) noexcept
{
	return std::binary_search(allowed_paths.begin(), allowed_paths.end(), path);
}

json_ptr filter_remote_settings(const qarn_config &config, json_object *settings, std::string_view source,
				config_level replaced)
{
	json_ptr out = json_make_object();
	const json_ptr previous = config.get_level_json(replaced);
	if (settings == nullptr || json_object_is_type(settings, json_type_null))
		return out;
	if (!json_object_is_type(settings, json_type_object)) {
		log_refused("settings", source, "not an object");
		return out;
	}
	const remote_filter filter{config, source, previous.get()};
	json_object_object_foreach(settings, key, value)
	{
		std::vector<std::string> keys{key};
		if (json_ptr taken; filter.member(keys, key, value, taken))
			json_object_object_add(out.get(), key, taken.release());
	}
	return out;
}

} // namespace qarn
