#pragma once

// An application with the framework's modules, the in-memory track database,
// a settable sound zone, the collection registry and the channel store, on a
// task manager whose clock the test steps by hand. The store's own tasks stay
// registered.

#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection_db.h"
#include "tests/qarn/collection_db/collection_fixture.h"

#include <string>
#include <vector>

namespace qarn::test {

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
		qarn_register(table, collection_db_module_descriptor);
		qarn_register(table, channel_db_module_descriptor);
		return table;
	}
	void prepare(qarn_application &a) override
	{
		collection_fixture::prepare(a);
		collections = a.find<qarn_collection_db>();
		store = a.find<qarn_channel_db>();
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
	std::vector<t_event> events;
};

} // namespace qarn::test
