#pragma once

// The module's event records (tag playback-plan, part "event" with the
// name and, with details, part "json_data" with their compact JSON text,
// built only when the severity is enabled), the names of its tasks, and the
// JSON writers its records and view share.
// Threads: any; no state.

#include "qarn/log/log.h"
#include "util/json.h"
#include "util/ret_value.h"

#include "util/nlohmann_json.h"

#include <deque>
#include <optional>
#include <set>
#include <string>

#define PLAN_EVENT(severity, name)                                                                 \
	QARN_LOG(::qarn::LOG_PLAYBACK_PLAN, (severity)).append_kv({"event", (name)})
#define PLAN_EVENT_WITH(severity, name, details)                                                   \
	PLAN_EVENT(severity, name).append_kv({"json_data", ::qarn::nlohmann_dump_compact(details)})

namespace qarn {

inline constexpr const char *TASK_ACQUIRE_TOKEN = "playback_plan::acquire_playback_token";
inline constexpr const char *TASK_CONNECT = "playback_plan::connect_to_vesk_ws";
inline constexpr const char *TASK_TRANSFER = "playback_plan::transfer_playback";
inline constexpr const char *TASK_REPORT_SESSION_CHANGE = "playback_plan::report_session_change";
inline constexpr const char *TASK_QUERY_ME = "playback_plan::query_me";
inline constexpr const char *TASK_FETCH_METADATA = "playback_plan::fetch_track_metadata";
inline constexpr const char *TASK_FALL_BACK = "playback_plan::fall_back_on_empty_future";

inline nlohmann::json optional_json(const std::optional<std::string> &text)
{
	return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

inline nlohmann::json texts_json(const std::deque<std::string> &texts)
{
	return nlohmann::json(std::vector<std::string>(texts.begin(), texts.end()));
}

// The one-line text of a result, "T_OK" for success.
inline std::string error_text(const ret_t &r)
{
	return ret_to_string(r, false);
}

} // namespace qarn
