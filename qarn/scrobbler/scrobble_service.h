#pragma once

// The contract between the scrobbler and the services that report one kind
// of played entry to the back end.
// Threads: application loop only, called while the scrobbler's run holds the
// timeline lock; completions run later on the same loop.

#include "qarn/playback_event/playback_event_container.h"
#include "qarn/timeline/timeline_entry.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace qarn {

class qarn_promise;

struct scrobble_context {
	// Valid while the run holds the timeline lock: a service copies what it
	// needs before scrobble returns.
	qarn_timeline_entry *entry = nullptr;
	// Played from the play queue.
	bool is_queued = false;
};

// The outcome of one entry's report, with the ids of the playback events it
// covered; its value becomes the report's step result.
using scrobble_done_fn = std::function<ret_t(const ret_t &result, const std::vector<int32_t> &ids)>;
using orphans_done_fn = std::function<ret_t(const ret_t &result)>;

class qarn_scrobble_service_interface {
public:
	virtual ~qarn_scrobble_service_interface() = default;

	virtual bool handles_entry(const qarn_timeline_entry &entry) const = 0;
	// Empty when the service can report now, else why not.
	[[nodiscard]] virtual ret_t is_ready_to_scrobble() = 0;
	// Starts the report as a child step of promise and calls done exactly
	// once with its outcome; empty when it was started. A failure before
	// anything was sent may come back with or without done. A service that
	// finishes the entry itself sets its final flags and returns success
	// without done.
	[[nodiscard]] virtual ret_t scrobble(scrobble_context context, qarn_promise *promise, scrobble_done_fn done) = 0;
	// The same for playback events whose entry has left the timeline;
	// FAIL_UNSUPPORTED without done from a service that does not report
	// them.
	[[nodiscard]] virtual ret_t report_orphaned_events(const qarn_playback_event_container &events,
							   qarn_promise *promise, orphans_done_fn done) = 0;
	// After a report the request layer refused because the host's recent
	// failures reached their limit: when it lets the reports through again
	// (now when it does already).
	virtual time_point_ns reports_pass_at(time_point_ns now) { return now; }
};

// A refusal the back end will give again: the report is not retried.
inline bool is_final_scrobble_failure(const ret_t &result)
{
	return result && (result->get_code() == FAIL_BAD_DATA || result->get_code() == FAIL_UNSUPPORTED);
}

} // namespace qarn
