// The player-state document of module "pusher_api".

#include "qarn/pusher_client/pusher_api.h"

#include "qarn/app.h"
#include "qarn/channel/channel_interface.h"
#include "qarn/channel/channel_store_interface.h"
#include "qarn/collection_db/queue_collection.h"
#include "qarn/config.h"
#include "qarn/interfaces/play_mode.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline_interface.h"
#include "util/json.h"
#include "util/time.h"

#include <cmath>
#include <string_view>

namespace qarn {
namespace {

ret_t make_pusher_api(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_pusher_api>();
	return {};
}

json_ptr object_with(const char *key, json_ptr value)
{
	json_ptr out = json_make_object();
	json_object_object_add(out.get(), key, value.release());
	return out;
}

json_ptr id_object(const std::string &id)
{
	json_ptr out = json_make_object();
	json_add_string(out.get(), "id", id);
	return out;
}

json_ptr entry_source(const qarn_pusher_api::entry_summary &entry)
{
	if (entry.collection_id == qarn_queue_collection::ID)
		return object_with("manuallyQueued", json_make_object());
	if (entry.channel_type == qarn_channel_type::SCHEDULE) {
		json_ptr schedule = id_object(entry.channel_id);
		json_object_object_add(schedule.get(), "playlist", id_object(entry.collection_id).release());
		return object_with("schedule", std::move(schedule));
	}
	if (entry.channel_type == qarn_channel_type::COLLECTION)
		return object_with("playlist", id_object(entry.collection_id));
	return json_make_object();
}

} // namespace

const qarn_module_descriptor pusher_api_module_descriptor{"pusher_api", MODULE_PUSHER_API, make_pusher_api};

qarn_pusher_api::qarn_pusher_api() : qarn_pusher_api_interface(MODULE_PUSHER_API, "pusher_api") {}

ret_t qarn_pusher_api::qarn_init(qarn_application *app)
{
	app_ = app;
	peers_.playback = app->find<qarn_playback_interface>();
	peers_.session = app->find<qarn_session_interface>();
	peers_.timeline = app->find<qarn_timeline_interface>();
	peers_.soundzone = app->find<qarn_soundzone_interface>();
	peers_.channel_store = app->find<qarn_channel_store_interface>();
	peers_.scheduler = app->find<qarn_scheduler_interface>();
	return {};
}

qarn_pusher_api::entry_summary qarn_pusher_api::entry_summary::of(const qarn_timeline_entry &entry)
{
	return {entry.timeline_hash,	    entry.playback_start, std::string(entry.track_id.view()),
		entry.collection_id,	    entry.channel_id,	  entry.channel_type};
}

json_ptr qarn_pusher_api::make_time_json(time_point_ns t)
{
	return json_ptr(json_object_new_string(format_time_iso8601(t).c_str()));
}

json_ptr qarn_pusher_api::get_entry_json(const entry_summary &entry)
{
	json_ptr out = json_make_object();
	json_add_string(out.get(), "id", std::to_string(entry.timeline_hash));
	json_object_object_add(out.get(), "start", make_time_json(entry.playback_start).release());
	json_object_object_add(out.get(), "source", entry_source(entry).release());
	json_object_object_add(out.get(), "playable", object_with("track", id_object(entry.track_id)).release());
	return out;
}

qarn_pusher_api::current_and_upcoming qarn_pusher_api::get_current_and_upcoming()
{
	current_and_upcoming out;
	if (peers_.timeline == nullptr)
		return out;
	qarn_timeline_entries &entries = peers_.timeline->get_entries();
	if (!entries.try_lock_for(QARN_FFL, timeline_lock_timeout))
		return out;
	out.available = true;
	if (const timeline_entry_at current = entries.find_current_entry())
		out.current = entry_summary::of(*current.entry);
	for (const qarn_timeline_entry *entry : entries.get_upcoming_entries())
		out.upcoming.push_back(entry_summary::of(*entry));
	entries.unlock(QARN_FFL);
	return out;
}

json_ptr qarn_pusher_api::get_play_from_json()
{
	const int32_t type = peers_.soundzone != nullptr ? peers_.soundzone->get_channel_type() : 0;
	const std::string id = peers_.soundzone != nullptr ? peers_.soundzone->get_channel_id() : std::string();
	if (type == static_cast<int32_t>(qarn_channel_type::COLLECTION))
		return object_with("playlist", id_object(id));
	if (type != static_cast<int32_t>(qarn_channel_type::SCHEDULE))
		return json_make_object();
	channel_start_end next;
	std::shared_ptr<qarn_channel_interface> channel =
		peers_.channel_store != nullptr ? peers_.channel_store->get_or_create(id, qarn_channel_type::SCHEDULE) : nullptr;
	if (channel != nullptr) {
		if (ret_t failed = channel->get_next_start_end_time(qarn_now(), &next)) {
			QARN_LOG_FAILURE(failed, LOG_CORVO, log_severity::ERROR);
			next = {};
		}
	}
	const channel_state state =
		peers_.scheduler != nullptr ? peers_.scheduler->get_channel_state_now() : channel_state::unknown;
	json_ptr schedule = id_object(id);
	json_object_object_add(schedule.get(), "next_slot_start", make_time_json(next.start).release());
	json_add_cstr(schedule.get(), "slot_state", channel_state_name(state));
	return object_with("schedule", std::move(schedule));
}

json_ptr qarn_pusher_api::get_json()
{
	json_ptr out = json_make_object();
	const bool paused = app_ != nullptr && app_->get_config().get_bool("playback_paused", nullptr, false);
	json_add_cstr(out.get(), "state", paused ? "paused" : "playing");
	const play_mode_setting mode = peers_.session != nullptr ? peers_.session->get_play_mode() : PLAY_MODE_AUTO;
	json_add_cstr(out.get(), "playback_mode", play_mode_text(mode));
	json_add_int(out.get(), "volume", peers_.playback != nullptr ? peers_.playback->get_volume() : 0);
	const double position = peers_.playback != nullptr ? peers_.playback->get_position_in_entry() : 0.0;
	json_ptr progress = json_make_object();
	json_object_object_add(progress.get(), "position_as_of_timestamp_ms",
			       json_object_new_int64(static_cast<int64_t>(std::trunc(position * 1000.0))));
	json_object_object_add(progress.get(), "timestamp", make_time_json(qarn_now()).release());
	json_object_object_add(out.get(), "progress", progress.release());

	current_and_upcoming entries = get_current_and_upcoming();
	json_object_object_add(out.get(), "current",
			       entries.current ? get_entry_json(*entries.current).release() : nullptr);
	json_ptr upcoming(json_object_new_array());
	for (const entry_summary &entry : entries.upcoming)
		json_object_array_add(upcoming.get(), get_entry_json(entry).release());
	json_object_object_add(out.get(), "upcoming", upcoming.release());
	json_object_object_add(out.get(), "play_from", get_play_from_json().release());
	return out;
}

} // namespace qarn
