#include "qarn/health/crash_envelope.h"

#include "util/time.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <random>

namespace qarn {
namespace {

std::string new_event_id()
{
	static thread_local std::mt19937_64 engine{std::random_device{}()};
	return fmt::format("{:016x}{:016x}", engine(), engine());
}

// Seconds since the epoch with their fraction, as the reports' timestamps.
double seconds(time_point_ns t)
{
	return static_cast<double>(t) / 1e9;
}

} // namespace

std::vector<uintptr_t> current_stack()
{
	void *addresses[64];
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
		event["threads"] = {{"values", {{{"current", true}, {"crashed", true}, {"stacktrace", {{"frames", list}}}}}}};
	}
	return event;
}

std::string make_event_envelope(const nlohmann::json &event, time_point_ns now)
{
	const std::string payload = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
	nlohmann::json sent_at;
	time_point_to_json(sent_at, now);
	const nlohmann::json header = {{"event_id", event.value("event_id", "")}, {"sent_at", sent_at}};
	const nlohmann::json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
	return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

std::string envelope_event_id(const std::string &envelope)
{
	const nlohmann::json header = nlohmann::json::parse(envelope.substr(0, envelope.find('\n')), nullptr, false);
	return header.is_object() ? header.value("event_id", "") : std::string();
}

} // namespace qarn
