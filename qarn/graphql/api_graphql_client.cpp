/*
 * Turns typed catalogue queries into GraphQL operations. Each query method assembles its
 * variables, picks the matching document and passes both to run_catalogue_operation, which sets
 * the common options and calls the base class. Only the music library reply is decoded here; the
 * other replies reach on_data as JSON. The variable keys must equal the $names that the documents
 * declare.
 */
#include "qarn/graphql/api_graphql_client.h"

#include "qarn/config.h"
#include "qarn/graphql/catalogue_documents.h"
#include "qarn/graphql/request_tesselmark_api.h"
#include "qarn/interfaces/session_interface.h"

#include <utility>

namespace qarn {

request_ptr qarn_api_graphql_client::create_request()
{
	// The request's configuration comes from the session, so without one there is no request to
	// build.
	if (context().session == nullptr)
		return nullptr;
	return std::make_shared<qarn_request_tesselmark_api>(context().session->get_config(), "/v2");
}

// The operation_name must be the one written in document, since GraphQL selects the operation by
// it.
void qarn_api_graphql_client::run_catalogue_operation(qarn_promise *promise, const std::string &document,
						      const char *operation_name, nlohmann::json variables,
						      graphql_on_data on_data,
						      graphql_on_error on_error, std::string request_key, qarn_ffl ffl)
{
	qarn_graphql_operation_options options;
	options.request_key = std::move(request_key);
	// A sibling is the only child when the promise has none, and never
	// collides with steps the caller already hung under it.
	options.run_as_sibling = true;
	perform_graphql_operation(promise, document, operation_name, std::move(variables), options, std::move(on_data),
				  std::move(on_error), ffl);
}

void qarn_api_graphql_client::query_music_library(qarn_promise *promise, const std::string &account_id,
						  int32_t playlists_first, const std::string &playlists_after,
						  int32_t schedules_first, const std::string &schedules_after,
						  const std::string &market, music_library_on_data on_data,
						  graphql_on_error on_error, std::string request_key, qarn_ffl ffl)
{
	// A page size of 0 still includes its half; only a negative one drops it. With playlists_first
	// -1 and schedules_first 20, includePlaylists is false and includeSchedules true, yet
	// playlistsFirst goes out as -1 because the document declares it non-null.
	nlohmann::json variables = {
		{"accountId", account_id},	   {"includePlaylists", playlists_first >= 0},
		{"playlistsFirst", playlists_first}, {"includeSchedules", schedules_first >= 0},
		{"schedulesFirst", schedules_first}, {"market", market},
	};
	// An absent cursor asks for the first page; an empty one is not a cursor.
	if (!playlists_after.empty())
		variables["playlistsAfter"] = playlists_after;
	// The halves page independently, so one may continue from a cursor while the other starts at
	// its first page.
	if (!schedules_after.empty())
		variables["schedulesAfter"] = schedules_after;

	// This must be built before the call below moves on_error away; the lambda keeps its own copy
	// for replies that do not decode.
	graphql_on_data read_library = [on_data = std::move(on_data), on_error](qarn_promise *step,
										 nlohmann::json data) -> ret_t {
		qarn_music_library library;
		// A ret_t tests true on failure. The step then ends with whatever on_error returns, just
		// as it ends with on_data's result on success.
		if (ret_t failed = read_music_library_data(data, library))
			return on_error(step, std::move(failed));
		return on_data(step, std::move(library));
	};
	run_catalogue_operation(promise, catalogue_music_library_document(), "MusicLibrary", std::move(variables),
				std::move(read_library), std::move(on_error), std::move(request_key), ffl);
}

void qarn_api_graphql_client::query_collection(qarn_promise *promise, const std::string &collection_id,
					       const std::string &market, int32_t first, int32_t image_height,
					       int32_t image_width, const std::string &after, graphql_on_data on_data,
					       graphql_on_error on_error, std::string request_key, qarn_ffl ffl)
{
	nlohmann::json variables = {
		{"collectionId", collection_id}, {"market", market},	       {"first", first},
		{"imageHeight", image_height},	 {"imageWidth", image_width},
	};
	// $after is declared nullable and may be missing; the other variables are non-null and have to
	// be present.
	if (!after.empty())
		variables["after"] = after;
	run_catalogue_operation(promise, catalogue_collection_document(), "Collection", std::move(variables),
				std::move(on_data), std::move(on_error), std::move(request_key), ffl);
}

void qarn_api_graphql_client::query_tracks(qarn_promise *promise, const std::vector<std::string> &track_ids,
					   const std::string &market, int32_t image_height, int32_t image_width,
					   graphql_on_data on_data, graphql_on_error on_error, std::string request_key,
					   qarn_ffl ffl)
{
	// The ids become a JSON array in the caller's order with duplicates kept; an empty vector is
	// sent as [].
	nlohmann::json variables = {
		{"trackIds", track_ids},
		{"market", market},
		{"imageHeight", image_height},
		{"imageWidth", image_width},
	};
	run_catalogue_operation(promise, catalogue_tracks_document(), "Tracks", std::move(variables),
				std::move(on_data), std::move(on_error), std::move(request_key), ffl);
}

void qarn_api_graphql_client::query_schedule(qarn_promise *promise, const std::string &schedule_id,
					     graphql_on_data on_data, graphql_on_error on_error, std::string request_key,
					     qarn_ffl ffl)
{
	// The inner braces form one key and value, the outer ones the object. With a single pair of
	// braces the JSON library would make a two-element array instead.
	run_catalogue_operation(promise, catalogue_schedule_document(), "Schedule", {{"scheduleId", schedule_id}},
				std::move(on_data), std::move(on_error), std::move(request_key), ffl);
}

void qarn_api_graphql_client::query_collection_stats(qarn_promise *promise, const std::string &collection_id,
						     const std::string &market, graphql_on_data on_data,
						     graphql_on_error on_error, std::string request_key, qarn_ffl ffl)
{
	// An empty market is sent as an empty string, not left out as an empty cursor is, because
	// $market is non-null.
	run_catalogue_operation(promise, catalogue_collection_stats_document(), "CollectionStats",
				{{"collectionId", collection_id}, {"market", market}}, std::move(on_data),
				std::move(on_error), std::move(request_key), ffl);
}

} // namespace qarn
