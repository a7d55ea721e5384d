#pragma once

// The crash reports' wire form: an event (a message at a level, with the
// scope's tags, contexts, user and breadcrumbs and, for a panic, the stack)
// in an envelope: a header line, an item header line and the event.
// Any thread; value types only.

#include "util/clock.h"

#include "util/nlohmann_json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qarn {

// The names of the report files a crash leaves for the next start: a
// report is written under the second name and renamed once complete.
inline constexpr const char *REPORT_FILE_SUFFIX = ".envelope";
inline constexpr const char *UNFINISHED_REPORT_SUFFIX = ".envelope.tmp";

// What every report of the process carries besides its message.
struct crash_scope {
	// "tag" -> value; contexts and the user as the report shows them.
	nlohmann::json tags = nlohmann::json::object();
	nlohmann::json contexts = nlohmann::json::object();
	nlohmann::json user = nlohmann::json::object();
	// {"message", "category", "level", "timestamp"} each, oldest first.
	nlohmann::json breadcrumbs = nlohmann::json::array();
	std::string release;
	std::string environment;
};

// A value's compact JSON text, invalid UTF-8 replaced: every report's form.
std::string report_text(const nlohmann::json &value);

// A new event or session id: 32 lowercase hexadecimal digits.
std::string new_event_id();

// The release-health session of this run: begun at set-up, ended once.
struct crash_session {
	std::string sid;
	time_point_ns started = 0;
	// Error events captured while it ran.
	int32_t errors = 0;
};

// The session's update ("exited", "crashed"): its id, the device as "did",
// the start, the status, the errors and the release it ran. With an end
// time the update carries its "timestamp" and "duration"; without, the one
// who sends it adds them.
nlohmann::json make_session_update(const crash_session &session, const std::string &status, const std::string &did,
				   const crash_scope &scope, time_point_ns end);

// The return addresses of the calling thread, innermost first.
std::vector<uintptr_t> current_stack();

// A message event; frames, when given, become its stack trace (outermost
// first, as the reports list them).
nlohmann::json make_message_event(const std::string &level, const std::string &logger, const std::string &message,
				  const crash_scope &scope, const std::vector<uintptr_t> &frames, time_point_ns now);

// The envelope of one event: header, item header, payload, one line each;
// a session update, when given, follows as a second item.
std::string make_event_envelope(const nlohmann::json &event, time_point_ns now,
				const nlohmann::json &session_update = nullptr);

// The envelope of a session update alone.
std::string make_session_envelope(const nlohmann::json &update, time_point_ns now);

} // namespace qarn
