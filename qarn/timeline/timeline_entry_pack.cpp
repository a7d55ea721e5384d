// The stored form of a timeline entry: timeline_entry_data, field by field.

#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/track/play_order.h"
#include "qarn/timeline/timeline_entry.h"
#include "util/string.h"

namespace qarn {
namespace {

// The on-demand kinds and bitrates are numbered alike in memory and stored.
int32_t in_range_or_zero(int32_t value, int32_t low, int32_t high) noexcept
{
	// Both ends belong to the range: with 1 to 4, a value of 4 stays 4 while 5 and -1 become 0.
	return value >= low && value <= high ? value : 0;
}

// The alternative held in config_data is chosen here, at construction, and unpack_data then fills
// in the other fields. Any stored kind other than VESK takes the radio branch.
qarn_timeline_entry entry_for_backend(const timeline_entry_data &in)
{
	if (in.backend_config_type() == BackendConfigurationType_VESK)
		// An entry never given a token stores none; that is no bad token.
		return qarn_timeline_entry(config_dependent_data(
			in.playback_token().empty() ? vesk_data() : vesk_data(in.playback_token())));
	return qarn_timeline_entry(config_dependent_data(radio_data(in.scrobble_id())));
}

std::optional<http::url> stored_url_of(const std::string &text)
{
	// pack_data leaves the field unset for an absent URL, which reads back as empty text, so empty
	// must mean absent and is not parsed.
	if (text.empty())
		return std::nullopt;
	return http::url(text);
}

} // namespace

// Expects a freshly made or cleared message. Optional values are written only when present, so in
// a reused message an earlier entry's item id, URLs, gain or origin would survive. A field added
// here needs its counterpart in unpack_data, or it is lost on reading.
void qarn_timeline_entry::pack_data(timeline_entry_data &out) const
{
	out.set_id(track_id.c_str());
	out.set_collection_id(collection_id);
	out.set_collection_id_hash(collection_id_hash);
	out.set_channel_name(channel_name);
	out.set_channel_id(channel_id);
	out.set_channel_type(channel_type_to_data(channel_type));
	// Add appends to what the message already holds: packing an entry with two hashes twice into
	// one message would store four.
	out.mutable_artist_hashes()->Add(artist_hashes.begin(), artist_hashes.end());
	out.set_album_hash(album_hash);
	to_duration(duration, *out.mutable_duration());
	to_timestamp(playback_start, *out.mutable_playback_start());
	out.set_collection_index(collection_index);
	out.set_play_order(play_order_to_data(play_order));
	// The range check runs on writing and again in unpack_data, so neither side passes on a number
	// outside the enum's 1 to 3; such a value is stored as 0.
	out.set_ondemand(static_cast<OndemandTrackType>(in_range_or_zero(ondemand, 1, 3)));
	score.pack(*out.mutable_score());
	to_duration(played_time, *out.mutable_played_time());
	out.set_timeline_hash(timeline_hash);
	out.set_bitrate(static_cast<Bitrate>(in_range_or_zero(static_cast<int32_t>(bitrate), 1, 4)));
	out.set_content_provider(content_provider_to_data(content_provider));
	out.set_content_type(content_type);
	out.set_player_version(player_version);
	out.set_scheduler_result(scheduler_result);
	// The whole word is stored, so bits without a name survive the round trip.
	out.set_flags(static_cast<uint64_t>(flags));
	auto &rewind = *out.mutable_rewind_ctx();
	rewind.set_collection_hash(rewind_ctx.collection_hash);
	rewind.set_slot_hash(rewind_ctx.slot_hash);
	rewind.set_change_id(rewind_ctx.change_id);
	rewind.set_position(rewind_ctx.position);
	loudness.pack(*out.mutable_loudness_info());
	if (item_id)
		out.set_item_id(*item_id);
	// A URL's text form leaves out any password: none is stored in the clear.
	if (audio_url)
		out.set_audio_url(audio_url->to_string());
	if (image_url)
		out.set_image_url(image_url->to_string());
	to_duration(start_offset, *out.mutable_start_offset());
	out.set_title(title);
	out.set_description(description);
	if (gain)
		out.mutable_gain()->set_gain(*gain);
	if (origin)
		origin_to_data(*origin, *out.mutable_origin());
	playback_events.pack(*out.mutable_playback_events());
	// A plan entry's playback token stays with the playback plan module,
	// the one place on disk that keeps it; the entry stores only its kind.
	if (std::holds_alternative<vesk_data>(config_data)) {
		// With no token stored, entry_for_backend later sees an empty playback_token and builds a
		// default vesk_data: the kind survives the round trip, the token does not.
		out.set_backend_config_type(BackendConfigurationType_VESK);
	} else {
		out.set_backend_config_type(BackendConfigurationType_RADIO);
		out.set_scrobble_id(std::get<radio_data>(config_data));
	}
}

// Reverses pack_data except where that drops something: the playback token, passwords in URLs and
// out-of-range enum numbers do not come back. The message's moved_back mark is not part of the
// entry; the unscrobbled storage sets and reads it on the message itself.
qarn_timeline_entry qarn_timeline_entry::unpack_data(const timeline_entry_data &in)
{
	qarn_timeline_entry entry = entry_for_backend(in);
	// Too long a text is refused whole (and logged), never cut into another id.
	entry.track_id = qarn_track_id(std::string_view(in.id()));
	// The sizeof limits are right only while these four members are char arrays; for a pointer it
	// would give the pointer's size.
	qarn_cpy_real(entry.collection_id, in.collection_id(), sizeof(entry.collection_id), QARN_FFL);
	qarn_cpy_real(entry.channel_name, in.channel_name(), sizeof(entry.channel_name), QARN_FFL);
	qarn_cpy_real(entry.channel_id, in.channel_id(), sizeof(entry.channel_id), QARN_FFL);
	qarn_cpy_real(entry.content_type, in.content_type(), sizeof(entry.content_type), QARN_FFL);
	entry.channel_type = channel_type_from_data(in.channel_type());
	entry.artist_hashes.assign(in.artist_hashes().begin(), in.artist_hashes().end());
	entry.collection_id_hash = in.collection_id_hash();
	entry.album_hash = in.album_hash();
	entry.collection_index = in.collection_index();
	entry.timeline_hash = in.timeline_hash();
	entry.scheduler_result = in.scheduler_result();
	entry.player_version = in.player_version();
	entry.title = in.title();
	entry.description = in.description();
	entry.flags = static_cast<timeline_flag>(in.flags());
	// These values are matched by position, not by name: collection hash, slot hash, change id,
	// position. Swapping two of them can compile and still mix up the context.
	entry.rewind_ctx = {in.rewind_ctx().collection_hash(), in.rewind_ctx().slot_hash(),
			    in.rewind_ctx().change_id(), in.rewind_ctx().position()};
	entry.duration = from_duration(in.duration());
	entry.playback_start = from_timestamp(in.playback_start());
	entry.played_time = from_duration(in.played_time());
	entry.start_offset = from_duration(in.start_offset());
	entry.score = qarn_shuffle_score::unpack(in.score());
	entry.loudness = loudness_info::unpack(in.loudness_info());
	entry.play_order = play_order_from_data(in.play_order());
	entry.ondemand = in_range_or_zero(in.ondemand(), 1, 3);
	entry.bitrate = static_cast<bitrate_t>(in_range_or_zero(in.bitrate(), 1, 4));
	entry.content_provider = content_provider_from_data(in.content_provider());
	// An item id that was present but empty when packed comes back as absent, since the two look
	// the same here.
	if (!in.item_id().empty())
		entry.item_id = in.item_id();
	entry.audio_url = stored_url_of(in.audio_url());
	entry.image_url = stored_url_of(in.image_url());
	// Gain is a message of its own, so its presence is known apart from its value: a stored gain
	// of 0 stays a gain of 0 and does not turn into no gain.
	if (in.has_gain())
		entry.gain = in.gain().gain();
	if (in.has_origin())
		entry.origin = origin_from_data(in.origin());
	entry.playback_events.unpack(in.playback_events());
	return entry;
}

} // namespace qarn
