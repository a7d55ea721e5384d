#pragma once

// The entity-tag check of a stored track's audio: the HEAD request that asks
// the content service whether the audio behind the track id is still the one
// stored, and what its answer means for the track's flags. Which tracks are
// checked, and when, is the playback module's choice; the checker sends the
// checks it is given and reports each outcome.

#include "qarn/request/request_handle.h"
#include "qarn/track/track_id.h"
#include "qarn/track_db/track_update_check_request.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace prometheus {
class Counter;
}

namespace qarn {

class qarn_auth_interface;
class qarn_config;
class qarn_metrics;
class qarn_track_db_interface;

inline constexpr const char *TRACK_UPDATE_PATH_FORMAT = "/v1/tracks/%s?quality=%s&usage=%s";

// A HEAD of the track's audio on the content host with the bearer token, the
// "track_request_accept" setting as "accept" and the stored entity tag as
// "If-None-Match" (present and empty for a track without one or not in the
// database). A track stored whole (OFFLINE) without a tag in its record
// sends, and takes into its record, the one its audio file keeps
// (stored_audio_etag). FAIL_NO_ACCESS_TOKEN without a token, and nothing is
// made. The
// id and the "bitrate" setting are percent-encoded into the path, so no id
// can reach another path or query of the service.
[[nodiscard]] ret_t make_update_check_request(qarn_track_db_interface &db, qarn_auth_interface *auth,
					      const qarn_config &config, const qarn_track_id &id,
					      std::shared_ptr<qarn_request_track_redirect> &out);

// What an answer told of the stored audio.
enum class track_update_outcome : int32_t {
	// 304, or a 2xx carrying the entity tag that was sent, or any tag for a
	// track stored whole (OFFLINE) without one in its record or its audio
	// file, which takes it.
	UP_TO_DATE = 0,
	// A 2xx with another entity tag: the track is now OUTDATED.
	OUTDATED = 1,
	// A 2xx without an entity tag: nothing learnt.
	NO_TAG = 2,
	// Any other status, or no answer at all.
	FAILED = 3,
};

// "up_to_date", "outdated", "no_tag", "failed".
const char *track_update_outcome_name(track_update_outcome outcome) noexcept;

// Clears PENDING_ETAG_CHECK and sets OUTDATED as the answer says. result is
// the request layer's; T_FAIL_NOT_MODIFIED of a 304 is no failure here, any
// status but 2xx and 304 chains FAIL_REQUEST "Track %s update request failed
// with code: %i". A track that left the database meanwhile is a failure of
// its own (logged), and nothing is changed.
[[nodiscard]] ret_t apply_update_check_answer(qarn_track_db_interface &db, const qarn_track_id &id,
					      const qarn_request &request, const ret_t &result,
					      track_update_outcome &outcome);

// One finished check.
struct track_update_report {
	qarn_track_id id;
	track_update_outcome outcome = track_update_outcome::FAILED;
	// Wall clock of the answer (or of the failure to get one).
	time_point_ns checked_at = 0;
	ret_t result;
};

struct track_update_checker_deps {
	qarn_track_db_interface &db;
	// The access token's source; null sends no check.
	qarn_auth_interface *auth = nullptr;
	const qarn_config &config;
	// Runs a request: the request manager's factory in the player.
	request_creator creator;
	std::function<time_point_ns()> now = qarn_now;
	// Longest silence of the server before a check fails.
	duration_ns timeout = 30 * NS_PER_SEC;
	// Where "corvo_track_tag_check" counts the outcomes; null counts nothing.
	qarn_metrics *metrics = nullptr;
};

// Sends update checks and hands every outcome to done, on the loop the
// requests run on. Dropping the checker ends its running checks without a
// report; their tracks keep PENDING_ETAG_CHECK, which the next start of the
// database clears.
class track_update_checker {
public:
	using done_fn = std::function<void(const track_update_report &)>;

	track_update_checker(track_update_checker_deps deps, done_fn done);
	~track_update_checker();
	track_update_checker(const track_update_checker &) = delete;
	track_update_checker &operator=(const track_update_checker &) = delete;

	// Marks the track PENDING_ETAG_CHECK and sends its check. A check that
	// cannot be made or sent is refused here, its mark taken back, and no
	// report follows.
	[[nodiscard]] ret_t check(const qarn_track_id &id);

	size_t running() const noexcept { return running_.size(); }

private:
	void finish(const qarn_track_id &id, const request_ptr &request, const ret_t &result);

	track_update_checker_deps deps_;
	done_fn done_;
	// The "up_to_date" and "outdated" series; null without metrics.
	prometheus::Counter *up_to_date_ = nullptr;
	prometheus::Counter *outdated_ = nullptr;
	std::map<request_ptr, request_handle_ptr> running_;
	// Outlived by nothing the requests' callbacks hold.
	std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace qarn
