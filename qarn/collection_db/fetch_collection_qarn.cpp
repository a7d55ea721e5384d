/*
 * Fetches one collection: a header query first, then its tracks page by page, each next query sent
 * from the reply to the last. A header whose snapshot is still current ends the run early;
 * otherwise page_done has read_tracks add the page to the gathered list and move the cursor, and
 * the cursor then decides whether another page follows. The list goes to the collection once it is
 * complete, and also before that while its size is within the partial bounds. The cursor, the
 * gathered tracks and the counters live for the whole run and are not all reset at the start, so a
 * fetcher serves a single run. Failures are recorded in the collection and returned through the
 * promise callbacks.
 */
#include "qarn/collection_db/fetch_collection_qarn.h"

#include "qarn/app.h"
#include "qarn/collection_db/fetch_track.h"
#include "qarn/event.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "qarn/log/log_entry.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/track_db/track_db_interface.h"

#include "util/nlohmann_json.h"

namespace qarn {

namespace {

constexpr duration_ns WRITEBACK_DELAY = 5 * NS_PER_SEC;

// Folds a missing key, a JSON null and a non-object parent into one null pointer, so callers need
// a single test. The result points into the given document and is valid only as long as that is.
const nlohmann::json *member(const nlohmann::json &object, const char *key)
{
	if (!object.is_object())
		return nullptr;
	const auto it = object.find(key);
	return it != object.end() && !it->is_null() ? &*it : nullptr;
}

// A value of the wrong type reads as empty text. An "endCursor" of 5 therefore gives an empty
// cursor, which ends the paging.
std::string text_member(const nlohmann::json &object, const char *key)
{
	const nlohmann::json *value = member(object, key);
	return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Logs the refusal where it is made and returns it unchanged, so it can wrap the error inside a
// return expression.
ret_t refuse_endless(ret_t refused)
{
	QARN_LOG_FAILURE(refused, LOG_COLLECTION, log_severity::ERROR);
	return refused;
}

} // namespace

qarn_fetch_collection_qarn::qarn_fetch_collection_qarn(const collection_peers &peers,
						       std::shared_ptr<qarn_collection> collection)
	: app(peers.app), session(peers.session), auth(peers.auth), track_db(peers.track_db),
	  soundzone(peers.soundzone), task_manager(peers.task_manager), collection(std::move(collection)),
	  client(peers.graphql)
{
}

std::shared_ptr<qarn_fetch_collection_qarn> qarn_fetch_collection_qarn::create(const collection_peers &peers,
									       std::shared_ptr<qarn_collection> collection)
{
	if (peers.app == nullptr || !collection)
		return {};
	// The constructor is private, so make_shared could not reach it. The object must be owned by a
	// shared_ptr because the query steps call shared_from_this.
	return std::shared_ptr<qarn_fetch_collection_qarn>(new qarn_fetch_collection_qarn(peers, std::move(collection)));
}

ret_t qarn_fetch_collection_qarn::start_collection_header_fetch(qarn_promise *promise, time_point_ns now)
{
	const std::string &id = collection->get_id();
	// All three checks come before any state changes: a refused start leaves the collection's last
	// fetch time as it was.
	if (auth == nullptr || !auth->get_qarn_access_token())
		return QARN_RET(FAIL_NOT_READY, "Cannot fetch collection '%s' - no qarn auth available", id);
	const std::string market = soundzone != nullptr ? soundzone->get_iso_country() : std::string();
	if (market.empty())
		return QARN_RET(FAIL_NOT_READY, "Cannot fetch collection '%s' - no iso country available", id);
	if (track_db == nullptr)
		return QARN_RET(FAIL_NOT_READY, "Cannot fetch collection '%s' - no track database", id);
	cursor.clear();
	// header_done subtracts this time from its own clock reading to log how long the header took.
	collection->set_time_last_fetched_header(now);
	// The replies land on this fetcher even when the collection's next run
	// has replaced it.
	auto self = shared_from_this();
	// Every result of header_done passes through header_failed, as does a failure of the query
	// itself, so either kind is recorded in the collection before the promise gets it.
	client.query_collection(
		promise, id, market, COLLECTION_HEADER_TRACKS, CATALOGUE_IMAGE_SIZE, CATALOGUE_IMAGE_SIZE, std::string(),
		[self](qarn_promise *step, nlohmann::json data) {
			return self->header_failed(self->header_done(step, data));
		},
		[self](qarn_promise *, ret_t failure) { return self->header_failed(std::move(failure)); },
		"fetch_header_collection_" + id, qarn_ffl{__FILE__, "start_collection_header_fetch", __LINE__, nullptr});
	// Empty means only that the query was handed to the client; what becomes of it arrives through
	// the callbacks above.
	return {};
}

// An empty cursor, as it stands when the header came without tracks, is the same value the header
// query passes, so the list is then read from its start.
ret_t qarn_fetch_collection_qarn::fetch_tracks(qarn_promise *promise)
{
	const std::string &id = collection->get_id();
	const std::string market = soundzone != nullptr ? soundzone->get_iso_country() : std::string();
	auto self = shared_from_this();
	client.query_collection(
		promise, id, market, COLLECTION_PAGE_TRACKS, CATALOGUE_IMAGE_SIZE, CATALOGUE_IMAGE_SIZE, cursor,
		[self](qarn_promise *step, nlohmann::json data) {
			return self->content_failed(self->page_done(step, data));
		},
		[self](qarn_promise *, ret_t failure) { return self->content_failed(std::move(failure)); },
		"fetch_tracks_collection_" + id + "_cursor_" + cursor,
		qarn_ffl{__FILE__, "fetch_tracks", __LINE__, nullptr});
	return {};
}

// An empty ret_t is a success and passes through without touching the time and issue of an earlier
// failure.
ret_t qarn_fetch_collection_qarn::header_failed(ret_t failure)
{
	if (failure) {
		collection->time_last_header_failed = qarn_now();
		collection->issue_last_header_failed = failure;
	}
	return failure;
}

ret_t qarn_fetch_collection_qarn::content_failed(ret_t failure)
{
	if (failure) {
		collection->time_last_content_failed = qarn_now();
		collection->issue_last_content_failed = failure;
	}
	return failure;
}

// The header is loaded into the collection before the event fires, so listeners find the new
// values there. An error in either step ends the run before any track is read.
ret_t qarn_fetch_collection_qarn::header_done(qarn_promise *step, const nlohmann::json &data)
{
	const time_point_ns now = qarn_now();
	const std::string &id = collection->get_id();
	QARN_LOG(LOG_COLLECTION, log_severity::INFO)
		.append_cstr("fetch collection header: ")
		.append_kv({"collection_id", id})
		.append_cstr(", title:")
		.append_kv({"collection_name", collection->get_title()})
		.append_cstr(" takes ")
		.append_kv(make_log_kv(now - collection->get_time_last_fetched_header()));
	if (data.is_null())
		return QARN_RET(FAIL_MISS_DATA, "Missing data in collection '%s'", id);
	const nlohmann::json *playlist = member(data, "playlist");
	if (playlist == nullptr || !playlist->is_object())
		return QARN_RET(FAIL_MISS_DATA, "Missing collection_id in collection '%s'", id);
	if (ret_t ret = collection->load_json(*playlist))
		return ret;
	if (ret_t ret = app->fire_event(make_event<L_COLLECTION_HEADER_LOADED>(now, QARN_FFL, {id})))
		return ret;
	// Asked after load_json, so the answer takes the new header into account. When the snapshot is
	// current the held tracks stay, no page is requested and fetch_complete does not run.
	if (collection->has_current_snapshot())
		return {};
	QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
		.append_cstr("Snapshot ID changed in collection with id: '")
		.append_kv({"collection", id})
		.append_cstr("', will refetch tracks");
	// A "tracks" key holding null also takes this branch, and page_done then fails with
	// FAIL_BAD_DATA instead of sending a page query.
	if (playlist->contains("tracks")) {
		QARN_LOG(LOG_COLLECTION, log_severity::INFO).append_cstr("Did find tracks in the header..");
		// The header reply has the same shape as a page reply, so it is read as the first page. A
		// failure here is recorded as a content failure and, on its way back through the header
		// callback, as a header failure too.
		return content_failed(page_done(step, data));
	}
	return fetch_tracks(step);
}

ret_t qarn_fetch_collection_qarn::page_done(qarn_promise *step, const nlohmann::json &data)
{
	const time_point_ns now = qarn_now();
	const std::string &id = collection->get_id();
	if (data.is_null())
		return QARN_RET(FAIL_MISS_DATA, "Missing data in collection '%s'", id);
	const nlohmann::json *playlist = member(data, "playlist");
	if (playlist == nullptr || !playlist->is_object())
		return QARN_RET(FAIL_MISS_DATA, "Missing collection in collection '%s'", id);
	// Checked before read_tracks, so a reply that does not pass leaves the gathered list, the
	// cursor and the track database untouched.
	if (ret_t ret = collection->validate_id(text_member(*playlist, "id")))
		return ret;
	const nlohmann::json *page = member(*playlist, "tracks");
	if (page == nullptr)
		return QARN_RET(FAIL_BAD_DATA, "Missing data or items in collection '%s'", id);
	if (ret_t ret = read_tracks(*page))
		return ret;

	ret_t result;
	// read_tracks has already moved the cursor, so a non-empty one here means that another page
	// follows the one just read.
	const bool partial = !cursor.empty();
	// With 250 tracks the list holds 40 after the header and 140 after the next page, and both are
	// handed over as partial. At 240 it is above the upper bound and only the next page is
	// requested; at 250 the cursor is empty and the complete list is handed over whatever its
	// size.
	if (partial && (tracks.size() < COLLECTION_PARTIAL_MIN || tracks.size() > COLLECTION_PARTIAL_MAX)) {
		QARN_LOG(LOG_COLLECTION, log_severity::INFO)
			.append_cstr("Fetching more tracks (has ")
			.append_kv({"num_tracks", static_cast<int32_t>(tracks.size())})
			.append_cstr(")... (")
			.append_kv({"collection", id});
		return fetch_tracks(step);
	}
	// Reading the page may have added records to the track database; the index is sorted once per
	// hand-over instead of once per track.
	track_db->sort_index();
	// A refused hand-over is carried in the result; the fetch goes on.
	result = save_to_collection();
	if (partial)
		QARN_LOG(LOG_COLLECTION, log_severity::INFO)
			.append_cstr("Successfully pre-loaded part of collection ")
			.append_kv({"collection", id})
			.append_cstr(" (")
			.append_kv({"new_num_tracks", collection->get_num_tracks()})
			.append_cstr(" tracks)");
	else
		QARN_LOG(LOG_COLLECTION, log_severity::INFO)
			.append_cstr("Successfully loaded collection ")
			.append_kv({"collection", id});
	// Fired for partial lists as well as for the complete one, and also when the hand-over was
	// refused.
	result = ret_chain_move(std::move(result),
				app->fire_event_with_string(L_COLLECTION_CONTENTS_LOADED, now, QARN_FFL, id));
	if (!partial) {
		fetch_complete();
		return result;
	}
	QARN_LOG(LOG_COLLECTION, log_severity::INFO)
		.append_cstr("Fetching more tracks (has ")
		.append_kv({"num_tracks", static_cast<int32_t>(tracks.size())})
		.append_cstr(")... (")
		.append_kv({"collection", id});
	return ret_chain_move(std::move(result), fetch_tracks(step));
}

// Runs after the complete list only. Its failures are logged and not returned, because the
// collection has been given its tracks by then and the fetch result should not depend on the
// write-back.
void qarn_fetch_collection_qarn::fetch_complete()
{
	const ret_t moved = task_manager != nullptr
				    ? task_manager->run_in("track_db::writeback", WRITEBACK_DELAY, QARN_FFL)
				    : QARN_RET(FAIL_NOT_FOUND, "No task manager to write the track database back");
	QARN_LOG_FAILURE(moved, LOG_CORVO, log_severity::ERROR);
	if (session != nullptr)
		session->mark_dirty("got collection contents");
}

ret_t qarn_fetch_collection_qarn::read_tracks(const nlohmann::json &page)
{
	const nlohmann::json *edges = member(page, "edges");
	if (edges == nullptr || !edges->is_array())
		return QARN_RET(FAIL_BAD_DATA, "Bad tracks json");
	// Tested before anything is added: 19900 held and 100 new tracks make exactly 20000 and pass,
	// 19950 and 100 are refused.
	if (tracks.size() + edges->size() > COLLECTION_MAX_TRACKS)
		return refuse_endless(QARN_RET(FAIL_BAD_DATA, "Collection '%s' holds more than %d tracks, fetch stopped",
					       collection->get_id(), static_cast<int32_t>(COLLECTION_MAX_TRACKS)));
	// Empty pages count too, and so does the header's. Without that, a back end sending empty
	// pages with ever new cursors would never reach the track bound.
	++pages_read;
	ret_t result;
	if (edges->empty()) {
		QARN_LOG(LOG_COLLECTION, log_severity::INFO)
			.append_cstr("Collection seems empty. Tracks='")
			.append_kv({"json", json_dump_for_log(page)})
			.append_cstr("'");
	} else {
		QARN_LOG(LOG_COLLECTION, log_severity::INFO)
			.append_cstr("Got a batch of ")
			.append_kv({"num_tracks", static_cast<int32_t>(edges->size())})
			.append_cstr(" tracks");
		tracks.reserve(tracks.size() + edges->size());
		const time_point_ns now = qarn_now();
		for (const nlohmann::json &edge : *edges) {
			// A malformed edge ends the page at once. Tracks read before it stay in the gathered
			// list and the cursor does not move, but page_done returns the error before any
			// hand-over.
			if (edge.is_null())
				return QARN_RET(FAIL_BAD_DATA, "No edge json");
			const nlohmann::json *node = member(edge, "node");
			if (node == nullptr)
				return QARN_RET(FAIL_BAD_DATA, "No track json");
			// An error here does not stop the loop, so the rest of the page still reaches the
			// track database; the chained result then keeps page_done from handing the list over.
			result = ret_chain_move(std::move(result), read_track(*node, now));
		}
	}

	const std::string previous = cursor;
	const nlohmann::json *info = member(page, "pageInfo");
	const nlohmann::json *more = info != nullptr ? member(*info, "hasNextPage") : nullptr;
	// Only a boolean true in "hasNextPage" lets the cursor continue; a missing or differently
	// typed value makes this the last page.
	cursor = more != nullptr && more->is_boolean() && more->get<bool>() ? text_member(*info, "endCursor")
									       : std::string();
	// This catches only a cursor equal to the one just used. A longer cycle, such as A, B, A, runs
	// on until the page bound below.
	if (!cursor.empty() && cursor == previous)
		// A back end that hands the same cursor back would be asked
		// forever; the held list stays.
		return ret_chain_move(std::move(result), QARN_RET(FAIL_BAD_DATA, "Collection '%s' repeated the cursor '%s'",
								  collection->get_id(), truncate_for_log(cursor)));
	// The bound works out as 2 * 20000 / 100 = 400 pages. A 400th page is accepted when it is the
	// last and fails when it names another cursor.
	if (!cursor.empty() && pages_read >= COLLECTION_MAX_PAGES)
		// Nor is one that always has another cursor; the held list stays.
		return ret_chain_move(std::move(result),
				      refuse_endless(QARN_RET(FAIL_BAD_DATA,
							      "Collection '%s' has more than %d pages, fetch stopped",
							      collection->get_id(), COLLECTION_MAX_PAGES)));
	if (!cursor.empty())
		QARN_LOG(LOG_COLLECTION, log_severity::INFO)
			.append_cstr("Got next cursor with value '")
			.append_kv({"cursor", truncate_for_log(cursor)})
			.append_cstr("'");
	else
		QARN_LOG(LOG_COLLECTION, log_severity::INFO)
			.append_kv({"message", "No next cursor received, assuming last page"});
	return result;
}

// A track ends up in one of three ways: listed, dropped with an empty result so that the fetch
// goes on, or failed with an error that page_done returns. The last two both count in num_dropped.
ret_t qarn_fetch_collection_qarn::read_track(const nlohmann::json &node, time_point_ns now)
{
	qarn_track_full full;
	ret_t ret = parse_graphql_track(full, node, *track_db, now);
	if (ret) {
		num_dropped += 1;
		// No track id is longer: a longer one is named by its start.
		std::string id = text_member(node, "id");
		if (id.size() > MAX_TRACK_ID_LENGTH)
			id = id.substr(0, MAX_TRACK_ID_LENGTH) + "...";
		if (ret->get_code() == FAIL_BAD_DATA) {
			QARN_LOG(LOG_COLLECTION, log_severity::INFO)
				.append_cstr("Bad track data: ")
				.append_kv({"track_id", id})
				.append_cstr(" (")
				.append_kv({"ret_string", ret_to_string(ret)})
				.append_cstr(")");
			return {};
		}
		QARN_LOG(LOG_COLLECTION, log_severity::ERROR)
			.append_cstr("Other error: ")
			.append_kv({"track_id", id})
			.append_cstr(" (")
			.append_kv({"json", json_dump_for_log(node)})
			.append_cstr(") (")
			.append_kv({"ret_string", ret_to_string(ret)})
			.append_cstr(")");
		// The parser's own refusals carry FAIL_BAD_DATA, so another code comes from a track
		// database call and must not pass as a bad track.
		return ret;
	}
	const qarn_track *record = full.index_record;
	ret_t result;
	// Tested first so that a record with neither mark causes no change call. A failure here does
	// not keep the track off the list, but it does fail the page.
	if ((record->flags & (track_flag::DANGLING | track_flag::DEL)) != 0)
		result = track_db->change_flags(full.id, 0, track_flag::DANGLING | track_flag::DEL, QARN_FFL);
	// The cast comes before the multiplication because nanoseconds outgrow 32 bits quickly: 180000
	// ms is 180000000000 ns.
	tracks.push_back({{full.id, false}, static_cast<duration_ns>(record->duration_ms) * NS_PER_MS});
	return result;
}

// Hands over everything gathered so far, not just the last page. While a cursor remains the list
// is marked partial, and the collection's count of unplayable tracks keeps its earlier value.
ret_t qarn_fetch_collection_qarn::save_to_collection()
{
	// The count describes the list the collection holds: set with the
	// complete list, not added up over every fetch.
	if (cursor.empty())
		collection->num_not_playable_tracks = num_dropped;
	if (cursor.empty() && collection->get_num_not_playable_tracks() > 0)
		QARN_LOG(LOG_COLLECTION, log_severity::INFO)
			.append_cstr("Dropped ")
			.append_kv({"num_tracks", collection->get_num_not_playable_tracks()})
			.append_cstr(" tracks when loading '")
			.append_kv({"collection", collection->get_id()})
			.append_cstr("'");
	return collection->set_tracks(tracks, !cursor.empty(), qarn_now());
}

collection_fetcher_factory make_collection_fetcher_factory()
{
	// The pointer is null when create refuses the peers or the collection, so the caller has to
	// test it.
	return [](const collection_peers &peers,
		  std::shared_ptr<qarn_collection> collection) -> std::shared_ptr<qarn_fetch_collection_interface> {
		return qarn_fetch_collection_qarn::create(peers, std::move(collection));
	};
}

} // namespace qarn
