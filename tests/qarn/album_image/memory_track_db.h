/*
 * Three containers keyed by a track's id string back the interface: the order of insertion, the
 * index records with their flags, and the full records with their resources. add() has to fill all
 * three before the other calls can find a track. get() is the shared lookup, and the calls that
 * change flags or resources pass its FAIL_NOT_FOUND on. qarn_init must run before an album image
 * is stored, because that path fires its event through the application it saved.
 */
#pragma once

// A track database held in memory that keeps the flags, the full records
// and the stored album-image resources the way the album images rely on:
// the disk cache's report of a stored image sets IMAGE_DOWNLOADED and fires
// ALBUM_IMAGE_FETCHED, the report of its removal clears it again.

#include "qarn/app.h"
#include "qarn/event.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/json.h"

#include <map>
#include <string>
#include <vector>

namespace qarn::test {

class memory_track_db final : public qarn_track_db_interface {
public:
	memory_track_db() : qarn_track_db_interface(MODULE_TRACK_DB, "track_db") {}

	ret_t qarn_init(qarn_application *a) override
	{
		app = a;
		return {};
	}

	// A track whose first image entry is the address, 800 x 800.
	void add(const std::string &id, const std::string &address, uint64_t flags = 0)
	{
		// Add each id once: a second call reuses the map entries but appends the id again, so two
		// indexes would give the same track.
		order.push_back(id);
		qarn_track &track = tracks[id];
		track.id = qarn_track_id(id);
		track.flags = flags;
		qarn_track_full &full = fulls[id];
		full.id = track.id;
		full.images[0] = image(address, 800, 800);
	}

	// Throws std::out_of_range for an id that was never added, where get() returns an error
	// instead.
	uint64_t flags_of(const std::string &id) { return tracks.at(id).flags; }

	ret_t get(const qarn_track_id &id, qarn_track **out) override
	{
		// The pointer handed out leads into the map itself, so writes through it change the stored
		// track. It stays valid while more tracks are added, since std::map does not move its
		// nodes.
		const auto found = tracks.find(std::string(id.view()));
		*out = found != tracks.end() ? &found->second : nullptr;
		if (*out == nullptr)
			return QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.c_str());
		return {};
	}
	json_ptr track_to_json(const qarn_track *, int32_t) override { return json_make_object(); }

	ret_t set_offline(const qarn_track_id &id, const qarn_track_full_resource_key &key, int32_t part, int32_t total,
			  int32_t size, content_type_t type) override
	{
		qarn_track *track = nullptr;
		if (ret_t r = get(id, &track))
			return r;
		// The first part creates the resource under its key; later parts of the same key fill in
		// the same value.
		qarn_track_full_resource_value &value = fulls[std::string(id.view())].resources[key];
		value.total_parts = total;
		value.part_size[part] = size;
		value.part_content_type[part] = type;
		value.update_hash();
		if (key.get_type() != resource_type::ALBUM_IMAGE)
			return {};
		// The flag is set before the event is fired, so no listener can run ahead of it. If firing
		// fails, the caller gets that error while the flag and the resource stay.
		track->flags |= track_flag::IMAGE_DOWNLOADED;
		return app->fire_event_with_string(ALBUM_IMAGE_FETCHED, qarn_now(), QARN_FFL, id.c_str());
	}
	ret_t clear_offline(const qarn_track_id &id, const qarn_track_full_resource_key &key, int32_t) override
	{
		qarn_track *track = nullptr;
		if (ret_t r = get(id, &track))
			return r;
		// Drops the resource with all its parts. An absent key is no error, and for an album image
		// the flag is cleared even then.
		fulls[std::string(id.view())].resources.erase(key);
		if (key.get_type() == resource_type::ALBUM_IMAGE)
			track->flags &= ~track_flag::IMAGE_DOWNLOADED;
		return {};
	}
	double offline_duration_secs() override { return 0.0; }

	ret_t get_track_flags(const qarn_track_id &id, uint64_t *flags) override
	{
		qarn_track *track = nullptr;
		if (ret_t r = get(id, &track))
			return r;
		*flags = track->flags;
		return {};
	}
	ret_t change_flags(const qarn_track_id &id, uint64_t set, uint64_t clear, qarn_ffl) override
	{
		qarn_track *track = nullptr;
		if (ret_t r = get(id, &track))
			return r;
		// A bit in both masks ends up cleared: flags 001 with set 110 and clear 010 give 111, then
		// 101.
		track->flags = (track->flags | set) & ~clear;
		return {};
	}
	ret_t load_track_full(qarn_track *track, qarn_track_full &out) override
	{
		// The caller gets a copy, so its changes do not reach the stored record. index_record must
		// be set after the copy, which would overwrite it.
		out = fulls.at(std::string(track->id.view()));
		out.index_record = track;
		return {};
	}
	bool is_read_only() override { return read_only; }
	int32_t get_track_count() override { return static_cast<int32_t>(order.size()); }
	qarn_track *get_track_by_index(int32_t index) override
	{
		if (index < 0 || index >= get_track_count())
			return nullptr;
		return &tracks.at(order[static_cast<size_t>(index)]);
	}

	// Not owned, and null until qarn_init has run.
	qarn_application *app = nullptr;
	bool read_only = false;
	// Gives tracks their index, which the map cannot do because it sorts by id.
	std::vector<std::string> order;
	std::map<std::string, qarn_track> tracks;
	std::map<std::string, qarn_track_full> fulls;
};

inline ret_t make_memory_track_db(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<memory_track_db>();
	return {};
}

inline const qarn_module_descriptor memory_track_db_descriptor{"track_db", MODULE_TRACK_DB, make_memory_track_db};

} // namespace qarn::test
