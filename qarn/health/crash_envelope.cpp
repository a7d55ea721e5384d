/*
 * Turns events and session updates into JSON and frames them as newline-separated envelopes. The
 * builders return JSON objects, which the envelope functions pass through item() and report_text()
 * to become text. Callers pass in the scope, session and times; the only state kept between calls
 * is a random engine per thread, so nothing here takes a lock.
 */
#include "qarn/health/crash_envelope.h"

#include "util/time.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace qarn {
namespace {

// Seconds since the epoch with their fraction, as the reports' timestamps.
double seconds(time_point_ns t)
{
	return static_cast<double>(t) / 1e9;
}

nlohmann::json time_text(time_point_ns t)
{
	nlohmann::json out;
	time_point_to_json(out, t);
	return out;
}

// An item header line and its payload line.
std::string item(const char *type, const nlohmann::json &payload)
{
	const std::string text = report_text(payload);
	// The length counts the bytes of the text already dumped, without the closing newline: {"a":1}
	// gives 7.
	const nlohmann::json header = {{"type", type}, {"length", text.size()}, {"content_type", "application/json"}};
	return report_text(header) + "\n" + text + "\n";
}

} // namespace

std::string report_text(const nlohmann::json &value)
{
	// Indent -1 keeps the value on one line, which the envelope's line framing relies on; the
	// replace handler keeps invalid UTF-8 from throwing.
	return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string new_event_id()
{
	static thread_local std::mt19937_64 engine{std::random_device{}()};
	// Zero padding keeps each half at 16 digits, even for a small number.
	return fmt::format("{:016x}{:016x}", engine(), engine());
}

nlohmann::json make_session_update(const crash_session &session, const std::string &status, const std::string &did,
				   const crash_scope &scope, time_point_ns end)
{
	nlohmann::json update = {
		{"sid", session.sid},
		{"did", did},
		{"init", true},
		{"started", time_text(session.started)},
		{"status", status},
		{"errors", session.errors},
		{"attrs", {{"release", scope.release}, {"environment", scope.environment}}},
	};
	// Zero means no end time, so both members stay out.
	if (end != 0) {
		update["timestamp"] = time_text(end);
		// A clock set back gives 0, not a negative duration; a start at 5 s and an end at 7.5 s
		// give 2.5.
		update["duration"] = seconds(std::max<time_point_ns>(end - session.started, 0));
	}
	return update;
}

std::vector<uintptr_t> current_stack()
{
	void *addresses[64];
	// Keeps at most 64 frames, dropping the outermost callers of a deeper stack.
	const int count = ::backtrace(addresses, 64);
	std::vector<uintptr_t> frames;
	for (int i = 0; i < count; ++i)
		frames.push_back(reinterpret_cast<uintptr_t>(addresses[i]));
	return frames;
}

nlohmann::json make_message_event(const std::string &level, const std::string &logger, const std::string &message,
				  const crash_scope &scope, const std::vector<uintptr_t> &frames, time_point_ns now)
{
	nlohmann::json event = {
		{"event_id", new_event_id()},
		{"timestamp", seconds(now)},
		{"platform", "native"},
		{"level", level},
		{"logger", logger},
		{"message", {{"formatted", message}}},
		{"release", scope.release},
		{"environment", scope.environment},
		{"tags", scope.tags},
		{"contexts", scope.contexts},
		{"user", scope.user},
		{"breadcrumbs", {{"values", scope.breadcrumbs}}},
	};
	if (!frames.empty()) {
		nlohmann::json list = nlohmann::json::array();
		for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame)
			list.push_back({{"instruction_addr", fmt::format("0x{:x}", *frame)}});
		// The extra braces make "values" an array holding one thread object.
		event["threads"] = {{"values", {{{"current", true}, {"crashed", true}, {"stacktrace", {{"frames", list}}}}}}};
	}
	return event;
}

std::string make_event_envelope(const nlohmann::json &event, time_point_ns now, const nlohmann::json &session_update)
{
	// Repeats the event's own id, so header and payload agree.
	const nlohmann::json header = {{"event_id", event.value("event_id", "")}, {"sent_at", time_text(now)}};
	std::string envelope = report_text(header) + "\n" + item("event", event);
	if (!session_update.is_null())
		envelope += item("session", session_update);
	return envelope;
}

std::string make_session_envelope(const nlohmann::json &update, time_point_ns now)
{
	return report_text({{"sent_at", time_text(now)}}) + "\n" + item("session", update);
}

} // namespace qarn
