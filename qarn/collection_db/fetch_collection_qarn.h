#pragma once

// The fetch of one collection from the catalogue: the header with its first
// tracks, then page after page by cursor, every track read into the track
// database, and the gathered list handed to the collection.

#include "qarn/collection/collection_entry.h"
#include "qarn/collection_db/collection.h"
#include "qarn/collection_db/fetch_collection_interface.h"
#include "qarn/graphql/api_graphql_client.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qarn {

class qarn_auth_interface;
class qarn_session_interface;
class qarn_soundzone_interface;
class qarn_task_manager_interface;
class qarn_track_db_interface;

// Tracks asked for with the header, and with every further page.
inline constexpr int32_t COLLECTION_HEADER_TRACKS = 40;
inline constexpr int32_t COLLECTION_PAGE_TRACKS = 100;
// An unfinished list is handed over only while it holds this many tracks:
// a long collection gets its first tracks after one or two replies.
inline constexpr size_t COLLECTION_PARTIAL_MIN = 40;
inline constexpr size_t COLLECTION_PARTIAL_MAX = 140;
// Bounds of one fetch, far above any real collection: a back end that pages
// on and on fails the fetch instead of filling memory and the track
// database. Pages may come short, so twice the pages the tracks need.
inline constexpr size_t COLLECTION_MAX_TRACKS = 20000;
inline constexpr int32_t COLLECTION_MAX_PAGES = 2 * COLLECTION_MAX_TRACKS / COLLECTION_PAGE_TRACKS;

// One fetch of one collection; every fetch uses a new fetcher. Its steps
// never overlap: each page is asked for from the reply of the one before.
class qarn_fetch_collection_qarn final : public qarn_fetch_collection_interface,
					 public std::enable_shared_from_this<qarn_fetch_collection_qarn> {
public:
	// Null without an application or a collection.
	static std::shared_ptr<qarn_fetch_collection_qarn> create(const collection_peers &peers,
								  std::shared_ptr<qarn_collection> collection);

	// Empty when the header operation was sent; FAIL_NOT_READY without an
	// access token or a market, and nothing is sent.
	ret_t start_collection_header_fetch(qarn_promise *promise, time_point_ns now) override;

	// One page operation after the current cursor.
	ret_t fetch_tracks(qarn_promise *promise);
	// One page's "tracks" into the track database and the gathered list;
	// moves the cursor on. FAIL_BAD_DATA, logged, for a page that would take
	// the list beyond COLLECTION_MAX_TRACKS (nothing of it is read) or that
	// asks for a page beyond COLLECTION_MAX_PAGES.
	[[nodiscard]] ret_t read_tracks(const nlohmann::json &tracks);
	// The gathered list to the collection, partial while a cursor remains.
	[[nodiscard]] ret_t save_to_collection();

	const std::string &get_cursor() const { return cursor; }
	size_t num_gathered() const { return tracks.size(); }

private:
	qarn_fetch_collection_qarn(const collection_peers &peers, std::shared_ptr<qarn_collection> collection);

	ret_t header_done(qarn_promise *step, const nlohmann::json &data);
	ret_t page_done(qarn_promise *step, const nlohmann::json &data);
	// Keep a failure in the collection and hand it on unchanged.
	ret_t header_failed(ret_t failure);
	ret_t content_failed(ret_t failure);
	ret_t read_track(const nlohmann::json &node, time_point_ns now);
	void fetch_complete();

	qarn_application *app;
	qarn_session_interface *session;
	qarn_auth_interface *auth;
	qarn_track_db_interface *track_db;
	qarn_soundzone_interface *soundzone;
	qarn_task_manager_interface *task_manager;
	std::shared_ptr<qarn_collection> collection;
	qarn_api_graphql_client client;
	std::string cursor;
	std::vector<fetched_track> tracks;
	// Tracks of this fetch left out of the list.
	int32_t num_dropped = 0;
	int32_t pages_read = 0;
};

// What the collection registry gives every collection it makes.
collection_fetcher_factory make_collection_fetcher_factory();

} // namespace qarn
