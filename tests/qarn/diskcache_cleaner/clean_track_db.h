#pragma once

// The track database as the cache cleaner asks it, held in memory: the flags,
// stored parts and play times of the test's tracks, the key the player
// caches under now, and a record of the parts the cleaner cleared.

#include "qarn/track_db/track_db_interface.h"
#include "util/json.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qarn::test {

class clean_track_db final : public qarn_track_db_interface {
public:
	clean_track_db() : qarn_track_db_interface(MODULE_TRACK_DB, "track_db") {}

	// A track with one stored audio part of size bytes under key.
	void add(const std::string &id, const qarn_track_full_resource_key &key, int32_t size, uint64_t flags = 0,
		 time_point_ns played = 0, content_type_t type = content_type_t::OGG_VORBIS)
	{
		qarn_track &track = tracks[id];
		track.id = qarn_track_id(id);
		track.flags = flags;
		track.time_played = played;
		qarn_track_full &full = fulls[id];
		full.id = track.id;
		if (size > 0) {
			qarn_track_full_resource_value &value = full.resources[key];
			value.total_parts = 1;
			value.part_size[0] = size;
			value.part_content_type[0] = type;
			value.update_hash();
		}
	}

	ret_t get(const qarn_track_id &id, qarn_track **out) override
	{
		const auto found = tracks.find(std::string(id.view()));
		*out = found != tracks.end() ? &found->second : nullptr;
		if (*out == nullptr)
			return QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.c_str());
		return {};
	}
	json_ptr track_to_json(const qarn_track *, int32_t) override { return json_make_object(); }
	ret_t set_offline(const qarn_track_id &, const qarn_track_full_resource_key &, int32_t, int32_t, int32_t,
			  content_type_t) override
	{
		return {};
	}
	ret_t clear_offline(const qarn_track_id &id, const qarn_track_full_resource_key &, int32_t part) override
	{
		cleared.push_back(std::string(id.view()) + "/" + std::to_string(part));
		return {};
	}
	double offline_duration_secs() override { return 0.0; }
	ret_t get_track_flags(const qarn_track_id &id, uint64_t *) override
	{
		return QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.c_str());
	}
	ret_t change_flags(const qarn_track_id &id, uint64_t, uint64_t, qarn_ffl) override
	{
		return QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.c_str());
	}
	ret_t load_track_full(qarn_track *track, qarn_track_full &out) override
	{
		const auto found = fulls.find(std::string(track->id.view()));
		if (found == fulls.end())
			return QARN_RET(FAIL_NOT_FOUND, "No full record");
		out = found->second;
		return {};
	}
	bool is_read_only() override { return false; }
	int32_t get_track_count() override { return static_cast<int32_t>(tracks.size()); }
	qarn_track *get_track_by_index(int32_t) override { return nullptr; }

	qarn_track_full_resource_key get_flagged_resource_key() override { return flagged; }
	void set_content_type_counts(const std::map<content_type_t, uint32_t> &counts) override
	{
		content_counts = counts;
	}
	bool was_played_within_offline_window(const qarn_track &track, time_point_ns) override
	{
		return track.time_played > 0;
	}
	ret_t mark_all_not_offline() override
	{
		++marked_not_offline;
		return {};
	}

	std::map<std::string, qarn_track> tracks;
	std::map<std::string, qarn_track_full> fulls;
	qarn_track_full_resource_key flagged;
	std::vector<std::string> cleared;
	std::map<content_type_t, uint32_t> content_counts;
	int marked_not_offline = 0;
};

inline ret_t make_clean_track_db(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<clean_track_db>();
	return {};
}

inline const qarn_module_descriptor clean_track_db_descriptor{"track_db", MODULE_TRACK_DB, make_clean_track_db};

} // namespace qarn::test
