#pragma once

// The crash reports' wire form: an event (a message at a level, with the
// scope's tags, contexts, user and breadcrumbs and, for a panic, the stack)
// in an envelope: a header line, an item header line and the event.
// Any thread; value types only.

#include "util/clock.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qarn {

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

// The return addresses of the calling thread, innermost first.
std::vector<uintptr_t> current_stack();

// A message event; frames, when given, become its stack trace (outermost
// first, as the reports list them).
nlohmann::json make_message_event(const std::string &level, const std::string &logger, const std::string &message,
				  const crash_scope &scope, const std::vector<uintptr_t> &frames, time_point_ns now);

// The envelope of one event: header, item header, payload, one line each.
std::string make_event_envelope(const nlohmann::json &event, time_point_ns now);

// The event id of an envelope's header; empty when the text is no envelope.
std::string envelope_event_id(const std::string &envelope);

} // namespace qarn
