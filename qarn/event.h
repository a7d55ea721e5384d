#pragma once

#include "util/clock.h"
#include "util/ffl.h"
#include "util/panic.h"
#include "util/ret_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qarn {

// The numbers and names are fixed: they appear in log messages and in the
// web interface's event stream.
enum t_event : int32_t {
	NONE = 0,
	NEW_COLLECTION_ADDED = 1,
	TRACK_STARTED = 2,
	TRACK_STOPPED = 3,
	TRACK_PAUSED = 4,
	TRACK_RESUMED = 5,
	SOUNDZONE_ID_CHANGED = 6,
	UPDATE_SOUNDZONE = 7,
	WEB_REQUEST_STATUS_UPDATED = 8,
	APP_ONLINE_STATE_CHANGED = 9,
	SLOT_STATE_CHANGED = 10,
	CONFIG_CHANGED = 11,
	CONFIG_UPDATE_COMPLETE = 12,
	ENGINE_LOADED = 13,
	ENGINE_UNLOADED = 14,
	SHUTDOWN_INITIALIZED = 15,
	L_AUTH_FAILED = 16,
	L_AUTH_SUCCESS = 17,
	L_DID_PAUSE_PLAYBACK = 19,
	L_DID_RESUME_PLAYBACK = 20,
	PLAYBACK_FAILED_TRACK = 21,
	L_COLLECTION_HEADER_LOADED = 22,
	L_COLLECTION_CONTENTS_LOADED = 23,
	L_COLLECTION_CONTENTS_UNLOADED = 24,
	PLAYBACK_QUEUE_CHANGE = 25,
	L_PREFETCH_DID_START = 27,
	L_PREFETCH_DID_COMPLETE = 28,
	L_PREFETCH_DID_FAIL = 29,
	L_SESSION_LOADED = 30,
	L_SESSION_UNLOADED = 31,
	L_SOFT_PAIRED = 32,
	L_SOFT_PAIR_FAILED = 33,
	L_SOFT_UNPAIRED = 34,
	L_SLOTS_DID_CHANGE = 35,
	L_TOKEN_STOLEN = 36,
	L_UPDATE_ACCOUNT = 37,
	L_UPDATE_CHANNEL = 38,
	L_UPDATE_DEVICE = 39,
	L_UPDATE_LOCATION = 40,
	L_UPDATE_SLOT = 41,
	L_UPGRADE_CHECK = 42,
	VOLUME_CHANGED = 43,
	PLAY_MODE_CHANGED = 44,
	PAUSE_STATE_CHANGED = 45,
	AUDIO_ALLOWED_CHANGED = 46,
	ALBUM_IMAGE_FETCHED = 47,
	ALBUM_IMAGE_FETCHED_FAILED = 48,
	PAIRING_COMPLETE = 49,
	PLAYBACK_SOURCE_CHANGED = 50,
	TRACK_POSITION_UPDATED = 52,
	WEBSOCKET_CONNECTED = 53,
	WEBSOCKET_DISCONNECTED = 54,
	WEBSOCKET_FORCE_POLL = 55,
	ERROR_SET = 56,
	ERROR_CLEAR = 57,
	CONTENT_PROVIDER_CHANGED = 58,
	GOT_QARN_401_UNAUTHORIZED = 59,
	GOT_QARN_403_FORBIDDEN = 60,
	TRACK_CACHE_STATUS_UPDATED = 61,
	ENGINE_GOT_CACHE_KEY = 62,
	QARN_ACCESS_TOKEN_UPDATED = 63,
	LOCATION_UPDATED = 64,
	AUTHENTICATION_DONE = 65,
	PLAYBACK_STATUS_REQUESTED_SUCCESS = 66,
	PLAYBACK_STATUS_REQUESTED_FAIL = 67,
	SCHEDULER_COMPLETE = 68,
	TRACK_BLOCKED = 69,
	TRACK_UNBLOCKED = 70,
	BLOCKED_TRACKS_UPDATED = 71,
	RESTART_HARD = 72,
	REQUEST_QUEUE_RELEASE = 73,
	CLEAN_JOB_COMPLETE = 74,
	DISKCACHE_WRITE_ERROR = 75,
	TASK_DONE = 76,
	LOCAL_PLAYLISTS_CHANGED = 77,
	LOCAL_PLAYLIST_UPDATED = 78,
	RECENT_CHANNEL_UPDATED = 79,
	UNSUPPORT_UPDATED = 80,
	AUDIO_OUTPUT_CHANGED = 81,
	PLAYBACK_TOKEN_UPDATED = 82,
	PLAYBACK_SESSION_UPDATED = 83,
	AVAILABLE_PLAYBACK_ORDERS_UPDATED = 84,
	PLAYBACK_EVENT_ADDED = 85,
	FLAG_UPDATED = 86,
};

// "unknown" for a value without a name.
const char *event_name(t_event type) noexcept;

struct qarn_event_error_info {
	int32_t code = 0;
	int32_t level = 0;
	time_point_ns occurred_at = 0;
	std::string name;
	std::string message;
};

struct qarn_event_prefetch_failed {
	bool permanently_failed = false;
	std::string track_id;
};

struct qarn_event_cache_key {
	std::string key;
};

// The payload of CONFIG_CHANGED: the dotted path of one changed key.
struct qarn_event_config_key {
	std::string key_path;
};

struct qarn_event_track {
	std::string track_id;
};

struct qarn_event_failed_track {
	std::string failed_reason;
	std::string track_id;
	std::string track_title;
	int32_t on_demand = 0;
};

struct qarn_event_scheduler_result {
	ret_t status;
	time_point_ns schedule_time = 0;
};

struct qarn_event_track_started {
	std::string track_id;
	int32_t play_pos = 0;
	int32_t track_pos_ms = 0;
	// The track id the engine notified, when the playback module has it.
	std::optional<std::string> notified_track_id;
	// The playback plan's item the entry was made from.
	std::optional<std::string> item_id;
};

struct qarn_event_track_stopped {
	std::string track_id;
	int32_t play_pos = 0;
	int32_t track_pos_ms = 0;
};

struct qarn_event_track_paused {
	std::string track_id;
	int32_t track_pos_ms = 0;
};

struct qarn_event_track_resumed {
	std::string track_id;
	int32_t track_pos_ms = 0;
};

struct qarn_event_position {
	time_point_ns timestamp = 0;
	duration_ns position = 0;
	duration_ns previous_position = 0;
};

// The payload of GOT_QARN_401_UNAUTHORIZED and GOT_QARN_403_FORBIDDEN: the
// reply's status and which access token the refused request carried, by its
// access_token_identity (the token itself stays out of events, which the
// local web interface shows).
struct qarn_event_refusal {
	int32_t status = 0;
	uint32_t token_identity = 0;
};

// Tells access tokens apart without holding them: the same for the same
// text, the same for two others only by a chance of one in 2^32.
uint32_t access_token_identity(std::string_view token) noexcept;

// The alternative index is part of the value: 0 none, 1 integer, 2 flag,
// 3 text, then the records in the order above.
using qarn_event_data =
	std::variant<std::monostate, int32_t, bool, std::string, qarn_event_error_info,
		     qarn_event_prefetch_failed, qarn_event_cache_key, qarn_event_config_key,
		     qarn_event_track, qarn_event_failed_track, qarn_event_scheduler_result,
		     qarn_event_track_started, qarn_event_track_stopped, qarn_event_track_paused,
		     qarn_event_track_resumed, qarn_event_position, qarn_event_refusal>;

// The one payload kind of an event type, for the types whose producers and
// consumers go through make_event and payload_of below: an event fired or
// read with another kind does not compile.
template <t_event E>
struct event_payload;
template <>
struct event_payload<L_COLLECTION_HEADER_LOADED> {
	using type = qarn_event_track;
};
template <>
struct event_payload<L_UPDATE_CHANNEL> {
	using type = qarn_event_track;
};
template <>
struct event_payload<ALBUM_IMAGE_FETCHED> {
	using type = qarn_event_track;
};
template <>
struct event_payload<GOT_QARN_401_UNAUTHORIZED> {
	using type = qarn_event_refusal;
};
template <>
struct event_payload<GOT_QARN_403_FORBIDDEN> {
	using type = qarn_event_refusal;
};
template <t_event E>
using event_payload_t = typename event_payload<E>::type;

// Something that happened: delivered on the application loop to every
// initialised module and then to the named listeners.
struct qarn_event {
	t_event type = NONE;
	// Wall-clock time of firing.
	time_point_ns time = 0;
	qarn_ffl ffl;
	qarn_event_data data;

	// The type's name, " - " and the place that fired it.
	std::string to_string() const;

	// The payload of the kind the event type carries; asking for another kind
	// is a programming error.
	template <typename T>
	const T &get_data() const
	{
		if (data.index() == 0)
			panic_on_data("The event %s does not include any data");
		if (const T *value = std::get_if<T>(&data))
			return *value;
		panic_on_data("The event %s includes the wrong event data type.");
	}

	// The same for payloads that may be missing (events a caller outside
	// the library asked for): a missing payload is FAIL_BAD_DATA, leaving
	// out null, for the caller to log; another kind is still a programming
	// error.
	template <typename T>
	[[nodiscard]] ret_t get_data(const T *&out) const
	{
		out = nullptr;
		if (data.index() == 0)
			return missing_data();
		out = &get_data<T>();
		return {};
	}

	// The payload of an event of type E, of the one kind E carries; null for
	// another type, or when the payload is missing or of another kind
	// (fired by hand, past make_event).
	template <t_event E>
	const event_payload_t<E> *payload_of() const noexcept
	{
		return type == E ? std::get_if<event_payload_t<E>>(&data) : nullptr;
	}

private:
	[[noreturn]] void panic_on_data(const char *format) const;
	[[nodiscard]] ret_t missing_data() const;
};

// An event of type E with the payload kind E carries.
template <t_event E>
qarn_event make_event(time_point_ns time, qarn_ffl ffl, event_payload_t<E> payload)
{
	return qarn_event{E, time, ffl, std::move(payload)};
}

} // namespace qarn
