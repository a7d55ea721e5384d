#pragma once

// Module "scrobbler": reports every played timeline entry to the back end,
// one at a time and newest first, through the service that handles its
// kind; playback events whose entry has left the timeline go first, as a
// batch. Progress lives in the entries' flags and their events' statuses,
// which the timeline persists.
// Threads: application loop only. Locks: a run holds the timeline lock while
// it picks and hands over an entry; completions take it again.

#include "qarn/interfaces/scrobbler_interface.h"
#include "qarn/module.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/scrobbler/scrobble_service.h"
#include "qarn/timeline/timeline_entries.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace qarn {

class qarn_auth_interface;
class qarn_circuit_breaker_interface;
class qarn_collection_db_interface;
class qarn_playback_client;
class qarn_playback_plan_interface;
class qarn_request_manager_interface;
class qarn_session_interface;
class qarn_soundzone_interface;
class qarn_timeline_interface;

// The modules the scrobbler and its services work with, taken at start-up.
struct scrobbler_peers {
	qarn_application *app = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_task_manager_interface *tasks = nullptr;
	qarn_collection_db_interface *collections = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_timeline_interface *timeline = nullptr;
	qarn_auth_interface *auth = nullptr;
	qarn_request_manager_interface *requests = nullptr;
	qarn_playback_plan_interface *plan = nullptr;
	qarn_circuit_breaker_interface *breaker = nullptr;
};

class qarn_scrobbler final : public qarn_module_instance, public qarn_scrobbler_interface {
public:
	static constexpr const char *TASK = "scrobbler::scrobble";
	static constexpr duration_ns PERIOD = 60 * NS_PER_SEC;
	static constexpr duration_ns RETRY = 20 * NS_PER_SEC;
	static constexpr duration_ns NO_ZONE_DELAY = 5 * NS_PER_SEC;
	// Past the moment a host's error limit lets reports through again, so
	// that the run does not come a clock's tick early.
	static constexpr duration_ns ERROR_LIMIT_MARGIN = NS_PER_SEC;

	qarn_scrobbler();
	~qarn_scrobbler() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	[[nodiscard]] ret_t qarn_reset(qarn_application *app) override;
	json_ptr get_json() override;

	// Starts at most one report under promise. The caller holds the
	// timeline lock.
	[[nodiscard]] ret_t scrobble(qarn_promise *promise, time_point_ns time);
	time_point_ns get_last_successful_scrobble_time() override { return last_success_.load(); }
	// The scrobbled-tracks service, then, with a client, the playback-event
	// service that takes it over.
	void setup_scrobble_services(std::unique_ptr<qarn_playback_client> client);
	// Replaces the services, for tests.
	void set_scrobble_services(std::vector<std::unique_ptr<qarn_scrobble_service_interface>> services);
	bool has_pending_scrobbles(const qarn_timeline_entry_filter &filter) override;

	// Pending: ScrobblePending without Scrobbling or ScrobbledFail, and not
	// waiting for the output to play its end.
	static bool is_pending(const qarn_timeline_entry *entry) noexcept;

private:
	// What tells an entry from the others once the window has moved: the
	// stored window closes up when reported entries leave it.
	using entry_key = std::tuple<std::string, time_point_ns, uint32_t>;
	static entry_key key_of(const qarn_timeline_entry &entry);

	[[nodiscard]] ret_t run(qarn_task_interface *task, qarn_promise *promise, time_point_ns time);
	// The first report started from the window, newest entry first; none
	// when no entry took one. skipped: an entry waits its turn after a
	// failure.
	std::optional<ret_t> scrobble_window(qarn_promise *promise, qarn_timeline_entries &window, bool &skipped);
	[[nodiscard]] ret_t scrobble_track(qarn_promise *promise, int32_t pos, qarn_timeline_entries &window);
	void scrobble_track_done(const ret_t &result, int32_t pos, const entry_key &key, qarn_timeline_entries &window,
				 const std::vector<int32_t> &ids, qarn_scrobble_service_interface &service);
	// After a report the host's error limit refused: the service's entries
	// wait until the limit lets them through, the others go on at once.
	void wait_for_error_limit(qarn_scrobble_service_interface &service);
	// After a report that never reached its host: the service's next try
	// waits the retry interval, or the network's return, so that an outage
	// costs the host's error limit a try per interval, not one per play.
	void wait_for_host(qarn_scrobble_service_interface &service);
	// steady: how long from now; wall_until: the wall-clock moment the
	// host's limit lets reports through, margin included (0: none).
	void hold(qarn_scrobble_service_interface &service, duration_ns steady, time_point_ns wall_until);
	// Every try of a held service would be refused (and write its record)
	// without reaching its host. Held until the steady deadline, or until
	// the wall clock is past the moment the host's limit lets reports
	// through, margin included (its window counts on the wall clock, which
	// the server's time may move on).
	bool is_held(qarn_scrobble_service_interface &service);
	// Until the first held service is let go; 0 when none is held.
	duration_ns held_for() const;
	// A service that can report now and is not held.
	bool any_service_free();
	// Whether a playback event's run would report anything: while a service
	// is held, only for what a free service takes (else every play would
	// start a run that passes the held entries by).
	bool worth_a_run();
	void update_entry_scrobble_status(int32_t pos, const entry_key &key, qarn_timeline_entries &window,
					  const std::vector<int32_t> &ids, timeline_flag set, timeline_flag clear,
					  scrobble_status_t status);
	[[nodiscard]] ret_t scrobble_playback_events(qarn_promise *promise, const qarn_playback_event_container &events);
	[[nodiscard]] ret_t scrobble_playback_events_done(const ret_t &result, const std::vector<int32_t> &ids,
							   qarn_scrobble_service_interface &service);
	bool any_service_ready();
	void requeue_stored(const std::function<bool(const qarn_timeline_entry &)> &which);
	bool is_queued(const qarn_timeline_entry &entry) const;

	scrobbler_peers peers_;
	std::vector<std::unique_ptr<qarn_scrobble_service_interface>> services_;
	std::atomic<time_point_ns> last_success_{0};
	qarn_task_def task_;
	// Entries, and the orphan batch, whose last report failed for a passing
	// reason: the others go first, so that one entry the back end keeps
	// failing holds nobody up. Forgotten once nothing else is left.
	std::set<entry_key> deferred_;
	bool orphans_deferred_ = false;
	struct service_hold {
		// Steady clock.
		time_point_ns until = 0;
		// Wall clock, margin included; 0 for a host that was not reached.
		time_point_ns wall_until = 0;
	};
	// Per service: until when its reports wait, as the last failure found it.
	std::map<const qarn_scrobble_service_interface *, service_hold> holds_;
};

extern const qarn_module_descriptor scrobbler_module_descriptor;

} // namespace qarn
