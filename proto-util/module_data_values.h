#pragma once

#include "protos/module-data/module_data.pb.h"
#include "protos/shared/enums.pb.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qarn {

// The value rules the stored module data follows, shared by the modules that
// pack and restore it. Stored enumerations are open: a record may hold any
// number, and each rule says what an undeclared one stands for. The same
// rules serve writing, where the in-memory value is numbered alike.

// 0, 1 and 3 as they are; anything else is PLAY_ORDER_UNKNOWN.
PlayOrder play_order_or_unknown(int value) noexcept;
// 1 to 3 as they are; anything else is OndemandTrackType_None.
OndemandTrackType ondemand_or_none(int value) noexcept;
// 1 to 4 as they are; anything else is BITRATE_NA.
Bitrate bitrate_or_na(int value) noexcept;
// 1 to 5 as they are; anything else is ContentProviderId_NONE.
ContentProviderId content_provider_or_none(int value) noexcept;
// 1 (schedule) and 2 (playlist) as they are; anything else is UNKNOWN.
PlaybackSourceType source_type_or_unknown(int value) noexcept;
// The play mode: 1 to 3 as they are; anything else is PLAYBACK_ORDER_AUTO.
PlaybackOrder playback_order_or_auto(int value) noexcept;
// 1 and 2 as they are; anything else (a report under way too) is Pending.
playback_event_data_ScrobbleStatus scrobble_status_or_pending(int value) noexcept;
// 0 to 6 as they are; a reason without a stored value is Unknown.
playback_event_data_stop_data_TransitionReason transition_reason_or_unknown(int value) noexcept;

// The collection kind "tesselmark" is called "station" now.
std::string collection_type_from_data(std::string_view stored);

// The sound zone's tier: tier itself, or 3 from the older is_tier3 flag when
// no tier is stored.
int32_t account_tier_from_data(const soundzone_module_data_account_data &account) noexcept;

// A slot's recurrence rule as the schedule gives it. INTERVAL keeps its
// whole value: cut to a byte, a stored 300 would come back as 44. The start
// time fields come from two-digit texts and always fit a byte.
struct rrule_values {
	int32_t by_day = 0;   // 0 "UNSET", 1 "SU" ... 7 "SA"
	int32_t freq = 0;     // 0 "DAILY" ... 6 "YEARLY"
	uint32_t interval = 1;
	uint8_t start_hour = 0;
	uint8_t start_minute = 0;
	uint8_t start_second = 0;
	int32_t duration = 0; // seconds

	friend bool operator==(const rrule_values &, const rrule_values &) = default;
};

void rrule_to_data(const rrule_values &rule, rrule_data &out);
// A weekday or frequency outside its name list reads as 0, since both are
// used as indexes into those lists; a duration above the 32-bit range as the
// largest one.
rrule_values rrule_from_data(const rrule_data &in) noexcept;

} // namespace qarn
