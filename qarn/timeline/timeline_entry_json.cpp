// The JSON view of a timeline entry.

#include "qarn/timeline/timeline_entry.h"
#include "util/timezone.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/json.h"

#include "util/nlohmann_json.h"

namespace qarn {
namespace {

// Releasing the pointer hands the value over to obj, which frees it from then on. An empty
// json_ptr releases a null pointer, which json-c stores as JSON null, so the key is present either
// way; the helpers below rely on this.
void entry_view_add(json_object *obj, const char *key, json_ptr value)
{
	json_object_object_add(obj, key, value.release());
}

// JSON null when absent.
void entry_view_add_text(json_object *obj, const char *key, const std::optional<std::string> &text)
{
	// The explicit length keeps a text with embedded NUL bytes whole. A present but empty text
	// shows as "", distinct from null.
	entry_view_add(obj, key, text ? json_ptr(json_object_new_string_len(text->data(), static_cast<int>(text->size())))
			   : json_ptr());
}

// Texts from outside may not be UTF-8, which the JSON library refuses: the
// view then shows null rather than failing.
json_ptr entry_view_json_c(const nlohmann::json &value)
{
	try {
		return nlohmann_to_json_c(value);
	} catch (const nlohmann::json::exception &) {
		return {};
	}
}

// The key that appears tells which alternative the entry holds: playback_token for vesk_data,
// scrobble_id for radio_data, never both. The token is shown in its masked form.
json_ptr entry_view_config_data(const config_dependent_data &data)
{
	json_ptr obj = json_make_object();
	if (const vesk_data *token = std::get_if<vesk_data>(&data))
		entry_view_add(obj.get(), "playback_token", entry_view_json_c(to_masked_json(*token)));
	else
		json_add_string(obj.get(), "scrobble_id", std::get<radio_data>(data));
	return obj;
}

json_ptr entry_view_track(const qarn_track_id &id, qarn_track_db_interface &track_db)
{
	qarn_track *track = nullptr;
	// A failed lookup puts the error text where the track object would be, so a reader of "track"
	// must accept a string as well.
	if (ret_t ret = track_db.get(id, &track))
		return json_ptr(json_object_new_string(ret_to_string(ret).c_str()));
	return track_db.track_to_json(track, -1);
}

} // namespace

json_ptr qarn_timeline_entry::get_json(const qarn_timezone_interface &tz, qarn_track_db_interface *track_db) const
{
	json_ptr view = json_make_object();
	json_object *obj = view.get();
	json_add_cstr(obj, "track_id", track_id.c_str());
	// Shown as a signed 32-bit number, so a hash of 4294967295 appears as -1. The two rewind
	// hashes below are treated alike.
	json_add_int(obj, "timeline_hash", static_cast<int32_t>(timeline_hash));
	entry_view_add(obj, "playback_start", json_new_time_in_zone(tz, playback_start));
	// Seconds from now to the start, negative once it has passed: a start 5 s ago gives about -5.
	// Both times become double before the subtraction, so it cannot wrap as integers could.
	json_add_double(obj, "playback_time", (static_cast<double>(playback_start) - static_cast<double>(qarn_now())) / 1e9);
	entry_view_add(obj, "played_time", json_new_duration_seconds(played_time));
	json_add_double(obj, "duration", get_duration_seconds());
	json_add_int(obj, "rewind_ctx_collection_hash", static_cast<int32_t>(rewind_ctx.collection_hash));
	json_add_int(obj, "rewind_ctx_slot_hash", static_cast<int32_t>(rewind_ctx.slot_hash));
	json_add_int(obj, "rewind_ctx_change_id", rewind_ctx.change_id);
	json_add_int(obj, "rewind_ctx_position", rewind_ctx.position);
	json_add_int(obj, "collection_index", collection_index);
	json_add_cstr(obj, "collection_id", collection_id);
	json_add_cstr(obj, "channel_name", channel_name);
	json_add_cstr(obj, "channel_id", channel_id);
	json_add_cstr(obj, "channel_type", channel_type_name(channel_type));
	// Decided by these two bits alone; Playing is not consulted. Started with Played is current,
	// and adding Stopped ends that.
	json_add_bool(obj, "current_track", has_flags(timeline_flag::Started) && has_no_flags(timeline_flag::Stopped));
	entry_view_add(obj, "flags", timeline_flags_to_json(flags));
	json_add_string(obj, "player_version", player_version);
	entry_view_add_text(obj, "item_id", item_id);
	entry_view_add_text(obj, "audio_url", audio_url ? std::optional(audio_url->to_string()) : std::nullopt);
	entry_view_add_text(obj, "image_url", image_url ? std::optional(image_url->to_string()) : std::nullopt);
	entry_view_add(obj, "start_offset", json_new_duration_seconds(start_offset));
	json_add_string(obj, "title", title);
	json_add_string(obj, "description", description);
	entry_view_add(obj, "config_dependent_data", entry_view_config_data(config_data));
	// An absent origin and one that the conversion refuses look the same here: null.
	entry_view_add(obj, "origin", origin ? entry_view_json_c(nlohmann::json(*origin)) : json_ptr());
	// Without a database the key is left out altogether, unlike the absent optional values above,
	// which stay in the view as null.
	if (track_db != nullptr)
		entry_view_add(obj, "track", entry_view_track(track_id, *track_db));
	return view;
}

} // namespace qarn
