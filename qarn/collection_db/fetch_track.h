#pragma once

// The catalogue metadata of a batch of tracks, fetched with one "Tracks"
// operation and written into the track database; and the reading of one
// catalogue Track object into the database, which the collection fetcher
// uses for every track of its pages.

#include "qarn/collection_db/collection_peers.h"
#include "qarn/collection_db/fetch_track_interface.h"
#include "qarn/graphql/api_graphql_client.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qarn {

class qarn_auth_interface;
class qarn_soundzone_interface;
class qarn_track_db_interface;
struct qarn_track_full;

// Image size asked of the catalogue for a track's cover.
inline constexpr int32_t CATALOGUE_IMAGE_SIZE = 800;
// Shorter tracks are refused: the catalogue's placeholders.
inline constexpr int32_t MIN_TRACK_DURATION_MS = 500;
// The longest id a track record holds.
inline constexpr size_t MAX_TRACK_ID_LENGTH = 128;

// Reads one catalogue Track object into full (made empty by the caller) and
// the track database, creating the track's record when the database has
// none. The full record is written only when it changed; the index record is
// marked synced at now. FAIL_BAD_DATA for a track that cannot be stored (no
// id, an id too long, too short); what was read before that stays.
[[nodiscard]] ret_t parse_graphql_track(qarn_track_full &full, const nlohmann::json &track,
					qarn_track_db_interface &db, time_point_ns now);

// One batch; the owner keeps it until the step it started has completed.
class qarn_fetch_track final : public qarn_fetch_track_interface,
			       public std::enable_shared_from_this<qarn_fetch_track> {
public:
	// More than TRACK_FETCH_BATCH ids is refused: an empty pointer and
	// *error "qarn_fetch_track's size limit is %zu".
	static std::shared_ptr<qarn_fetch_track> create(const collection_peers &peers, std::vector<std::string> ids,
							ret_t *error = nullptr);

	// Empty when sent or when there is nothing to fetch; FAIL_NOT_READY
	// without a market or an access token, and nothing is sent.
	ret_t start_fetch(qarn_promise *promise, time_point_ns now) override;

	// The reply's data: every delivered track written, every requested
	// id the reply left out flagged UNAVAILABLE and UNLICENSED when the
	// database knows it. The chain of the tracks that failed to read.
	[[nodiscard]] ret_t fetch_tracks_done(const nlohmann::json &data);

private:
	qarn_fetch_track(const collection_peers &peers, std::vector<std::string> ids);

	void mark_missing(const std::string &id, time_point_ns now);

	qarn_auth_interface *auth;
	qarn_track_db_interface *track_db;
	qarn_soundzone_interface *soundzone;
	qarn_api_graphql_client client;
	std::vector<std::string> track_ids;
};

// The factory the queue collection and the track database's update task
// make their batches with; a batch over the limit makes no fetcher.
track_fetcher_factory make_track_fetcher_factory();

} // namespace qarn
