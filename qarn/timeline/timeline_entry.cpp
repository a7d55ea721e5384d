/*
 * Implements the value behaviour of a timeline entry: flag changes, its end time, reuse for
 * another track, equality and typed access to the back-end datum. The flag methods report whether
 * anything changed, so callers can tell a real transition from a repeat. The kind of datum held in
 * config_data separates vesk from radio entries, and both the accessors and the scrobble check go
 * by it. Nothing here takes a lock.
 */
#include "qarn/timeline/timeline_entry.h"

#include "qarn/track/play_order.h"
#include "qarn/track/track.h"

#include <algorithm>
#include <cstring>

namespace qarn {

bool qarn_timeline_entry::set_flags(timeline_flag mask) noexcept
{
	// A mask that is only partly set still counts as a change: with Started set, asking for
	// Started and Stopped adds Stopped and returns true.
	if (has_flags(mask))
		return false;
	flags |= mask;
	return true;
}

bool qarn_timeline_entry::clear_flags(timeline_flag mask) noexcept
{
	// One set bit of the mask is enough to go on, unlike in set_flags, where one missing bit is.
	if (has_no_flags(mask))
		return false;
	flags &= ~mask;
	return true;
}

time_point_ns qarn_timeline_entry::get_end_time() const noexcept
{
	// A start of 1000 s, a duration of 200 s and an offset of 30 s end at 1170 s. An offset of 250
	// s would give 950 s, which the max lifts back to 1000 s. Both steps saturate, so extreme
	// stored values cannot wrap round.
	const time_point_ns end =
		detail::timeline_time_sub(detail::timeline_time_add(playback_start, duration), start_offset);
	return std::max(playback_start, end);
}

void qarn_timeline_entry::set_track(const qarn_track &track, content_provider_id provider, bitrate_t rate)
{
	track_id = track.id;
	// Only the first byte is reset and the rest of the old text stays in the buffer, so these
	// arrays must be read as terminated strings, not compared byte by byte.
	collection_id[0] = '\0';
	channel_name[0] = '\0';
	channel_id[0] = '\0';
	collection_id_hash = 0;
	channel_type = qarn_channel_type::NONE;
	album_hash = track.album_hash;
	// All five slots, those without an artist included, as the record holds them.
	artist_hashes.assign(std::begin(track.artist_hashes), std::end(track.artist_hashes));
	rewind_ctx = {};
	// Widened before the multiplication: a track of 240000 ms is 240000000000 ns, too much for 32
	// bits.
	duration = static_cast<duration_ns>(track.duration_ms) * NS_PER_MS;
	collection_index = 0;
	play_order = static_cast<int32_t>(play_order_t::unknown);
	playback_start = 0;
	ondemand = 0;
	score = {};
	played_time = 0;
	timeline_hash = 0;
	content_provider = provider;
	bitrate = rate;
	content_type[0] = '\0';
	player_version.clear();
	// An assignment, not set_flags, so Started, Stopped and other marks of the previous track go.
	flags = track.is_cached() ? timeline_flag::Cached : timeline_flag::None;
}

void qarn_timeline_entry::update_scrobble_pending()
{
	// Radio entries never get the flag, whatever their events say.
	if (!std::holds_alternative<vesk_data>(config_data))
		return;
	for (const auto &event : playback_events.events()) {
		if (event->scrobble_status == scrobble_status_t::Pending) {
			set_flags(timeline_flag::ScrobblePending);
			// One pending event settles it, and a repeated call changes nothing.
			return;
		}
	}
}

bool operator==(const qarn_timeline_entry &a, const qarn_timeline_entry &b) noexcept
{
	// Flags and played time take part, so a copy taken before the entry started or stopped no
	// longer equals it, and remove_entry would not find the entry by that copy.
	return a.track_id == b.track_id && std::strcmp(a.collection_id, b.collection_id) == 0 &&
	       a.collection_id_hash == b.collection_id_hash && std::strcmp(a.channel_name, b.channel_name) == 0 &&
	       std::strcmp(a.channel_id, b.channel_id) == 0 && a.channel_type == b.channel_type &&
	       a.artist_hashes == b.artist_hashes && a.album_hash == b.album_hash && a.rewind_ctx == b.rewind_ctx &&
	       a.duration == b.duration && a.playback_start == b.playback_start &&
	       a.collection_index == b.collection_index && a.play_order == b.play_order && a.ondemand == b.ondemand &&
	       a.score == b.score && a.played_time == b.played_time && a.timeline_hash == b.timeline_hash &&
	       a.bitrate == b.bitrate && a.loudness == b.loudness && a.content_provider == b.content_provider &&
	       std::strcmp(a.content_type, b.content_type) == 0 && a.flags == b.flags;
}

bool qarn_timeline_entry_data_vesk_accessor::has_vesk_data(const qarn_timeline_entry &entry) noexcept
{
	// Tests the kind, not the content: a default-constructed entry has vesk data although its
	// token is empty.
	return std::holds_alternative<vesk_data>(entry.config_data);
}

const vesk_data *qarn_timeline_entry_data_vesk_accessor::get_vesk_data(const qarn_timeline_entry &entry) noexcept
{
	return std::get_if<vesk_data>(&entry.config_data);
}

vesk_data *qarn_timeline_entry_data_vesk_accessor::get_vesk_data(qarn_timeline_entry &entry) noexcept
{
	// The pointer leads into the entry itself and dies with it, or when config_data takes on the
	// other kind.
	return std::get_if<vesk_data>(&entry.config_data);
}

std::optional<vesk_data> qarn_timeline_entry_data_vesk_accessor::copy_vesk_data(const qarn_timeline_entry &entry)
{
	// The copy is independent of the entry, so it stays usable after the window changes. An empty
	// token still gives a filled optional; only a radio entry gives nullopt.
	if (const vesk_data *data = get_vesk_data(entry))
		return *data;
	return std::nullopt;
}

bool qarn_timeline_entry_data_radio_accessor::has_radio_data(const qarn_timeline_entry &entry) noexcept
{
	return std::holds_alternative<radio_data>(entry.config_data);
}

const radio_data *qarn_timeline_entry_data_radio_accessor::get_radio_data(const qarn_timeline_entry &entry) noexcept
{
	return std::get_if<radio_data>(&entry.config_data);
}

radio_data *qarn_timeline_entry_data_radio_accessor::get_radio_data(qarn_timeline_entry &entry) noexcept
{
	return std::get_if<radio_data>(&entry.config_data);
}

std::optional<radio_data> qarn_timeline_entry_data_radio_accessor::copy_radio_data(const qarn_timeline_entry &entry)
{
	// An empty scrobble id is returned as an empty string, distinct from the nullopt of a vesk
	// entry.
	if (const radio_data *data = get_radio_data(entry))
		return *data;
	return std::nullopt;
}

std::string timeline_entry_flags_to_string(const qarn_timeline_entry &entry)
{
	return timeline_flags_to_string(entry.flags);
}

std::string timeline_entry_flags_to_html(const qarn_timeline_entry &entry)
{
	return timeline_flags_to_html(entry.flags);
}

json_ptr timeline_entry_flags_to_json(const qarn_timeline_entry &entry)
{
	return timeline_flags_to_json(entry.flags);
}

} // namespace qarn
