#pragma once

// An application with the framework's modules, a small in-memory track
// database and a sound zone that reports a settable content provider; the
// cache directory is the fixture's own.

#include "qarn/collection_db/collection.h"
#include "qarn/track_db/track_db_interface.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/task_fixture.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace qarn::test {

class memory_track_db final : public qarn_track_db_interface {
public:
	memory_track_db() : qarn_track_db_interface(MODULE_TRACK_DB, "track_db") {}

	qarn_track &add(const std::string &id, int32_t duration_ms = 180000, uint64_t flags = 0)
	{
		qarn_track &track = tracks[id];
		track.id = qarn_track_id(id);
		track.duration_ms = duration_ms;
		track.flags = flags;
		return track;
	}

	ret_t get(const qarn_track_id &id, qarn_track **out) override
	{
		*out = nullptr;
		const auto it = tracks.find(std::string(id.view()));
		if (it == tracks.end())
			return QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.view());
		*out = &it->second;
		return {};
	}
	json_ptr track_to_json(const qarn_track *track, int32_t) override
	{
		json_ptr out = json_make_object();
		json_add_string(out.get(), "id", std::string(track->id.view()));
		return out;
	}
	ret_t set_offline(const qarn_track_id &, const qarn_track_full_resource_key &, int32_t, int32_t, int32_t,
			  content_type_t) override
	{
		return {};
	}
	ret_t clear_offline(const qarn_track_id &, const qarn_track_full_resource_key &, int32_t) override { return {}; }
	double offline_duration_secs() override { return 0; }
	ret_t get_track_flags(const qarn_track_id &id, uint64_t *flags) override
	{
		qarn_track *track = nullptr;
		if (ret_t ret = get(id, &track))
			return ret;
		*flags = track->flags;
		return {};
	}
	ret_t change_flags(const qarn_track_id &id, uint64_t set, uint64_t clear, qarn_ffl) override
	{
		qarn_track *track = nullptr;
		if (ret_t ret = get(id, &track))
			return ret;
		track->flags = (track->flags | set) & ~clear;
		return {};
	}
	ret_t load_track_full(qarn_track *, qarn_track_full &) override
	{
		return QARN_RET(FAIL_NOT_FOUND, "Track was not found on disk");
	}
	bool is_read_only() override { return false; }
	int32_t get_track_count() override { return static_cast<int32_t>(tracks.size()); }
	qarn_track *get_track_by_index(int32_t) override { return nullptr; }

	std::map<std::string, qarn_track> tracks;
};

inline ret_t make_memory_track_db(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<memory_track_db>();
	return {};
}
inline const qarn_module_descriptor memory_track_db_descriptor{"track_db", MODULE_TRACK_DB, make_memory_track_db};

class collection_fixture : public task_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = framework_table();
		qarn_register(table, memory_track_db_descriptor);
		qarn_register(table, fake_soundzone_descriptor);
		return table;
	}
	void prepare(qarn_application &a) override
	{
		task_fixture::prepare(a);
		track_db = a.find<memory_track_db>();
		soundzone = a.find<fake_soundzone>();
	}

	std::shared_ptr<qarn_collection> make(const std::string &id, collection_fetcher_factory factory = {})
	{
		return qarn_collection::create(app.get(), id, std::move(factory));
	}

	// A collection with a valid header holding these tracks (known to the
	// track database), as a complete fetch leaves it.
	std::shared_ptr<qarn_collection> fetched(const std::string &id, const std::vector<std::string> &ids)
	{
		auto c = make(id);
		EXPECT_FALSE(c->load_json({{"id", id}, {"name", "Title " + id}, {"snapshot", "snap-1"}}));
		std::vector<fetched_track> list;
		for (const std::string &t : ids) {
			track_db->add(t);
			list.push_back({{qarn_track_id(t), false}, 180 * NS_PER_SEC});
		}
		EXPECT_FALSE(c->set_tracks(list, false, clock.wall));
		return c;
	}

	memory_track_db *track_db = nullptr;
	fake_soundzone *soundzone = nullptr;
};

} // namespace qarn::test
