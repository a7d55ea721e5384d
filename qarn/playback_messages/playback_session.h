#pragma once

// The zone's playback session as the query Me returns it: its plan, its
// settings (playback order and the orders offered) and the source it plays
// from. Readers and writers as in playback_plan.h.
// Threads: plain values; no shared state.

#include "qarn/playback_messages/playback_order.h"
#include "qarn/playback_messages/playback_plan.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qarn {

struct session_settings {
	std::optional<qarn_playback_order> playback_order;
	std::optional<std::vector<qarn_playback_order>> available_playback_orders;
};

struct playlist_source {
	std::string id;
};

struct schedule_source {
	std::string id;
};

using playing_from = std::variant<playlist_source, schedule_source>;

struct playback_session {
	std::string id;
	std::optional<playback_plan> plan;
	session_settings settings;
	std::optional<playing_from> source;
};

void to_json(nlohmann::json &out, const session_settings &settings);
void from_json(const nlohmann::json &in, session_settings &settings);
void to_json(nlohmann::json &out, const playing_from &source);
void from_json(const nlohmann::json &in, playing_from &source);
void to_json(nlohmann::json &out, const playback_session &session);
void from_json(const nlohmann::json &in, playback_session &session);

} // namespace qarn
