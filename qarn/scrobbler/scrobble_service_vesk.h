#pragma once

// The playback-event service: reports the playback events of an entry built
// from the remote playback plan with the playback service's ReportPlayback,
// tagged with the entry's plan item, and hands the plan of the reply to the
// playback plan module; also the events whose entry has left the timeline.
// Threads: application loop only, with the timeline lock held by the
// scrobbler's run while it reads the entry.

#include "qarn/scrobbler/scrobble_service.h"
#include "qarn/timeline/entry_filter.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qarn {

class qarn_playback_client;
class qarn_playback_plan_interface;
class qarn_session_interface;

// Whether another entry the filter matches still waits to be reported.
using pending_check_fn = std::function<bool(const qarn_timeline_entry_filter &)>;

class qarn_scrobble_service_vesk final : public qarn_scrobble_service_interface,
					 private qarn_timeline_entry_data_vesk_accessor {
public:
	qarn_scrobble_service_vesk(std::unique_ptr<qarn_playback_client> client, qarn_playback_plan_interface *plan,
				   qarn_session_interface *session, pending_check_fn pending_check);
	~qarn_scrobble_service_vesk() override;

	bool handles_entry(const qarn_timeline_entry &entry) const override;
	[[nodiscard]] ret_t is_ready_to_scrobble() override;
	[[nodiscard]] ret_t scrobble(scrobble_context context, qarn_promise *promise, scrobble_done_fn done) override;
	[[nodiscard]] ret_t report_orphaned_events(const qarn_playback_event_container &events, qarn_promise *promise,
						   orphans_done_fn done) override;

private:
	// Sends the events under a child of promise; finish gets the outcome.
	void report(qarn_promise *promise, const std::optional<std::string> &item_id,
		    const qarn_playback_event_container &events, bool has_next, const qarn_jwt_token &token,
		    std::function<ret_t(const ret_t &)> finish, bool log_reply);

	std::unique_ptr<qarn_playback_client> client_;
	qarn_playback_plan_interface *plan_;
	qarn_session_interface *session_;
	pending_check_fn pending_check_;
};

// The plan entries of another plan item than the given one.
class qarn_timeline_entry_other_vesk_entries_filter final : public qarn_timeline_entry_filter,
							    private qarn_timeline_entry_data_vesk_accessor {
public:
	explicit qarn_timeline_entry_other_vesk_entries_filter(std::optional<std::string> item_id)
		: item_id_(std::move(item_id))
	{
	}
	bool matches(const qarn_timeline_entry &entry) const override;

private:
	std::optional<std::string> item_id_;
};

} // namespace qarn
