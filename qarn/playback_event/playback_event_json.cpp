// The JSON of the playback events as the remote playback report sends them.

#include "qarn/playback_event/playback_event.h"
#include "qarn/playback_event/playback_event_container.h"
#include "util/time.h"

#include "util/nlohmann_json.h"

namespace qarn {

namespace {

// Integer division cuts toward zero, as the report wants.
int64_t to_ms(duration_ns d) noexcept
{
	return d / NS_PER_MS;
}

nlohmann::json with_base(const qarn_playback_event &event, const char *kind, nlohmann::json fields)
{
	time_point_to_json(fields["time"], event.time);
	fields["replyTo"] = event.reply_to ? nlohmann::json(*event.reply_to) : nlohmann::json(nullptr);
	nlohmann::json out = nlohmann::json::object();
	out[kind] = std::move(fields);
	return out;
}

} // namespace

const char *transition_reason_name(int32_t reason) noexcept
{
	switch (static_cast<TransitionReason>(reason)) {
	case TransitionReason::AppShutdown:
		return "AppShutdown";
	case TransitionReason::ErrorDownload:
		return "ErrorDownload";
	case TransitionReason::ErrorPlayback:
		return "ErrorPlayback";
	case TransitionReason::OK:
		return "OK";
	case TransitionReason::SkippedByApp:
		return "SkippedByApp";
	case TransitionReason::SkippedByUser:
		return "SkippedByUser";
	default:
		// A reason outside the table (restored from newer data) must not
		// read as a shutdown.
		return "Unknown";
	}
}

nlohmann::json qarn_playback_event::to_json() const
{
	return nullptr;
}

nlohmann::json qarn_playback_event_order::to_json() const
{
	return with_base(*this, "order", {{"order", order}});
}

nlohmann::json qarn_playback_event_volume::to_json() const
{
	return with_base(*this, "volume", {{"volumePercent", volume_percent}});
}

nlohmann::json qarn_playback_event_start::to_json() const
{
	return with_base(*this, "start", {{"positionMs", to_ms(position)}});
}

nlohmann::json qarn_playback_event_pause::to_json() const
{
	return with_base(*this, "pause", {{"paused", paused}, {"positionMs", to_ms(position)}});
}

nlohmann::json qarn_playback_event_stop::to_json() const
{
	return with_base(*this, "stop", {{"positionMs", to_ms(position)}, {"reason", transition_reason_name(reason)}});
}

nlohmann::json qarn_playback_event_position::to_json() const
{
	return with_base(*this, "position",
			 {{"fromPositionMs", to_ms(from_position)}, {"toPositionMs", to_ms(to_position)}});
}

nlohmann::json qarn_playback_event_container::to_json() const
{
	nlohmann::json out = nlohmann::json::array();
	for (const event_ptr &event : events_)
		out.push_back(event->to_json());
	return out;
}

} // namespace qarn
