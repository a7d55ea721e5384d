#pragma once

// What the plan itself does not carry per item, written into every entry of
// the plan's future: the bitrate and play order in force, the playback
// token, the source the zone plays from and whether the track is cached; and
// the mark the scheduler's entries get while the plan is in charge.
// Threads: application thread, on entries whose window lock the caller holds
// where the window is shared. The decorators are immutable.

#include "qarn/timeline/entry_decorator.h"
#include "qarn/timeline/timeline_entries.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qarn {

class qarn_track_db_interface;

struct plan_playlist_source {
	std::string id;
};
struct plan_schedule_source {
	std::string id;
};
using plan_playing_from = std::variant<plan_playlist_source, plan_schedule_source>;

class qarn_playback_plan_entry_decorator final : public qarn_timeline_entry_decorator,
						 private qarn_timeline_entry_data_vesk_accessor {
public:
	qarn_playback_plan_entry_decorator(qarn_track_db_interface *track_db, bitrate_t bitrate, int32_t play_order,
					   qarn_jwt_token playback_token,
					   std::optional<plan_playing_from> playing_from_source);

	void decorate_entry(qarn_timeline_entry &entry) const override;

private:
	void update_cached_flag(qarn_timeline_entry &entry) const;

	qarn_track_db_interface *track_db_;
	bitrate_t bitrate_;
	int32_t play_order_;
	qarn_jwt_token playback_token_;
	std::optional<plan_playing_from> playing_from_source_;
};

// Sets Fallback on each entry, nothing else.
std::unique_ptr<qarn_timeline_entry_decorator> make_fallback_decorator();

// Applies the decorator (none: nothing) to every entry; the caller holds the
// window's lock where it is shared.
void decorate_entries(const qarn_timeline_entry_decorator *decorator, qarn_timeline_entries &entries);

} // namespace qarn
