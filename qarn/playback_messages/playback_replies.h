#pragma once

// The replies of the playback service's operations, the events of its live
// subscriptions and the play-from sources the player sends. Each reply and
// event is read from the object under its operation's or subscription's
// field; the "replyTo" text an event carries is sent back unchanged by the
// report that answers it. Readers and writers as in playback_plan.h; the
// session change event is only read, a source only written.
// Threads: plain values; no shared state.

#include "qarn/playback_messages/playback_session.h"
#include "qarn/util/jwt.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qarn {

// Query Me: who this playback client is, and its session.
struct qarn_playback_client_response {
	std::string id;
	std::optional<playback_session> session;
};

// PlayFrom, AddToQueue, SetQueue.
struct play_from_response {
	std::string status;
	playback_plan plan;
	std::optional<playback_item> transition_to;
};

// ClearQueue.
struct clear_queue_response {
	std::string status;
	playback_plan plan;
};

// ReportPlayback.
struct report_playback_response {
	std::string status;
	playback_plan plan;
};

struct session_updated_response {
	// Absent also when the service sent something other than a text.
	std::optional<std::string> session_id;
	// Decoded without a signature check: the service checks it.
	qarn_jwt_token token;
	std::string reply_to;
};

struct playback_plan_response {
	std::string reply_to;
};

struct paused_update_response {
	bool paused = false;
	std::string reply_to;
};

struct volume_update_response {
	int32_t volume = 0;
	std::string reply_to;
};

struct transition_update_response {
	playback_item to;
	std::string reply_to;
};

struct playback_position_update_response {
	duration_ns position = 0;
	std::string reply_to;
};

struct qarn_playback_source_playlist_input {
	std::string id;
	std::optional<std::string> snapshot;
	std::optional<std::string> playable_id;
	std::optional<int32_t> playable_index;
};

struct qarn_playback_source_schedule_input {
	std::string id;
};

using qarn_playback_source_input =
	std::variant<qarn_playback_source_playlist_input, qarn_playback_source_schedule_input>;

void to_json(nlohmann::json &out, const qarn_playback_client_response &reply);
void from_json(const nlohmann::json &in, qarn_playback_client_response &reply);
void to_json(nlohmann::json &out, const play_from_response &reply);
void from_json(const nlohmann::json &in, play_from_response &reply);
void to_json(nlohmann::json &out, const clear_queue_response &reply);
void from_json(const nlohmann::json &in, clear_queue_response &reply);
void to_json(nlohmann::json &out, const report_playback_response &reply);
void from_json(const nlohmann::json &in, report_playback_response &reply);

void from_json(const nlohmann::json &in, session_updated_response &event);
void to_json(nlohmann::json &out, const playback_plan_response &event);
void from_json(const nlohmann::json &in, playback_plan_response &event);
void to_json(nlohmann::json &out, const paused_update_response &event);
void from_json(const nlohmann::json &in, paused_update_response &event);
void to_json(nlohmann::json &out, const volume_update_response &event);
void from_json(const nlohmann::json &in, volume_update_response &event);
void to_json(nlohmann::json &out, const transition_update_response &event);
void from_json(const nlohmann::json &in, transition_update_response &event);
void to_json(nlohmann::json &out, const playback_position_update_response &event);
void from_json(const nlohmann::json &in, playback_position_update_response &event);

// {"playlist": {"id", "snapshot", "playableId", "playableIndex"}} or
// {"schedule": {"id"}}.
void to_json(nlohmann::json &out, const qarn_playback_source_input &source);

} // namespace qarn
