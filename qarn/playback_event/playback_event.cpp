#include "qarn/playback_event/playback_event.h"

#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/log/log.h"
#include "qarn/track/play_order.h"

namespace qarn {
namespace {

playback_event_data::ScrobbleStatus scrobble_status_to_data(scrobble_status_t status) noexcept
{
	switch (status) {
	case scrobble_status_t::Scrobbled:
		return playback_event_data::Scrobbled;
	case scrobble_status_t::Failed:
		return playback_event_data::Failed;
	default:
		return playback_event_data::Pending;
	}
}

scrobble_status_t scrobble_status_from_data(int stored) noexcept
{
	switch (stored) {
	case playback_event_data::Scrobbled:
		return scrobble_status_t::Scrobbled;
	case playback_event_data::Failed:
		return scrobble_status_t::Failed;
	default:
		return scrobble_status_t::Pending;
	}
}

// Every kind's message has these four fields under the same names.
template <typename Arm>
void pack_playback_event_common(const qarn_playback_event &event, Arm &arm)
{
	to_timestamp(event.time, *arm.mutable_time());
	if (event.reply_to)
		arm.set_reply_to(*event.reply_to);
	arm.set_id(event.id);
	arm.set_scrobble_status(scrobble_status_to_data(event.scrobble_status));
}

template <typename Arm>
std::optional<std::string> stored_reply_to_of(const Arm &arm)
{
	if (arm.reply_to().empty())
		return std::nullopt;
	return arm.reply_to();
}

template <typename Arm>
std::unique_ptr<qarn_playback_event> playback_event_with_common(std::unique_ptr<qarn_playback_event> event, const Arm &arm)
{
	event->id = arm.id();
	event->scrobble_status = scrobble_status_from_data(arm.scrobble_status());
	return event;
}

playback_event_data::stop_data::TransitionReason reason_to_data(int32_t reason) noexcept
{
	if (reason >= static_cast<int32_t>(TransitionReason::AppShutdown) &&
	    reason <= static_cast<int32_t>(TransitionReason::SkippedByUser))
		return static_cast<playback_event_data::stop_data::TransitionReason>(reason);
	return playback_event_data::stop_data::Unknown;
}

} // namespace

void qarn_playback_event_order::pack(playback_event_data &out) const
{
	auto &arm = *out.mutable_order();
	arm.set_order(play_order_to_data(order));
	pack_playback_event_common(*this, arm);
}

void qarn_playback_event_volume::pack(playback_event_data &out) const
{
	auto &arm = *out.mutable_volume();
	arm.set_volume_percent(volume_percent);
	pack_playback_event_common(*this, arm);
}

void qarn_playback_event_start::pack(playback_event_data &out) const
{
	auto &arm = *out.mutable_start();
	to_duration(position, *arm.mutable_position());
	pack_playback_event_common(*this, arm);
}

void qarn_playback_event_pause::pack(playback_event_data &out) const
{
	auto &arm = *out.mutable_pause();
	arm.set_paused(paused);
	to_duration(position, *arm.mutable_position());
	pack_playback_event_common(*this, arm);
}

void qarn_playback_event_stop::pack(playback_event_data &out) const
{
	auto &arm = *out.mutable_stop();
	to_duration(position, *arm.mutable_position());
	arm.set_reason(reason_to_data(reason));
	pack_playback_event_common(*this, arm);
}

void qarn_playback_event_position::pack(playback_event_data &out) const
{
	auto &arm = *out.mutable_position();
	to_duration(from_position, *arm.mutable_from_position());
	to_duration(to_position, *arm.mutable_to_position());
	pack_playback_event_common(*this, arm);
}

std::unique_ptr<qarn_playback_event> qarn_playback_event::unpack_data(const playback_event_data &in)
{
	switch (in.event_case()) {
	case playback_event_data::kOrder: {
		const auto &arm = in.order();
		return playback_event_with_common(std::make_unique<qarn_playback_event_order>(play_order_from_data(arm.order()),
									       from_timestamp(arm.time()), stored_reply_to_of(arm)),
				   arm);
	}
	case playback_event_data::kPause: {
		const auto &arm = in.pause();
		return playback_event_with_common(std::make_unique<qarn_playback_event_pause>(
					   from_timestamp(arm.time()), arm.paused(), from_duration(arm.position()),
					   stored_reply_to_of(arm)),
				   arm);
	}
	case playback_event_data::kPosition: {
		const auto &arm = in.position();
		return playback_event_with_common(std::make_unique<qarn_playback_event_position>(
					   from_timestamp(arm.time()), from_duration(arm.from_position()),
					   from_duration(arm.to_position()), stored_reply_to_of(arm)),
				   arm);
	}
	case playback_event_data::kStart: {
		const auto &arm = in.start();
		return playback_event_with_common(std::make_unique<qarn_playback_event_start>(
					   from_timestamp(arm.time()), from_duration(arm.position()), stored_reply_to_of(arm)),
				   arm);
	}
	case playback_event_data::kStop: {
		const auto &arm = in.stop();
		return playback_event_with_common(std::make_unique<qarn_playback_event_stop>(
					   from_timestamp(arm.time()), from_duration(arm.position()), arm.reason(),
					   stored_reply_to_of(arm)),
				   arm);
	}
	case playback_event_data::kVolume: {
		const auto &arm = in.volume();
		return playback_event_with_common(std::make_unique<qarn_playback_event_volume>(arm.volume_percent(), from_timestamp(arm.time()),
										stored_reply_to_of(arm)),
				   arm);
	}
	case playback_event_data::EVENT_NOT_SET:
		break;
	}
	QARN_LOG(LOG_TIMELINE, log_severity::WARN).append_cstr("Unknown playback event type in unpack_data");
	return nullptr;
}

} // namespace qarn
