// The handlers of pushed record changes, called as the subscriptions call
// them: what each refuses, and where what each takes arrives.

#include "qarn/pusher_client/pusher_handlers.h"
#include "tests/qarn/pusher_client/pusher_fixture.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

using handler_fn = ret_t (qarn_pusher_handlers::*)(const std::string &, json_object *);

// Fixture that calls the handlers directly, with no frame sent by the service. What a handler does
// is read from four places: the ret_t it returns, the recording modules, the next run of named
// tasks, and the events raised. As the clocks are held, a requested run can be compared to the
// nanosecond.
class PusherHandlers : public test::pusher_test {
protected:
	void prepare(qarn_application &a) override
	{
		// First, because the base finds zone and clears its soundzone_id; ids set before it would
		// go through a null pointer or be lost.
		pusher_test::prepare(a);
		zone->device_id = "dev-1";
		zone->soundzone_id = "zone-1";
		zone->channel_id = "ch-1";
	}
	void SetUp() override
	{
		// The base's start empties the task manager, so tasks added before it would be gone. These
		// two stand under the names the handlers ask for, and a request shows as a changed
		// next_run.
		pusher_test::SetUp();
		add_task(qarn_pusher_handlers::AUTH_TASK, sign_in, 6 * 3600 * NS_PER_SEC, 10 * NS_PER_SEC);
		add_task(qarn_pusher_handlers::CLEAN_TASK, cleaner, 120 * NS_PER_SEC, 120 * NS_PER_SEC);
		// Types are kept in the order they arrive, which the pairing check relies on. The empty
		// ret_t tells the application that the listener succeeded.
		app->add_event_listener("pusher_handlers_test", [this](const qarn_event &event) {
			events.push_back(event.type);
			return ret_t{};
		});
	}
	void TearDown() override
	{
		// The listener writes to events through this, so it goes before the application is taken
		// down and the fixture with it.
		app->remove_event_listener("pusher_handlers_test");
		pusher_test::TearDown();
	}

	// Calls one handler as a subscription would and returns the handler's own answer, taken before
	// the queued work runs. An empty ret_t is success, so ASSERT_FALSE(call(...)) means that the
	// change was taken or ignored.
	ret_t call(handler_fn handler, const std::string &uri, const char *change)
	{
		// A null change reaches the handler as a null object, which is a different case from "{}".
		// parsed owns the object until call returns, so it outlives the drain as well.
		json_ptr parsed = change != nullptr ? json_parse_string(change) : nullptr;
		ret_t result = (pusher->get_handlers().*handler)(uri, parsed.get());
		// Lets work the handler queued run, so that callers can look at events, tasks and modules
		// straight away.
		drain();
		return result;
	}
	// On the steady clock. The task must be registered: the result of the lookup is not checked.
	time_point_ns next_run(const char *task) { return tm->get_concrete_task(task)->next_run; }
	// True for an event at any time since SetUp added the listener; events is not cleared between
	// calls.
	bool fired(t_event type) const { return std::find(events.begin(), events.end(), type) != events.end(); }

	test::task_script sign_in;
	test::task_script cleaner;
	std::vector<t_event> events;
};

TEST_F(PusherHandlers, RefusalsSayWhatWasWrong)
{
	struct refusal {
		handler_fn handler;
		const char *change;
		// Empty: taken (or ignored) with success.
		std::string message;
	};
	// Passed to every case. The blocked-track and collection handlers quote it in their messages,
	// so those expectations are built from it.
	const std::string uri = "/sound_zones/zone-1/emitEvent/SoundZone/x";
	// The cases follow each handler's checks inwards: the crud op, then the data object, then the
	// id in it. For a schedule, "{}" stops at the op, an Update alone stops at the data, and id s1
	// gets as far as the channel lookup. Handlers differ on the same payload: an Update without
	// data is ignored for a device but refused for a schedule or a collection.
	const refusal cases[] = {
		{&qarn_pusher_handlers::schedule_change_handler, "{}", "No crud op"},
		{&qarn_pusher_handlers::schedule_change_handler, nullptr, "No crud op"},
		{&qarn_pusher_handlers::schedule_change_handler, R"({"crud_op": "Delete"})", ""},
		{&qarn_pusher_handlers::schedule_change_handler, R"({"crud_op": "Update"})", "Payload error: missing data"},
		{&qarn_pusher_handlers::schedule_change_handler, R"({"crud_op": "Update", "data": {"id": "s1"}})",
		 "Unable to get schedule channel with id: 's1'"},
		{&qarn_pusher_handlers::device_change_handler, "[]", "Crud op missing from JSON"},
		{&qarn_pusher_handlers::device_change_handler, R"({"crud_op": "Create"})",
		 "Unexpected crud op for device: 'Create'"},
		{&qarn_pusher_handlers::device_change_handler, R"({"crud_op": "Update"})", ""},
		{&qarn_pusher_handlers::device_change_handler, R"({"crud_op": "Update", "data": {"id": "dev-2"}})",
		 "Unknown device id: 'dev-2'"},
		{&qarn_pusher_handlers::location_change_handler, R"({"crud_op": null})", "Unknown crud op"},
		{&qarn_pusher_handlers::location_change_handler, R"({"crud_op": 5})", "Unknown crud op 5"},
		{&qarn_pusher_handlers::account_change_handler, R"({"crud_op": "Delete"})", "Unknown crud op Delete"},
		{&qarn_pusher_handlers::device_pair_handler, "{}", "Unknown crud op"},
		{&qarn_pusher_handlers::blocked_track_change_handler, R"({"crud_op": "Delete"})",
		 "Got unexpected crud_op for '" + uri + "': 'Delete'"},
		{&qarn_pusher_handlers::blocked_track_change_handler, R"({"crud_op": "Create"})",
		 "Missing 'data' object for '" + uri + "': 'Create'"},
		{&qarn_pusher_handlers::collection_change_handler, R"({"crud_op": "Create"})", ""},
		{&qarn_pusher_handlers::collection_change_handler, R"({"crud_op": "Update"})",
		 "payload Update error on uri " + uri + ": missing data"},
		// A collection the registry no longer holds.
		{&qarn_pusher_handlers::collection_change_handler, R"({"crud_op": "Update", "data": {"id": "c9"}})", ""},
		{&qarn_pusher_handlers::soundzone_change_handler, "{}", "Crud op missing from JSON"},
		{&qarn_pusher_handlers::soundzone_change_handler, R"({"crud_op": "Delete"})",
		 "Unexpected crud op for soundzones: 'Delete'"},
	};
	for (const refusal &c : cases) {
		// All cases share the assertions below, so the payload is what tells them apart in a
		// failure.
		SCOPED_TRACE(c.change != nullptr ? c.change : "null");
		const ret_t result = call(c.handler, uri, c.change);
		if (c.message.empty()) {
			EXPECT_FALSE(result) << ret_to_string(result);
			continue;
		}
		// Must stop here on success: the empty result has no message to read.
		ASSERT_TRUE(result);
		EXPECT_EQ(result->get_message(), c.message);
	}
	// Holds for the ignored changes too: success with nothing handed to a module.
	EXPECT_TRUE(zone->loads.empty());
	EXPECT_TRUE(blocked->applied.empty());
}

TEST_F(PusherHandlers, PushedRecordsReachTheirModulesMarkedAsPushed)
{
	// The id has to be the dev-1 set in prepare; another device's id is refused.
	ASSERT_FALSE(call(&qarn_pusher_handlers::device_change_handler, "/device/dev-1/emitEvent/Device/devicechange",
			  R"({"crud_op": "Update", "data": {"id": "dev-1", "settings": {"x": 1}}})"));
	// The short URIs from here on are enough, as these handlers take their record from the
	// payload.
	ASSERT_FALSE(call(&qarn_pusher_handlers::location_change_handler, "/l",
			  R"({"crud_op": "Update", "data": {"id": "loc-1"}})"));
	ASSERT_FALSE(call(&qarn_pusher_handlers::account_change_handler, "/a",
			  R"({"crud_op": "Update", "data": {"id": "acc-1"}})"));
	ASSERT_FALSE(call(&qarn_pusher_handlers::device_pair_handler, "/p",
			  R"({"crud_op": "Update", "data": {"id": "zone-1", "channel": "ch-1"}})"));
	// Stops the test before the loop indexes past the end. The loads stand in the order of the
	// calls above.
	ASSERT_EQ(zone->loads.size(), 4u);
	const char *kinds[] = {"device", "location", "account", "soundzone"};
	for (size_t i = 0; i < 4; ++i) {
		EXPECT_EQ(zone->loads[i].kind, kinds[i]);
		// For the device the recorder sets this itself, as load_device_json takes no such
		// argument; for the other three it is what the handler passed.
		EXPECT_TRUE(zone->loads[i].pushed);
	}
	EXPECT_TRUE(fired(L_UPDATE_LOCATION));
	EXPECT_TRUE(fired(L_UPDATE_ACCOUNT));
	const auto pairing = std::find(events.begin(), events.end(), PAIRING_COMPLETE);
	ASSERT_NE(pairing, events.end());
	// The search starts at PAIRING_COMPLETE, so an L_UPDATE_DEVICE raised only before it does not
	// count.
	EXPECT_NE(std::find(pairing, events.end(), L_UPDATE_DEVICE), events.end()) << "after PAIRING_COMPLETE";

	ASSERT_FALSE(call(&qarn_pusher_handlers::blocked_track_change_handler, "/b",
			  R"({"crud_op": "Create", "data": {"track_id": "t1", "blocked": true}})"));
	ASSERT_EQ(blocked->applied.size(), 1u);
	EXPECT_NE(blocked->applied[0].find("\"t1\""), std::string::npos);

	// A device deleted in the back end signs in again at once.
	ASSERT_FALSE(call(&qarn_pusher_handlers::device_change_handler, "/d", R"({"crud_op": "Delete"})"));
	// "At once" is one millisecond from the held clock.
	EXPECT_EQ(next_run(qarn_pusher_handlers::AUTH_TASK), clock.steady + NS_PER_MS);
}

TEST_F(PusherHandlers, ZoneChangeCleansAfterAChannelChangeAndSignsInAfterAZoneChange)
{
	const std::string uri = "/sound_zones/zone-1/emitEvent/SoundZone/soundzonechange";
	// The same channel: only the subscriptions are renewed.
	ASSERT_FALSE(call(&qarn_pusher_handlers::soundzone_change_handler, uri,
			  R"({"crud_op": "Update", "data": {"id": "zone-1", "channel": "ch-1"}})"));
	// The record repeats the zone-1 and ch-1 of prepare, so neither the cleaner nor the sign-in
	// may be asked for.
	EXPECT_EQ(next_run(qarn_pusher_client::SUBSCRIPTIONS_TASK), clock.steady + NS_PER_MS);
	EXPECT_NE(next_run(qarn_pusher_handlers::CLEAN_TASK), clock.steady + qarn_pusher_handlers::CLEAN_DELAY);
	EXPECT_NE(next_run(qarn_pusher_handlers::AUTH_TASK), clock.steady + NS_PER_MS);

	// Both ids differ from what the recorder stored at the last call: zone-1 to zone-2 asks for
	// the sign-in, ch-1 to ch-2 for the cleaning.
	ASSERT_FALSE(call(&qarn_pusher_handlers::soundzone_change_handler, uri,
			  R"({"crud_op": "Update", "data": {"id": "zone-2", "channel": "ch-2"}})"));
	EXPECT_EQ(next_run(qarn_pusher_handlers::CLEAN_TASK), clock.steady + qarn_pusher_handlers::CLEAN_DELAY);
	EXPECT_EQ(next_run(qarn_pusher_handlers::AUTH_TASK), clock.steady + NS_PER_MS);

	// A refused record starts nothing.
	zone->refuse = true;
	// The cleaner is still due at CLEAN_DELAY from the step before, and the clock has not moved.
	// Without a fresh task the last check would see that old request.
	tm->unregister_task(qarn_pusher_handlers::CLEAN_TASK);
	add_task(qarn_pusher_handlers::CLEAN_TASK, cleaner, 120 * NS_PER_SEC, 120 * NS_PER_SEC);
	// ch-3 is a new channel and would start the cleaning if the record were taken. The loader's
	// message comes back unchanged.
	const ret_t refused = call(&qarn_pusher_handlers::soundzone_change_handler, uri,
				   R"({"crud_op": "Update", "data": {"id": "zone-2", "channel": "ch-3"}})");
	ASSERT_TRUE(refused);
	EXPECT_EQ(refused->get_message(), "Data from too old.");
	EXPECT_NE(next_run(qarn_pusher_handlers::CLEAN_TASK), clock.steady + qarn_pusher_handlers::CLEAN_DELAY);
}

TEST_F(PusherHandlers, PushedPlayModeOutsideTheFourIsRefused)
{
	// Numbers outside the range, an unknown name and a value of the wrong type. Each is pasted in
	// as raw JSON, so the name carries its own quotes.
	for (const char *mode : {"7", "-1", "\"loud\"", "[]"}) {
		SCOPED_TRACE(mode);
		// For 7 this gives {"crud_op": "Update", "data": {"id": "zone-1", "settings":
		// {"default_play_mode": 7}}}.
		const std::string change = std::string(R"({"crud_op": "Update", "data": {"id": "zone-1", "settings": )") +
					   R"({"default_play_mode": )" + mode + "}}}";
		const ret_t refused =
			call(&qarn_pusher_handlers::soundzone_change_handler, "/z", change.c_str());
		ASSERT_EQ(ret_code(refused), FAIL_BAD_DATA);
	}
	// The recorder notes a load even when it refuses one, so an empty list means the handler
	// stopped before the zone module.
	EXPECT_TRUE(zone->loads.empty());
	// A mode may come as a number or as a name; both forms are taken here, through the account
	// handler.
	for (const char *mode : {"3", "\"smart_shuffle\""}) {
		const std::string change = std::string(R"({"crud_op": "Update", "data": {"id": "acc-1", "settings": )") +
					   R"({"default_play_mode": )" + mode + "}}}";
		EXPECT_FALSE(call(&qarn_pusher_handlers::account_change_handler, "/a", change.c_str()));
	}
	EXPECT_EQ(zone->loads.size(), 2u);
}

} // namespace
} // namespace qarn

#include "qarn/collection_db/collection.h"
#include "qarn/collection_db/collection_db.h"
#include "tests/qarn/track_db/memory_track_db.h"

namespace qarn {
namespace {

// With the collection registry over a track database in memory.
class PusherCollections : public PusherHandlers {
protected:
	qarn_module_table module_table() override
	{
		// Adds to the inherited table, so the push client and the recording modules stay; the
		// track database goes in ahead of the registry that works over it.
		qarn_module_table table = PusherHandlers::module_table();
		qarn_register(table, test::memory_track_db_descriptor);
		qarn_register(table, collection_db_module_descriptor);
		return table;
	}
};

TEST_F(PusherCollections, CollectionInUseIsSubscribedAndItsPushedChangeFetchesIt)
{
	auto *registry = app->find<qarn_collection_db_interface>();
	ASSERT_NE(registry, nullptr);
	const std::shared_ptr<qarn_collection> idle = registry->get_or_create("col-idle");
	const std::shared_ptr<qarn_collection> used = registry->get_or_create("col-1");
	ASSERT_TRUE(idle && used);
	// Holding this token is what makes col-1 count as in use, so it is kept in a variable to the
	// end of the test; col-idle differs only in having none.
	const auto token_held = used->acquire_update_token();
	ASSERT_TRUE(wait_welcome());
	// The welcome's connection event sets off a poll of every collection at
	// a random moment of the next hour. On the device it is taken before any
	// pushed change, which needs the subscriptions the welcome lets go out;
	// here, on a loaded machine, it was still queued when the handler ran,
	// and put the fetch off again.
	drain();
	// Called directly rather than through its task. The entries are looked up by URI at once,
	// without waiting for the service's Acks.
	ASSERT_FALSE(pusher->get_handlers().subscribe_to_channels());
	EXPECT_TRUE(pusher->subscriptions.contains("/collections/col-1/emitEvent/Collection/collectionchange"));
	EXPECT_FALSE(pusher->subscriptions.contains("/collections/col-idle/emitEvent/Collection/collectionchange"))
		<< "nobody holds its update token";

	const std::string fetch = "collection::fetch::col-1";
	// Put off first, so that the handler's request shows.
	ASSERT_FALSE(tm->run_in(fetch, 1000 * NS_PER_SEC, QARN_FFL));
	// Confirms the starting point: were the fetch already due, the check at the end would pass
	// without the handler.
	ASSERT_EQ(next_run(fetch.c_str()), clock.steady + 1000 * NS_PER_SEC);
	// A moment later, so that a run the change brings shows by its time.
	clock.steady += NS_PER_MS;
	ASSERT_FALSE(call(&qarn_pusher_handlers::collection_change_handler,
			  "/collections/col-1/emitEvent/Collection/collectionchange",
			  R"({"crud_op": "Update", "data": {"id": "col-1"}})"));
	// Due at once, or already run: without a token the fetch ends on the
	// spot and takes its next poll.
	const auto &task = *tm->get_concrete_task(fetch.c_str());
	// With T the clock before the added millisecond, the fetch stood at T + 1000 s. It passes if
	// now due by T + 2 ms, or if it last ran at exactly T + 1 ms; a run at T does not count.
	EXPECT_TRUE(task.next_run <= clock.steady + NS_PER_MS || task.last_run == clock.steady)
		<< "fetched at once, not in " << task.next_run - clock.steady << " ns, "
		<< ret_to_string(task.last_result);
}

} // namespace
} // namespace qarn
