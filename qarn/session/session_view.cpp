// The session's status view, its entry in the session file, the build text
// and the operating-system version.

#include "proto-util/pack.h"
#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/config_mask.h"
#include "qarn/log/log.h"
#include "qarn/port_unix.h"
#include "qarn/session/play_mode.h"
#include "qarn/session/session.h"
#include "util/json.h"
#include "util/panic.h"
#include "util/time.h"

#include <json-c/json_object.h>

#include <algorithm>
#include <string_view>

namespace qarn {
namespace {

constexpr int32_t MAX_VOLUME = 100;

void add_iso_time(json_object *out, const char *key, time_point_ns t)
{
	json_add_string(out, key, format_time_iso8601(t));
}

} // namespace

json_ptr qarn_session::get_json()
{
	// out owns the object; o is only a borrowed pointer for the calls below.
	json_ptr out = json_make_object();
	json_object *o = out.get();
	add_iso_time(o, "alive_until", alive_until_.load());
	json_ptr config = config_->to_json();
	// The credentials are masked before the tree becomes part of the output.
	mask_config_credentials(config.get());
	// json-c takes over the reference it is given, so config must release it; otherwise it would
	// be freed twice.
	json_object_object_add(o, "config", config.release());
	json_add_string(o, "corvo_build", corvo_build_);
	json_add_string(o, "current_estimated_online_state", std::string(online_state_to_string(get_online_state())));
	json_add_string(o, "device_display_name", config_->get_string("display_name", nullptr, "Unnamed display_name"));
	add_iso_time(o, "last_session_end_utc", last_session_end);
	add_iso_time(o, "last_session_start_utc", last_session_start);
	json_add_string(o, "os_name", get_os_version());
	json_add_string(o, "play_mode", to_string_play_mode_setting(get_play_mode()));
	json_add_bool(o, "quit", quit_.load());
	json_add_bool(o, "quit_at_end_of_song", quit_at_end_of_song.load());
	json_add_bool(o, "reinit_at_end_of_song", reinit_at_end_of_song.load());
	// dirty holds several bits, and the view shows only whether one of them is set.
	json_add_bool(o, "session_dirty", dirty.load() != 0);
	add_iso_time(o, "session_last_saved", last_save_time.load());
	add_iso_time(o, "started_time_utc", started_time_.load());
	return out;
}

// Stores the start of this run and the moment of the save, which the next run reads as the last
// session's start and end. A run started at 10:00 and last saved at 10:45 is later logged as
// having lasted 2700 seconds.
ret_t qarn_session::pack_data(google::protobuf::Any *any)
{
	session_module_data data;
	to_timestamp(started_time_.load(), *data.mutable_last_session_start());
	to_timestamp(qarn_now(), *data.mutable_last_session_end());
	// The mode is stored as a number and read back through play_mode_from_number, so renumbering
	// the modes would change what existing session files restore.
	data.set_playback_order(static_cast<PlaybackOrder>(play_mode_from_number(get_play_mode())));
	return qarn_pack_from(*any, data);
}

// Nothing is assigned until the message has been unpacked, so a failure leaves the session's
// fields as they were.
ret_t qarn_session::unpack_data(const google::protobuf::Any &any)
{
	session_module_data data;
	if (ret_t r = qarn_unpack_to(any, data))
		return r;
	last_session_start = from_timestamp(data.last_session_start());
	last_session_end = from_timestamp(data.last_session_end());
	play_mode_.store(play_mode_from_number(data.playback_order()));
	// The stored configuration levels are unpacked before the modules' own data, so the Runtime
	// level can already hold the previous run's volume here. Without such a value none is written.
	if (config_->level_has_key(config_level::RUNTIME, "playback_volume")) {
		// Brings a stored volume into 0 to 100: 130 becomes 100 and -5 becomes 0.
		const int32_t volume = std::clamp(config_->get_int("playback_volume", nullptr), 0, MAX_VOLUME);
		config_->set_int(config_level::RUNTIME, volume, "playback_volume", nullptr);
	}
	if (config_->get_bool("trigger_panic", "qarn_load", nullptr))
		qarn_panic(QARN_FFL, "Explicitly trigger panic from the qarn config - trigger_panic.qarn_load");
	return {};
}

// A version that another level holds (the host's, the back end's) wins;
// otherwise it is read afresh on every start, never carried over from the
// previous run's Runtime level.
void qarn_session::lookup_os_version()
{
	// The old Runtime value has to go first. Otherwise the test for an empty value below would
	// find it and keep the previous run's version.
	if (config_->level_has_key(config_level::RUNTIME, "os_version"))
		if (ret_t removed = config_->del(config_level::RUNTIME, "os_version", nullptr))
			log_ret(removed, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	if (config_->get_string("os_version", nullptr).empty())
		config_->set_string(config_level::RUNTIME, qarn::get_os_version(), "os_version", nullptr);
}

// Build, version and revision; characters that a file name or a header
// cannot carry become underscores.
std::string compose_build_text(const qarn_config &config)
{
	// The text always has three parts, since a setting that is missing counts as "unknown".
	std::string text = config.get_string("corvo_version", "build", nullptr, "unknown") + "-" +
			   config.get_string("corvo_version", "version", nullptr, "unknown") + "-" +
			   config.get_string("corvo_version", "rev", nullptr, "unknown");
	constexpr std::string_view REPLACED = "\"*/<>?\\|";
	// Build "a/b" with version "1.2" and no revision gives "a/b-1.2-unknown", which becomes
	// "a_b-1.2-unknown".
	std::ranges::replace_if(text, [&](char c) { return REPLACED.find(c) != std::string_view::npos; }, '_');
	return text;
}

} // namespace qarn
