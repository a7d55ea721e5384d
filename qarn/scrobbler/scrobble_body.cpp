// The body of a scrobbled-tracks report: which track played when, for how
// long, in which quality, from where, and why it ended.

#include "qarn/scrobbler/scrobble_service_radio.h"

#include "util/time.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace qarn {
namespace {

using enum timeline_flag;

// A rate outside the four named values still gets a name, so the report's audio_quality is never
// missing.
const char *audio_quality_name(bitrate_t rate)
{
	switch (rate) {
	case bitrate_t::LOW:
		return "low";
	case bitrate_t::NORMAL:
		return "normal";
	case bitrate_t::HIGH:
		return "high";
	case bitrate_t::EXTREME:
		return "extreme";
	default:
		return "unknown";
	}
}

// In ascending bit order, as the reasons are listed.
constexpr std::array<std::pair<timeline_flag, const char *>, 14> scrobble_reason_names{{
	{SkippedByUser, "was_skipped_by_user"},
	{Fallback, "fallback"},
	{SkippedByChannel, "was_skipped_by_soundzone"},
	{Quit, "skipped_player_quit"},
	{HttpFail, "failed_http"},
	{FailNotifyQueue, "failed_notify_queue_failed"},
	{FallbackCollection, "track_fallback_collection"},
	{DecoderOpenFail, "failed_decoder_open"},
	{DecoderFail, "failed_decoder"},
	{EncryptionFail, "failed_encryption"},
	{DiskcacheFail, "failed_diskcache"},
	{UnknownFail, "failed_unknown"},
	{SkippedByBlock, "was_skipped_by_block"},
	{BadTrack, "failed_bad_track"},
}};

// The tests are independent, so several names can stand side by side, in the order of the tests.
// An entry with WasPaused and Playing set but not Cached gives was_paused, playing, was_streamed.
nlohmann::json entry_flag_names(const qarn_timeline_entry &entry)
{
	nlohmann::json flags = nlohmann::json::array();
	if (entry.has_flags(WasPaused))
		flags.push_back("was_paused");
	if (entry.has_flags(WasResumed))
		flags.push_back("was_resumed");
	if (entry.has_flags(Playing))
		flags.push_back("playing");
	if (entry.has_any_flags(skipped_flags))
		flags.push_back("was_skipped");
	if (entry.has_flags(StartedOffline))
		flags.push_back("was_offline");
	// The one inverted test: a missing Cached flag adds the name, so an entry with no flags at all
	// is still listed as was_streamed.
	if (!entry.has_flags(Cached))
		flags.push_back("was_streamed");
	return flags;
}

// Whole milliseconds, within the 32 bits the service reads.
int32_t played_ms(duration_ns played)
{
	// The clamp comes before the narrowing cast: a negative time becomes 0, and one above
	// 2147483647 ms (almost 25 days) stays at that maximum instead of wrapping. Part of a
	// millisecond is dropped, so 1999999 ns gives 1.
	const int64_t ms = std::clamp<int64_t>(played / NS_PER_MS, 0, std::numeric_limits<int32_t>::max());
	return static_cast<int32_t>(ms);
}

} // namespace

// The body is built in a local and moved to out at the end, so a failed call leaves out as it was.
ret_t entry_to_scrobbled_tracks_json(const qarn_timeline_entry *entry, bool is_queued, const scrobble_device_meta &meta,
				     nlohmann::json &out)
{
	if (entry == nullptr)
		return QARN_RET(FAIL_PARAM, "'entry' can't be nullptr");
	if (entry->track_id.view().empty())
		return QARN_RET(FAIL_BAD_DATA, "Cannot scrobble empty track_id");
	// The id is just read here; scrobble() has add_scrobble_id fill an empty one before it asks
	// for the body.
	const radio_data *scrobble_id = qarn_timeline_entry_data_radio_accessor::get_radio_data(*entry);
	if (scrobble_id == nullptr)
		return QARN_RET(FAIL_BAD_DATA, "Cannot scrobble without scrobble id");

	// nlohmann turns a braced list of pairs that start with a string into an object, so the two
	// lists that begin empty are made arrays explicitly. Text is not checked for valid UTF-8 here;
	// scrobble() catches the exception when it converts the body.
	nlohmann::json body = {
		{"scrobble_id", *scrobble_id},
		{"track_id", std::string(entry->track_id.view())},
		{"device_meta", {{"platform", meta.platform}, {"version", meta.version}}},
		{"iso8601_started_playing_at", format_time_compact(entry->playback_start)},
		{"audio_quality", audio_quality_name(entry->bitrate)},
		{"duration_played_ms", played_ms(entry->played_time)},
		{"flags", entry_flag_names(*entry)},
		{"scrobble_reasons", nlohmann::json::array()},
		{"played_from",
		 {{"id", entry->channel_id},
		  {"type", channel_type_name(entry->channel_type)},
		  {"name", entry->channel_name}}},
		{"played_from_context", nlohmann::json::array()},
		{"audio_format", entry->content_type},
	};
	// The finish time is worked out from the start and the time played: a start at 12:00:00 with
	// 90 s played gives 12:01:30. Without Stopped the key is left out.
	if (entry->has_flags(Stopped))
		body["iso8601_finished_playing_at"] = format_time_compact(
			detail::timeline_time_add(entry->playback_start, entry->played_time));
	// The collection is named as context when it differs from the channel; for a queued entry the
	// array stays empty.
	if (std::string_view(entry->channel_id) != std::string_view(entry->collection_id) && !is_queued)
		body["played_from_context"].push_back(
			{{"id", entry->collection_id}, {"type", channel_type_name(qarn_channel_type::COLLECTION)}});
	for (const auto &[flag, reason] : scrobble_reason_names)
		if (entry->has_flags(flag))
			body["scrobble_reasons"].push_back(reason);
	out = std::move(body);
	return {};
}

} // namespace qarn
