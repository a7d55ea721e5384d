#pragma once

// Which stored tracks still to play are checked against the content
// service's entity tag, and the checks themselves: a track that is cached,
// neither outdated nor already being checked, and was last answered longer
// ago than the validity, gets one check. The answers mark the track database
// (OUTDATED, so the audio is fetched anew) and count "corvo_track_tag_check".
// Application thread only.

#include "qarn/request/request_context.h"
#include "qarn/track/track_id.h"
#include "util/clock.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class qarn_application;
class qarn_auth_interface;
class qarn_metric_collector_interface;
class qarn_timeline_interface;
class qarn_track_db_interface;
class track_update_checker;

// What the checks read and send through, taken by the playback module's
// qarn_init. The application is required; without the track database
// nothing is checked; the others may be missing.
struct track_check_peers {
	qarn_application *app = nullptr;
	qarn_track_db_interface *track_db = nullptr;
	qarn_auth_interface *auth = nullptr;
	qarn_metric_collector_interface *metrics = nullptr;
	// What the checks' requests work with.
	request_context requests;
};

class timeline_track_checks {
public:
	explicit timeline_track_checks(const track_check_peers &peers);
	~timeline_track_checks();
	timeline_track_checks(const timeline_track_checks &) = delete;
	timeline_track_checks &operator=(const timeline_track_checks &) = delete;

	// Scans the timeline's unconsumed entries under its lock, then sends the
	// checks of the due tracks, each track once, in timeline order.
	void check(qarn_timeline_interface &timeline, time_point_ns now, duration_ns validity);
	// Wall clock of the track's last answer; 0 when it never had one. Kept
	// in memory only: the track index has no place for it, so a restart
	// checks every stored track once more.
	time_point_ns checked_at(const qarn_track_id &id) const;

private:
	std::vector<qarn_track_id> collect_due(qarn_timeline_interface &timeline, time_point_ns now,
					       duration_ns validity);
	track_update_checker *checker();

	track_check_peers peers_;
	std::unique_ptr<track_update_checker> checker_;
	std::map<qarn_track_id, time_point_ns> checked_at_;
	// A refusal that repeats on every scan (no access token) is logged once.
	std::string last_refusal_;
};

} // namespace qarn
