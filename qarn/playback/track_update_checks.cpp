#include "qarn/playback/track_update_checks.h"

#include "qarn/app.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/log/log.h"
#include "qarn/request/request_tinyhttp.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track/track.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/track_db/track_update_check.h"
#include "util/thread_role.h"

#include <algorithm>

namespace qarn {

timeline_track_checks::timeline_track_checks(const track_check_peers &peers) : peers_(peers) {}

// Running checks end without a report; their tracks keep PendingCheck until
// the track database next starts.
timeline_track_checks::~timeline_track_checks() = default;

void timeline_track_checks::check(qarn_timeline_interface &timeline, time_point_ns now, duration_ns validity)
{
	QARN_ASSERT_APPLICATION_THREAD();
	const std::vector<qarn_track_id> due = collect_due(timeline, now, validity);
	QARN_LOG(LOG_PLAYBACK, log_severity::DEBUG).append_string(fmt::format("Need to check {} tracks", due.size()));
	if (due.empty())
		return;
	track_update_checker *sender = checker();
	if (sender == nullptr)
		return;
	for (const qarn_track_id &id : due) {
		const ret_t refused = sender->check(id);
		if (!refused) {
			last_refusal_.clear();
			continue;
		}
		std::string text = ret_to_string(refused);
		if (text == last_refusal_)
			continue;
		QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
			.append_string(fmt::format("Failed to make track update request: {}", text));
		last_refusal_ = std::move(text);
	}
}

time_point_ns timeline_track_checks::checked_at(const qarn_track_id &id) const
{
	const auto found = checked_at_.find(id);
	return found != checked_at_.end() ? found->second : 0;
}

std::vector<qarn_track_id> timeline_track_checks::collect_due(qarn_timeline_interface &timeline, time_point_ns now,
							     duration_ns validity)
{
	QARN_ASSERT_APPLICATION_THREAD();
	std::vector<qarn_track_id> due;
	auto *db = peers_.track_db;
	if (db == nullptr)
		return due;
	qarn_timeline_entries &entries = timeline.get_entries();
	const timeline_lock_scope scope = entries.get_lock_scope(QARN_FFL);
	for (int32_t pos = entries.get_first_unconsumed_play_pos(); pos < entries.get_last_play_pos(); ++pos) {
		const qarn_timeline_entry *entry = entries.get(pos);
		if (entry == nullptr) {
			QARN_LOG(LOG_PLAYBACK, log_severity::ERROR)
				.append_string(fmt::format("Entry not found in timeline when checking tracks, pos: {}", pos));
			continue;
		}
		qarn_track *track = nullptr;
		if (db->get(entry->track_id, &track) || track == nullptr)
			continue;
		// Compared as an age, so that a huge validity cannot overflow.
		const time_point_ns last = checked_at(entry->track_id);
		if (last != 0 && (validity > now - last))
			continue;
		if (!track->is_cached() || track->is_outdated() || (track->flags & track_flag::PENDING_ETAG_CHECK) != 0)
			continue;
		if (std::ranges::find(due, entry->track_id) == due.end())
			due.push_back(entry->track_id);
	}
	return due;
}

track_update_checker *timeline_track_checks::checker()
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (checker_)
		return checker_.get();
	auto *db = peers_.track_db;
	if (db == nullptr)
		return nullptr;
	auto *collector = peers_.metrics;
	track_update_checker_deps deps{*db,
				       peers_.auth,
				       peers_.app->get_config(),
				       make_tinyhttp_request_creator(peers_.app->get_loop(), peers_.requests),
				       qarn_now,
				       30 * NS_PER_SEC,
				       collector != nullptr ? &collector->get_metrics() : nullptr};
	checker_ = std::make_unique<track_update_checker>(
		std::move(deps), [this](const track_update_report &report) { checked_at_[report.id] = report.checked_at; });
	return checker_.get();
}

} // namespace qarn
