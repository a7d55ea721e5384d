#pragma once

// The track database as the cache cleaner asks it: the shared fake, with the
// flags, stored parts and play times of the test's tracks, and the parts the
// cleaner cleared recorded but not taken from the records.

#include "tests/qarn/track_db/memory_track_db.h"

#include <memory>
#include <string>

namespace qarn::test {

class clean_track_db final : public memory_track_db {
public:
	clean_track_db()
	{
		added_duration_ms = 0;
		answers_flags = false;
		keeps_parts = false;
	}

	// A track with one stored audio part of size bytes under key.
	void add(const std::string &id, const qarn_track_full_resource_key &key, int32_t size, uint64_t flags = 0,
		 time_point_ns played = 0, content_type_t type = content_type_t::OGG_VORBIS)
	{
		qarn_track &track = memory_track_db::add(id, flags);
		track.time_played = played;
		if (size <= 0)
			return;
		qarn_track_full_resource_value &value = fulls[id].resources[key];
		value.total_parts = 1;
		value.part_size[0] = size;
		value.part_content_type[0] = type;
		value.update_hash();
	}
};

inline ret_t make_clean_track_db(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<clean_track_db>();
	return {};
}

inline const qarn_module_descriptor clean_track_db_descriptor{"track_db", MODULE_TRACK_DB, make_clean_track_db};

} // namespace qarn::test
