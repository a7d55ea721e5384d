#pragma once

// The client of the back end's catalogue API ("/v2" on the API host): the
// read-only queries of the music library, collections, tracks, schedules
// and collection statistics. It keeps nothing between operations; paging is
// the caller's: a paged reply carries "hasNextPage" and "endCursor", and the
// caller asks again with that cursor (an empty cursor asks for the first
// page). Every query runs as a sibling step under the caller's promise (so
// several may share it), hands each reply to exactly one of its callbacks on
// the application thread, and sends the caller's request_key as the
// request's key. The inputs are sent unchecked: the back
// end judges them.

#include "qarn/graphql/graphql_client.h"
#include "qarn/graphql/music_library.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qarn {

using music_library_on_data = std::function<ret_t(qarn_promise *step, qarn_music_library library)>;

class qarn_api_graphql_client final : public qarn_graphql_client {
public:
	explicit qarn_api_graphql_client(qarn_graphql_client_context context)
		: qarn_graphql_client(context)
	{
	}

	// "MusicLibrary": one page of the account's playlists and one of its
	// schedules; a negative page size leaves that half out. A reply that does
	// not read as a library reaches on_error with FAIL_PARSE_ERROR.
	void query_music_library(qarn_promise *promise, const std::string &account_id, int32_t playlists_first,
				 const std::string &playlists_after, int32_t schedules_first,
				 const std::string &schedules_after, const std::string &market,
				 music_library_on_data on_data, graphql_on_error on_error, std::string request_key,
				 qarn_ffl ffl);

	// "Collection": the playlist's header and one page of its tracks, each
	// with its album image at the given size.
	void query_collection(qarn_promise *promise, const std::string &collection_id, const std::string &market,
			      int32_t first, int32_t image_height, int32_t image_width, const std::string &after,
			      graphql_on_data on_data, graphql_on_error on_error, std::string request_key, qarn_ffl ffl);

	// "Tracks": the tracks of at most 100 ids, in the caller's order; unknown
	// ids come back as null elements.
	void query_tracks(qarn_promise *promise, const std::vector<std::string> &track_ids, const std::string &market,
			  int32_t image_height, int32_t image_width, graphql_on_data on_data, graphql_on_error on_error,
			  std::string request_key, qarn_ffl ffl);

	// "Schedule": the schedule with its slots.
	void query_schedule(qarn_promise *promise, const std::string &schedule_id, graphql_on_data on_data,
			    graphql_on_error on_error, std::string request_key, qarn_ffl ffl);

	// "CollectionStats": the playlist's track statistics in the market.
	void query_collection_stats(qarn_promise *promise, const std::string &collection_id, const std::string &market,
				    graphql_on_data on_data, graphql_on_error on_error, std::string request_key,
				    qarn_ffl ffl);

protected:
	request_ptr create_request() override;

private:
	void run_catalogue_operation(qarn_promise *promise, const std::string &document, const char *operation_name,
				     nlohmann::json variables, graphql_on_data on_data,
				     graphql_on_error on_error, std::string request_key, qarn_ffl ffl);
};

} // namespace qarn
