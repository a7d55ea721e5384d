#include "qarn/webserver_pages/collections_of_track.h"

#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection_interface.h"
#include "qarn/log/log.h"
#include "util/clock.h"
#include "util/thread_role.h"

#include <fmt/printf.h>

namespace qarn {

std::vector<std::string> get_collection_id_from_track_id(const page_peers &peers, const std::string &track_id,
							 int32_t caller)
{
	QARN_ASSERT_APPLICATION_THREAD();
	std::vector<std::string> out;
	if (peers.channel_db == nullptr)
		return out;
	const auto collections = peers.channel_db->get_collections(qarn_now(), qarn_channel_db_interface::ALL_CHANNELS);
	int32_t number = 0;
	for (const std::shared_ptr<qarn_collection_interface> &collection : collections) {
		const int32_t here = number++;
		if (!collection)
			continue;
		const std::string &id = collection->get_id();
		QARN_LOG(LOG_TRACKDB, log_severity::DEBUG).append_string(fmt::sprintf("Collection ID %d: '%s'", here, id));
		if (id.empty())
			continue;
		if (ret_t r = collection->load_data(false, QARN_FFL))
			QARN_LOG_FAILURE(r, LOG_CORVO, log_severity::ERROR);
		// Only a list that is present and loaded can be walked.
		if (!collection->is_tracks_loaded())
			continue;
		const std::vector<qarn_track_id> ids = collection->get_track_ids(0, collection->get_num_tracks());
		for (const qarn_track_id &held : ids) {
			QARN_LOG(LOG_TRACKDB, log_severity::DEBUG).append_string(fmt::sprintf("TRACK_ID: %s", held.view()));
			if (held.view() != track_id)
				continue;
			QARN_LOG(LOG_TRACKDB, log_severity::INFO)
				.append_string(fmt::sprintf("FOUND MATCHING TRACK_ID (%d): %s, COLLECTION (%d): %s", caller,
							    track_id, here, id));
			out.push_back(id);
			break;
		}
	}
	return out;
}

} // namespace qarn
