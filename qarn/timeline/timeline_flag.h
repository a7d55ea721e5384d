#pragma once

// The state marks of a timeline entry: one 64-bit word, one bit per mark.
// The bit numbers are stored in the session file and the unscrobbled-entries
// files, so they never change; unnamed bits are carried along untouched.

#include "qarn/log/log_tags.h"
#include "util/json_ptr.h"

#include <cstdint>
#include <string>

namespace qarn {

enum class timeline_flag : uint64_t {
	None = 0,
	Started = 1ull << 5,
	Stopped = 1ull << 6,
	Scrobbling = 1ull << 8,
	TransitionStarted = 1ull << 11,
	SkippedByUser = 1ull << 12,
	AfterPause = 1ull << 13,
	Fallback = 1ull << 14,
	Pending = 1ull << 15,
	StartedOffline = 1ull << 16,
	Skip = 1ull << 17,
	SkippedByChannel = 1ull << 18,
	Quit = 1ull << 19,
	SkipCrossfade = 1ull << 21,
	HttpFail = 1ull << 24,
	FailNotifyQueue = 1ull << 25,
	Cached = 1ull << 26,
	ScrobbledFail = 1ull << 27,
	FallbackCollection = 1ull << 28,
	DecoderOpenFail = 1ull << 29,
	DecoderFail = 1ull << 30,
	EncryptionFail = 1ull << 31,
	DiskcacheFail = 1ull << 32,
	UnknownFail = 1ull << 33,
	Streamed = 1ull << 34,
	SkippedByBlock = 1ull << 35,
	Validated = 1ull << 37,
	Played = 1ull << 38,
	Violated = 1ull << 39,
	BadTrack = 1ull << 40,
	SkippedByQueue = 1ull << 41,
	ScrobblePending = 1ull << 42,
	WasPaused = 1ull << 43,
	WasResumed = 1ull << 44,
	Playing = 1ull << 45,
	Immediate = 1ull << 46,
};

constexpr timeline_flag operator|(timeline_flag a, timeline_flag b) noexcept
{
	return static_cast<timeline_flag>(static_cast<uint64_t>(a) | static_cast<uint64_t>(b));
}
constexpr timeline_flag operator&(timeline_flag a, timeline_flag b) noexcept
{
	return static_cast<timeline_flag>(static_cast<uint64_t>(a) & static_cast<uint64_t>(b));
}
constexpr timeline_flag operator~(timeline_flag a) noexcept
{
	return static_cast<timeline_flag>(~static_cast<uint64_t>(a));
}
constexpr timeline_flag &operator|=(timeline_flag &a, timeline_flag b) noexcept
{
	return a = a | b;
}
constexpr timeline_flag &operator&=(timeline_flag &a, timeline_flag b) noexcept
{
	return a = a & b;
}
constexpr bool any(timeline_flag flags) noexcept
{
	return flags != timeline_flag::None;
}

constexpr timeline_flag skipped_flags = timeline_flag::SkippedByUser | timeline_flag::SkippedByChannel |
					timeline_flag::SkippedByBlock | timeline_flag::SkippedByQueue;
constexpr timeline_flag failed_flags = timeline_flag::HttpFail | timeline_flag::FailNotifyQueue |
				       timeline_flag::DecoderOpenFail | timeline_flag::DecoderFail |
				       timeline_flag::EncryptionFail | timeline_flag::DiskcacheFail |
				       timeline_flag::UnknownFail | timeline_flag::BadTrack;
constexpr timeline_flag consumed_flags = timeline_flag::Started | timeline_flag::Pending | timeline_flag::Played |
					 timeline_flag::Quit | timeline_flag::Stopped |
					 timeline_flag::TransitionStarted | skipped_flags;

// The 35 named flags in display order (not bit order); "Unknown" for any
// other value, combinations included.
const name_table<timeline_flag> &timeline_flag_names();

// Every rendering lists the names of the set named flags in table order.
// "Started Played Cached"; empty when no named flag is set.
std::string timeline_flags_to_string(timeline_flag flags);
// "<span class='label'>Started</span>..." for the web pages.
std::string timeline_flags_to_html(timeline_flag flags);
// ["Started", "Played", "Cached"]
json_ptr timeline_flags_to_json(timeline_flag flags);

} // namespace qarn
