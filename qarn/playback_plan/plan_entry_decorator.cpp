/*
 * Fills in the parts of a timeline entry that come from the player's current settings rather than
 * from the plan item. The settings are copied in at construction, so a change of bitrate, play
 * order, token or source needs a new decorator. The cached flag alone is looked up for each entry,
 * in the track database.
 */
#include "qarn/playback_plan/plan_entry_decorator.h"

#include "qarn/log/log.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/string.h"

namespace qarn {

qarn_playback_plan_entry_decorator::qarn_playback_plan_entry_decorator(
	qarn_track_db_interface *track_db, bitrate_t bitrate, int32_t play_order, qarn_jwt_token playback_token,
	std::optional<plan_playing_from> playing_from_source)
	: track_db_(track_db), bitrate_(bitrate), play_order_(play_order), playback_token_(std::move(playback_token)),
	  playing_from_source_(std::move(playing_from_source))
{
}

void qarn_playback_plan_entry_decorator::decorate_entry(qarn_timeline_entry &entry) const
{
	entry.bitrate = bitrate_;
	entry.play_order = play_order_;
	if (vesk_data *token = get_vesk_data(entry))
		*token = playback_token_;
	else
		QARN_LOG(LOG_PLAYBACK_PLAN, log_severity::WARN)
			.append_cstr("No Vesk data found when decorating timeline entry ")
			.append_kv({"track_id", entry.track_id.c_str()});
	// Without a source the channel fields and the collection id stay as the entry came.
	if (playing_from_source_) {
		if (const auto *playlist = std::get_if<plan_playlist_source>(&*playing_from_source_)) {
			qarn_cpy_real(entry.collection_id, playlist->id, sizeof entry.collection_id, QARN_FFL);
			qarn_cpy_real(entry.channel_id, playlist->id, sizeof entry.channel_id, QARN_FFL);
			entry.channel_type = qarn_channel_type::COLLECTION;
		} else {
			// A schedule leaves collection_id alone, because timeline_entry_from_item may already
			// have put the playlist of the item's schedule origin there.
			const auto &schedule = std::get<plan_schedule_source>(*playing_from_source_);
			qarn_cpy_real(entry.channel_id, schedule.id, sizeof entry.channel_id, QARN_FFL);
			entry.channel_type = qarn_channel_type::SCHEDULE;
		}
	}
	update_cached_flag(entry);
}

void qarn_playback_plan_entry_decorator::update_cached_flag(qarn_timeline_entry &entry) const
{
	qarn_track *track = nullptr;
	// A true result from get means failure, so a failed lookup, a missing track and an absent
	// database all count as not cached. The flag is cleared as well as set, so decorating an entry
	// again corrects an outdated flag.
	if (track_db_ != nullptr && !track_db_->get(entry.track_id, &track) && track != nullptr && track->is_cached())
		entry.set_flags(timeline_flag::Cached);
	else
		entry.clear_flags(timeline_flag::Cached);
}

namespace {

class fallback_decorator final : public qarn_timeline_entry_decorator {
public:
	void decorate_entry(qarn_timeline_entry &entry) const override { entry.set_flags(timeline_flag::Fallback); }
};

} // namespace

std::unique_ptr<qarn_timeline_entry_decorator> make_fallback_decorator()
{
	return std::make_unique<fallback_decorator>();
}

void decorate_entries(const qarn_timeline_entry_decorator *decorator, qarn_timeline_entries &entries)
{
	if (decorator == nullptr)
		return;
	entries.for_each([decorator](qarn_timeline_entry &entry) { decorator->decorate_entry(entry); });
}

} // namespace qarn
