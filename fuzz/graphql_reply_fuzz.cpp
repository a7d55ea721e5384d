// GraphQL replies of the back end: whatever the errors list and the music
// library hold, reading them ends in a result, never an exception, and the
// error chain stays within its bound.

#include "fuzz/fuzz_target.h"
#include "qarn/request/graphql_errors.h"
#include "qarn/graphql/music_library.h"
#include "util/json.h"

#include "util/nlohmann_json.h"

FUZZ_TARGET(graphql_reply)
{
	if (const qarn::json_ptr reply = qarn::json_parse_string(data)) {
		const std::vector<qarn::qarn_graphql_error> errors = qarn::parse_graphql_errors(reply.get());
		FUZZ_CHECK(errors.size() <= qarn::GRAPHQL_ERRORS_MAX);
		FUZZ_CHECK(!qarn::ret_t_from_graphql_errors(reply.get()) == errors.empty());
	}

	const nlohmann::json value = qarn::nlohmann_parse(data, false);
	if (value.is_discarded())
		return;
	qarn::qarn_music_library library;
	if (qarn::read_music_library_data(value, library)) {
		// A failed read leaves the library empty.
		FUZZ_CHECK(!library.playlists && !library.schedules);
	}
}
