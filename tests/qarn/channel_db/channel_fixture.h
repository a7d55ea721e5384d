#pragma once

// An application with the framework's modules, the track database's real
// files on a scratch directory, a settable sound zone, the collection registry and the channel store, on a
// task manager whose clock the test steps by hand. The store's own tasks stay
// registered.

#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection_db.h"
#include "tests/qarn/collection_db/collection_fixture.h"
#include "tests/qarn/track_db/files_track_db.h"

#include <string>
#include <vector>

namespace qarn::test {

inline ret_t make_files_track_db(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<files_track_db>();
	return {};
}
inline const qarn_module_descriptor files_track_db_descriptor{"track_db", MODULE_TRACK_DB, make_files_track_db};

class channel_fixture : public collection_fixture {
protected:
	void SetUp() override
	{
		app_fixture::SetUp();
		start();
	}

	void start()
	{
		app = make_app(module_table());
		prepare(*app);
		ASSERT_FALSE(app->start());
		app->add_event_listener("channel_test", [this](const qarn_event &e) {
			events.push_back(e.type);
			return ret_t{};
		});
		drain();
		events.clear();
	}
	// Through the session file, as a power cycle would.
	void restart()
	{
		quit_and_shut_down(*app);
		app.reset();
		start();
	}

	qarn_module_table module_table() override
	{
		qarn_module_table table = collection_fixture::module_table();
		qarn_unregister(table, memory_track_db_descriptor);
		qarn_register(table, files_track_db_descriptor);
		qarn_register(table, collection_db_module_descriptor);
		qarn_register(table, channel_db_module_descriptor);
		return table;
	}
	void prepare(qarn_application &a) override
	{
		collection_fixture::prepare(a);
		collections = a.find<qarn_collection_db>();
		store = a.find<qarn_channel_db>();
		tracks = a.find<files_track_db>();
	}

	// A collection with a valid header holding these tracks, as a complete
	// fetch leaves it; tracks the database does not hold yet are stored
	// with their full records, not cached.
	std::shared_ptr<qarn_collection> fetched(const std::string &id, const std::vector<std::string> &ids)
	{
		std::vector<fetched_track> list;
		for (const std::string &t : ids) {
			if (find_entry(*tracks->files, t) == nullptr)
				tracks->add(t, "etag", 0);
			list.push_back({{qarn_track_id(t), false}, 180 * NS_PER_SEC});
		}
		auto c = make(id);
		EXPECT_FALSE(c->load_json({{"id", id}, {"name", "Title " + id}, {"snapshot", "snap-1"}}));
		EXPECT_FALSE(c->set_tracks(list, false, clock.wall));
		return c;
	}
	qarn_track &track(const std::string &id)
	{
		qarn_track *t = find_entry(*tracks->files, id);
		EXPECT_NE(t, nullptr) << id;
		return *t;
	}

	size_t count_events(t_event type) const { return std::count(events.begin(), events.end(), type); }

	// The task's run when it comes due on the hand-stepped clock.
	void run_task(const std::string &name)
	{
		auto task = tm->get_concrete_task(name);
		ASSERT_TRUE(task) << name;
		run_due(*task);
		drain();
	}

	// The zone plays this channel.
	void assign(const std::string &id, qarn_channel_type type)
	{
		soundzone->channel_id = id;
		soundzone->channel_type = static_cast<int32_t>(type);
	}

	qarn_collection_db *collections = nullptr;
	qarn_channel_db *store = nullptr;
	files_track_db *tracks = nullptr;
	std::vector<t_event> events;
};

} // namespace qarn::test
