#pragma once

// The scrobbled-tracks service: posts one played entry of the local
// scheduler (an entry with radio data) to the zone's scrobbled-tracks
// resource of the radio host, under a scrobble id the entry keeps for every
// retry.
// Threads: application loop only, with the timeline lock held by the
// scrobbler's run while it reads and marks the entry.

#include "qarn/scrobbler/scrobble_service.h"

#include "util/nlohmann_json.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace qarn {

class qarn_auth_interface;
class qarn_circuit_breaker_interface;
class qarn_request_manager_interface;
class qarn_session_interface;
class qarn_soundzone_interface;
struct qarn_request;

struct radio_scrobble_peers {
	qarn_auth_interface *auth = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_request_manager_interface *requests = nullptr;
	// Writes the session file under the promise; an entry's new scrobble id
	// reaches the disk before its first report does.
	std::function<ret_t(qarn_promise *)> save_session;
	// The radio host's error limit, for reports_pass_at.
	qarn_circuit_breaker_interface *breaker = nullptr;
};

class qarn_scrobble_service_radio final : public qarn_scrobble_service_interface,
					  private qarn_timeline_entry_data_radio_accessor {
public:
	static constexpr const char *PATH = "/sound_zones/%s/scrobbled_tracks";
	static constexpr duration_ns TIMEOUT = 20 * NS_PER_SEC;

	explicit qarn_scrobble_service_radio(radio_scrobble_peers peers);

	bool handles_entry(const qarn_timeline_entry &entry) const override;
	[[nodiscard]] ret_t is_ready_to_scrobble() override;
	[[nodiscard]] ret_t scrobble(scrobble_context context, qarn_promise *promise, scrobble_done_fn done) override;
	[[nodiscard]] ret_t report_orphaned_events(const qarn_playback_event_container &events, qarn_promise *promise,
						   orphans_done_fn done) override;
	time_point_ns reports_pass_at(time_point_ns now) override;

	// Gives the entry its scrobble id when it has none; added: whether it
	// got one now.
	[[nodiscard]] ret_t add_scrobble_id(qarn_timeline_entry &entry, bool &added);

private:
	[[nodiscard]] ret_t scrobble_track_done(const ret_t &result, const qarn_request &request,
						const scrobble_done_fn &done) const;

	radio_scrobble_peers peers_;
};

// The fields of the body that are not the entry's.
struct scrobble_device_meta {
	std::string platform;
	std::string version;
};

// The body of one report, keys in ascending order. FAIL_PARAM without entry,
// FAIL_BAD_DATA for an entry without track id or scrobble id.
[[nodiscard]] ret_t entry_to_scrobbled_tracks_json(const qarn_timeline_entry *entry, bool is_queued,
						   const scrobble_device_meta &meta, nlohmann::json &out);

// 12 characters: URL-safe Base64 of the hash (least significant byte first),
// four random bytes and "a".
std::string make_scrobble_id(uint32_t timeline_hash, uint32_t random);

} // namespace qarn
