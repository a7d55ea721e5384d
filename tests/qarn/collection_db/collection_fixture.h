#pragma once

// An application with the framework's modules, the in-memory track database
// (its tracks without full records) and a sound zone that reports a settable content provider; the
// cache directory is the fixture's own.

#include "qarn/collection_db/collection.h"
#include "tests/qarn/collection_db/collection_peers_of.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/task_fixture.h"
#include "tests/qarn/track_db/memory_track_db.h"

#include "util/nlohmann_json.h"

#include <map>
#include <string>

namespace qarn::test {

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
		if (track_db != nullptr)
			track_db->store_full_records = false;
		soundzone = a.find<fake_soundzone>();
	}

	std::shared_ptr<qarn_collection> make(const std::string &id, collection_fetcher_factory factory = {})
	{
		return qarn_collection::create(collection_peers_of(app.get()), id, std::move(factory));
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
