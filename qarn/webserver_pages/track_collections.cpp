#include "qarn/webserver_pages/track_collections.h"

#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection_interface.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "util/thread_role.h"
#include "util/time.h"

#include <fmt/printf.h>

namespace qarn {

std::vector<std::string> get_collection_id_from_track_id(const page_peers &peers, const std::string &track_id,
							 int32_t number)
{
	QARN_ASSERT_APPLICATION_THREAD();
	std::vector<std::string> found;
	if (peers.channel_db == nullptr)
		return found;
	const auto collections = peers.channel_db->get_collections(qarn_now(), qarn_channel_db_interface::ALL_CHANNELS);
	int32_t index = 0;
	for (const auto &collection : collections) {
		const int32_t n = index++;
		if (collection == nullptr)
			continue;
		const std::string &id = collection->get_id();
		QARN_LOG(LOG_TRACKDB, log_severity::DEBUG).append_string(fmt::sprintf("Collection ID %d: '%s'", n, id));
		if (id.empty())
			continue;
		if (ret_t r = collection->load_data(false, QARN_FFL))
			QARN_LOG_RET(r, LOG_CORVO, log_severity::ERROR);
		if (!collection->has_valid_header() || !collection->is_tracks_loaded())
			continue;
		for (int32_t i = 0; i < collection->get_num_tracks(); ++i) {
			const collection_entry *entry = nullptr;
			if (collection->get_track_entry(i, &entry) || entry == nullptr)
				continue;
			const std::string_view candidate = entry->track_id.view();
			QARN_LOG(LOG_TRACKDB, log_severity::DEBUG).append_string("TRACK_ID: " + std::string(candidate));
			if (candidate != track_id)
				continue;
			QARN_LOG(LOG_TRACKDB, log_severity::INFO)
				.append_string(fmt::sprintf("FOUND MATCHING TRACK_ID (%d): %s, COLLECTION (%d): %s", number,
							    track_id, n, id));
			found.push_back(id);
			break;
		}
	}
	return found;
}

} // namespace qarn
