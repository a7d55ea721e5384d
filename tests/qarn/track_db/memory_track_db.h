#pragma once

// The track database held in memory, the one fake of it for the tests of
// the units that ask it: the test says which tracks are known, which have a
// full record and which are playable. Flags change as the real database
// changes them; a stored album image sets IMAGE_DOWNLOADED and fires
// ALBUM_IMAGE_FETCHED, its removal clears the flag again, as the disk
// cache's reports do there. A test of a unit that must not lean on flags,
// the track list or stored parts turns those answers off.

#include "qarn/app.h"
#include "qarn/event.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/json.h"

#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qarn::test {

// A report of a stored or removed part, as the disk cache sends it.
struct track_db_notice {
	std::string what;
	std::string track_id;
	int32_t part = 0;
	int32_t total_parts = 0;
	int32_t size = 0;
	content_type_t content_type = content_type_t::UNKNOWN;

	friend bool operator==(const track_db_notice &, const track_db_notice &) = default;
};

class memory_track_db : public qarn_track_db_interface {
public:
	memory_track_db() : qarn_track_db_interface(MODULE_TRACK_DB, "track_db") {}

	ret_t qarn_init(qarn_application *a) override
	{
		app = a;
		return {};
	}

	// A known track of three minutes, with a full record unless the test
	// stores none.
	qarn_track &add(const std::string &id, uint64_t flags = 0)
	{
		qarn_track &track = tracks[id];
		track.id = qarn_track_id(id);
		track.flags = flags;
		track.duration_ms = added_duration_ms;
		track.disk_offset = store_full_records ? 4096 : 0;
		fulls[id].id = track.id;
		return track;
	}
	// One whose full record's first image is the address, 800 x 800.
	qarn_track &add(const std::string &id, const std::string &image_address, uint64_t flags = 0)
	{
		qarn_track &track = add(id, flags);
		fulls[id].images[0] = image(image_address, 800, 800);
		return track;
	}

	uint64_t flags_of(const std::string &id) { return tracks.at(id).flags; }

	ret_t get(const qarn_track_id &id, qarn_track **out) override
	{
		const auto found = tracks.find(std::string(id.view()));
		*out = found != tracks.end() ? &found->second : nullptr;
		if (*out == nullptr)
			return QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.c_str());
		return {};
	}
	json_ptr track_to_json(const qarn_track *track, int32_t) override
	{
		json_ptr view = json_make_object();
		json_add_cstr(view.get(), "id", track->id.c_str());
		return view;
	}
	ret_t set_offline(const qarn_track_id &id, const qarn_track_full_resource_key &key, int32_t part, int32_t total,
			  int32_t size, content_type_t type) override
	{
		notices.push_back({"set_offline", id.c_str(), part, total, size, type});
		if (!keeps_parts)
			return {};
		qarn_track *track = nullptr;
		if (ret_t r = get(id, &track))
			return r;
		qarn_track_full_resource_value &value = fulls[std::string(id.view())].resources[key];
		value.total_parts = total;
		value.part_size[part] = size;
		value.part_content_type[part] = type;
		value.update_hash();
		if (key.get_type() != resource_type::ALBUM_IMAGE)
			return {};
		track->flags |= track_flag::IMAGE_DOWNLOADED;
		return app != nullptr ? app->fire_event_with_string(ALBUM_IMAGE_FETCHED, qarn_now(), QARN_FFL, id.c_str())
				      : ret_t{};
	}
	ret_t clear_offline(const qarn_track_id &id, const qarn_track_full_resource_key &key, int32_t part) override
	{
		notices.push_back({"clear_offline", id.c_str(), part});
		cleared.push_back(std::string(id.view()) + "/" + std::to_string(part));
		if (!keeps_parts)
			return {};
		qarn_track *track = nullptr;
		if (ret_t r = get(id, &track))
			return r;
		fulls[std::string(id.view())].resources.erase(key);
		if (key.get_type() == resource_type::ALBUM_IMAGE)
			track->flags &= ~track_flag::IMAGE_DOWNLOADED;
		return {};
	}
	double offline_duration_secs() override { return offline_duration; }
	ret_t get_track_flags(const qarn_track_id &id, uint64_t *flags) override
	{
		if (!answers_flags)
			return QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.c_str());
		qarn_track *track = nullptr;
		if (ret_t r = get(id, &track))
			return r;
		*flags = track->flags;
		return {};
	}
	ret_t change_flags(const qarn_track_id &id, uint64_t set, uint64_t clear, qarn_ffl) override
	{
		if (!answers_flags)
			return QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.c_str());
		qarn_track *track = nullptr;
		if (ret_t r = get(id, &track))
			return r;
		track->flags = (track->flags | set) & ~clear;
		return {};
	}
	ret_t load_track_full(qarn_track *track, qarn_track_full &out) override
	{
		++full_loads;
		if (track->disk_offset == 0)
			return QARN_RET(FAIL_NOT_FOUND, "Track was not found on disk");
		out = fulls[std::string(track->id.view())];
		out.index_record = track;
		return {};
	}
	bool is_read_only() override { return read_only; }
	int32_t get_track_count() override { return lists_tracks ? static_cast<int32_t>(tracks.size()) : 0; }
	// In id order.
	qarn_track *get_track_by_index(int32_t index) override
	{
		if (!lists_tracks || index < 0 || index >= get_track_count())
			return nullptr;
		return &std::next(tracks.begin(), index)->second;
	}
	ret_t set_etag(const qarn_track_id &id, const std::string &etag) override
	{
		qarn_track *track = nullptr;
		if (ret_t r = get(id, &track))
			return r;
		track->etag = etag;
		return {};
	}
	qarn_track_full_resource_key get_flagged_resource_key() override { return flagged; }
	void set_content_type_counts(const std::map<content_type_t, uint32_t> &counts) override
	{
		content_counts = counts;
	}
	// A track counts as played lately once it has a play time.
	bool was_played_within_offline_window(const qarn_track &track, time_point_ns) override
	{
		return track.time_played > 0;
	}
	ret_t mark_all_not_offline() override
	{
		++marked_not_offline;
		return {};
	}
	playability get_playability(const qarn_track &track) override
	{
		const auto found = verdicts.find(std::string(track.id.view()));
		return found == verdicts.end() ? playability::PLAYABLE : found->second;
	}

	qarn_application *app = nullptr;
	bool read_only = false;
	bool store_full_records = true;
	// What add gives a track.
	int32_t added_duration_ms = 180000;
	// Off: every flag question is answered "not found", as by a database
	// that holds no records of its own.
	bool answers_flags = true;
	// Off: the database lists no tracks.
	bool lists_tracks = true;
	// Off: reports of stored and removed parts are recorded, not kept.
	bool keeps_parts = true;
	double offline_duration = 0.0;
	std::map<std::string, qarn_track> tracks;
	std::map<std::string, qarn_track_full> fulls;
	std::map<std::string, playability> verdicts;
	// The key the player caches under now.
	qarn_track_full_resource_key flagged;
	// What the database was told: every report of a part, each removed part
	// as "id/part", the
	// content-type counts of the last clean run, the wipes.
	std::vector<track_db_notice> notices;
	std::vector<std::string> cleared;
	std::map<content_type_t, uint32_t> content_counts;
	int marked_not_offline = 0;
	// Full records read, the reading of the database file.
	int32_t full_loads = 0;
};

inline ret_t make_memory_track_db(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<memory_track_db>();
	return {};
}

inline const qarn_module_descriptor memory_track_db_descriptor{"track_db", MODULE_TRACK_DB, make_memory_track_db};

} // namespace qarn::test
