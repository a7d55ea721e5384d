/*
 * Turns events into the JSON objects of the web interface's stream, and posts the event for a
 * track that failed. event_to_json writes the common members and leaves the payload to
 * data_to_json, which picks a handler by the kind the variant holds. Both build through
 * json_builder, which owns the object until release hands it to the caller. Key order comes from
 * the order of the add calls, since nothing sorts them.
 */
#include "qarn/event_util.h"

#include "qarn/app.h"
#include "qarn/log/log.h"
#include "util/overloaded.h"
#include "util/time.h"

#include <json-c/json_object.h>

namespace qarn {
namespace {

// Members are added in ascending key order.
class json_builder {
public:
	json_builder() : obj_(json_object_new_object()) {}

	// Takes over the caller's reference to value, so a value must not be freed or added a second
	// time. A null pointer becomes a JSON null.
	json_builder &add(const char *key, json_object *value)
	{
		json_object_object_add(obj_.get(), key, value);
		return *this;
	}
	json_builder &str(const char *key, const std::string &value)
	{
		// The length is passed along, so a text with a NUL inside is not cut there.
		return add(key, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
	}
	json_builder &integer(const char *key, int64_t value)
	{
		return add(key, json_object_new_int64(value));
	}
	json_builder &time(const char *key, time_point_ns value) { return str(key, format_time_utc(value)); }
	// The builder is empty afterwards and the caller has to free the object or hand it on. Without
	// this call the object goes with the builder.
	json_object *release() { return obj_.release(); }

private:
	json_ptr obj_;
};

// The caller owns the result, which is null when there is no payload. A new record in
// qarn_event_data needs a handler here, or the visit does not compile. The first handler names its
// return type because nullptr alone would deduce another type than the rest, and std::visit wants
// the same one from each.
json_object *data_to_json(const qarn_event_data &data)
{
	return std::visit(
		overloaded{
			[](const std::monostate &) -> json_object * { return nullptr; },
			[](int32_t value) { return json_object_new_int(value); },
			[](bool value) { return json_object_new_boolean(value); },
			[](const std::string &value) {
				return json_object_new_string_len(value.data(), static_cast<int>(value.size()));
			},
			[](const qarn_event_error_info &e) {
				// "message" comes before "name", unlike in the struct, to keep the keys ascending.
				return json_builder()
					.integer("code", e.code)
					.integer("level", e.level)
					.str("message", e.message)
					.str("name", e.name)
					.time("occurred_at", e.occurred_at)
					.release();
			},
			[](const qarn_event_prefetch_failed &e) {
				// The flag goes through add, as the builder has no method of its own for one.
				return json_builder()
					.add("permanently_failed", json_object_new_boolean(e.permanently_failed))
					.str("track_id", e.track_id)
					.release();
			},
			[](const qarn_event_cache_key &e) { return json_builder().str("key", e.key).release(); },
			[](const qarn_event_config_key &e) {
				return json_builder().str("key_path", e.key_path).release();
			},
			[](const qarn_event_track &e) { return json_builder().str("track_id", e.track_id).release(); },
			[](const qarn_event_failed_track &e) {
				return json_builder()
					.str("failed_reason", e.failed_reason)
					.integer("on_demand", e.on_demand)
					.str("track_id", e.track_id)
					.str("track_title", e.track_title)
					.release();
			},
			[](const qarn_event_scheduler_result &e) {
				return json_builder()
					.time("schedule_time", e.schedule_time)
					.str("status", ret_to_string(e.status, false))
					.release();
			},
			[](const qarn_event_track_started &e) {
				// notified_track_id and item_id are not sent: a reader of the stream sees these
				// three members only.
				return json_builder()
					.integer("play_pos", e.play_pos)
					.str("track_id", e.track_id)
					.integer("track_pos_ms", e.track_pos_ms)
					.release();
			},
			[](const qarn_event_track_stopped &e) {
				return json_builder()
					.integer("play_pos", e.play_pos)
					.str("track_id", e.track_id)
					.integer("track_pos_ms", e.track_pos_ms)
					.release();
			},
			[](const qarn_event_track_paused &e) {
				return json_builder()
					.str("track_id", e.track_id)
					.integer("track_pos_ms", e.track_pos_ms)
					.release();
			},
			[](const qarn_event_track_resumed &e) {
				return json_builder()
					.str("track_id", e.track_id)
					.integer("track_pos_ms", e.track_pos_ms)
					.release();
			},
			[](const qarn_event_position &e) {
				// Integer division truncates toward zero, as the stream expects.
				return json_builder()
					.integer("position_ms", e.position / NS_PER_MS)
					.integer("previous_position_ms", e.previous_position / NS_PER_MS)
					.time("timestamp", e.timestamp)
					.release();
			},
			// The status alone, as the stream always gave it.
			[](const qarn_event_refusal &e) { return json_object_new_int(e.status); },
		},
		data);
}

} // namespace

json_ptr event_to_json(const qarn_event &event)
{
	json_builder obj;
	// Without this test an event with no payload would carry "data": null, where the stream leaves
	// the key out.
	if (event.data.index() != 0)
		obj.add("data", data_to_json(event.data));
	obj.str("event", event_name(event.type));
	obj.str("source", event.ffl.to_string());
	obj.time("timestamp", event.time);
	// The builder's reference passes to the returned pointer, so the object is freed once.
	return json_ptr{obj.release()};
}

// The results are string literals, so callers neither free nor copy them to keep them. The texts
// go out in the event's "failed_reason", where a changed spelling would be seen by its readers.
const char *failed_track_reason(int32_t reason)
{
	switch (reason) {
	case 1:
		return "NonPlayable";
	case 2:
		return "PlayFromTrackNotFound";
	case 3:
		return "HttpFailed";
	case 4:
		return "DecoderFailed";
	case 5:
		return "EncreptionFailed";
	case 6:
		return "DiskCacheFailed";
	case 7:
		return "BadTrack";
	// Takes in 0, negative codes and those above 7.
	default:
		return "Unknown";
	}
}

void fire_failed_track_event(std::string track_id, qarn_application &app, int32_t reason,
			     int32_t on_demand, qarn_ffl ffl)
{
	// The title is a fixed "N/A", because the caller passes none. ffl is the caller's place, so
	// the event's "source" points there and not at this function.
	qarn_event event{PLAYBACK_FAILED_TRACK, qarn_now(), ffl,
			 qarn_event_failed_track{failed_track_reason(reason), std::move(track_id), "N/A",
						 on_demand}};
	// The caller is not told of the failure; the log entry is its one trace.
	if (ret_t r = app.fire_event(std::move(event)))
		log_ret(r, LOG_CORVO, log_severity::WARN, QARN_FFL);
}

} // namespace qarn
