/*
 * Converts between stored module data and the values used in memory, so that a number outside the
 * accepted set becomes a fixed fallback instead of an undeclared enumerator. The functions keep no
 * state and report no errors: odd input gives a default. Older forms of the collection type and
 * the account tier are translated on reading, and recurrence rules are copied out unchecked but
 * bounded on the way back.
 */
#include "proto-util/module_data_values.h"

#include <limits>

namespace qarn {

PlayOrder play_order_or_unknown(int value) noexcept
{
	// The accepted values 0, 1 and 3 leave a gap at 2, which a range test would let through.
	switch (value) {
	case PLAY_ORDER_SHUFFLE:
	case PLAY_ORDER_LINEAR:
	case PLAY_ORDER_SMART_SHUFFLE:
		return static_cast<PlayOrder>(value);
	default:
		return PLAY_ORDER_UNKNOWN;
	}
}

OndemandTrackType ondemand_or_none(int value) noexcept
{
	return value >= 1 && value <= 3 ? static_cast<OndemandTrackType>(value)
					: OndemandTrackType_None;
}

Bitrate bitrate_or_na(int value) noexcept
{
	return value >= 1 && value <= 4 ? static_cast<Bitrate>(value) : BITRATE_NA;
}

ContentProviderId content_provider_or_none(int value) noexcept
{
	return value >= 1 && value <= 5 ? static_cast<ContentProviderId>(value)
					: ContentProviderId_NONE;
}

PlaybackSourceType source_type_or_unknown(int value) noexcept
{
	return value == 1 || value == 2 ? static_cast<PlaybackSourceType>(value)
					: PLAYBACK_SOURCE_TYPE_UNKNOWN;
}

PlaybackOrder playback_order_or_auto(int value) noexcept
{
	return value >= 1 && value <= 3 ? static_cast<PlaybackOrder>(value) : PLAYBACK_ORDER_AUTO;
}

playback_event_data_ScrobbleStatus scrobble_status_or_pending(int value) noexcept
{
	return value == 1 || value == 2 ? static_cast<playback_event_data_ScrobbleStatus>(value)
					: playback_event_data_ScrobbleStatus_Pending;
}

playback_event_data_stop_data_TransitionReason transition_reason_or_unknown(int value) noexcept
{
	// Unlike the ranges above, this one takes in 0; -1 and 7 both give the fallback.
	return value >= 0 && value <= 6
		? static_cast<playback_event_data_stop_data_TransitionReason>(value)
		: playback_event_data_stop_data_TransitionReason_Unknown;
}

std::string collection_type_from_data(std::string_view stored)
{
	if (stored == "tesselmark")
		return "station";
	return std::string(stored);
}

int32_t account_tier_from_data(const soundzone_module_data_account_data &account) noexcept
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	// A stored tier wins over the flag: tier 2 with the flag set stays 2, and only tier 0 becomes
	// 3.
	if (account.tier() == 0 && account.is_tier3())
		return 3;
#pragma GCC diagnostic pop
	return account.tier();
}

void rrule_to_data(const rrule_values &rule, rrule_data &out)
{
	out.set_by_day(rule.by_day);
	out.set_freq(rule.freq);
	out.set_interval(rule.interval);
	out.set_start_hour(rule.start_hour);
	out.set_start_minute(rule.start_minute);
	out.set_start_second(rule.start_second);
	out.set_duration(static_cast<uint32_t>(rule.duration));
}

rrule_values rrule_from_data(const rrule_data &in) noexcept
{
	rrule_values rule;
	rule.by_day = in.by_day() >= 0 && in.by_day() <= 7 ? in.by_day() : 0;
	rule.freq = in.freq() >= 0 && in.freq() <= 6 ? in.freq() : 0;
	rule.interval = in.interval();
	rule.start_hour = static_cast<uint8_t>(in.start_hour());
	rule.start_minute = static_cast<uint8_t>(in.start_minute());
	rule.start_second = static_cast<uint8_t>(in.start_second());
	constexpr uint32_t max_duration = std::numeric_limits<int32_t>::max();
	// Clamped before the cast, since 3000000000 would otherwise turn into a negative duration; it
	// reads as 2147483647.
	rule.duration = static_cast<int32_t>(std::min(in.duration(), max_duration));
	return rule;
}

} // namespace qarn
