/*
 * Pins how an event turns into JSON and text, how its typed payload is read, and how the
 * application hands events to modules and listeners. The first tests build events by hand and need
 * no application; the delivery tests take one from app_fixture, whose fake modules write to a
 * shared journal. Synchronous firing returns the modules' failures, while posted events wait until
 * the loop runs.
 */
#include "qarn/event.h"
#include "qarn/event_util.h"
#include "tests/qarn/fake_modules.h"
#include "tests/qarn/socket/loop_test_util.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

namespace qarn {
namespace {

std::string json_text(const qarn_event &event)
{
	json_ptr obj = event_to_json(event);
	// json-c keeps the returned text inside the object, so it is copied into the string before obj
	// releases it. With NOSLASHESCAPE the title N/A comes out without a backslash.
	return json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

const qarn_ffl place{"/src/qarn/thing.cpp", "do_thing", 42, nullptr};

TEST(EventJson, PayloadsAsTheEventStreamShowsThem)
{
	// 2014-08-02 13:21:52 UTC
	const time_point_ns when = 1406985712 * NS_PER_SEC;
	// Each json is the start of the expected text, so a row may stop early. A time of 0 prints as
	// an empty string and a null result as T_OK. Nanoseconds become whole milliseconds by
	// truncation toward zero: 1999999 gives 1 and -1500000 gives -1. The engine string of
	// TRACK_STARTED stays out of the data.
	const struct {
		qarn_event event;
		const char *json;
	} cases[] = {
		{{NONE, 0, place, {}}, R"({"event":"NONE","source":"do_thing thing.cpp:42","timestamp":""})"},
		{{static_cast<t_event>(18), when, place, {}},
		 R"({"event":"unknown","source":"do_thing thing.cpp:42","timestamp":"UTC:Sat Aug  2 13:21:52 2014"})"},
		{{SLOT_STATE_CHANGED, 0, place, int32_t{7}}, R"({"data":7,"event":"SLOT_STATE_CHANGED",)"},
		{{APP_ONLINE_STATE_CHANGED, 0, place, true}, R"({"data":true,)"},
		{{L_UPDATE_CHANNEL, 0, place, std::string("ch")}, R"({"data":"ch",)"},
		{{CONFIG_CHANGED, 0, place, qarn_event_config_key{"websocket.heartbeat_ms"}},
		 R"({"data":{"key_path":"websocket.heartbeat_ms"},"event":"CONFIG_CHANGED",)"},
		{{ERROR_SET, 0, place, qarn_event_error_info{10, 2, when, "disk", "full"}},
		 R"({"data":{"code":10,"level":2,"message":"full","name":"disk","occurred_at":"UTC:Sat Aug  2 13:21:52 2014"},)"},
		{{SCHEDULER_COMPLETE, 0, place, qarn_event_scheduler_result{nullptr, 0}},
		 R"({"data":{"schedule_time":"","status":"T_OK"},)"},
		{{TRACK_STARTED, 0, place, qarn_event_track_started{"t1", 3, 1500, std::string("engine"), {}}},
		 R"({"data":{"play_pos":3,"track_id":"t1","track_pos_ms":1500},)"},
		{{TRACK_POSITION_UPDATED, 0, place, qarn_event_position{0, 1999999, -1500000}},
		 R"({"data":{"position_ms":1,"previous_position_ms":-1,"timestamp":""},)"},
		{{PLAYBACK_FAILED_TRACK, 0, place, qarn_event_failed_track{"BadTrack", "t2", "N/A", 1}},
		 R"({"data":{"failed_reason":"BadTrack","on_demand":1,"track_id":"t2","track_title":"N/A"},)"},
	};
	for (const auto &c : cases) {
		const std::string text = json_text(c.event);
		// A backward search from position 0 can match at the start alone, which makes this a
		// prefix test.
		EXPECT_EQ(text.rfind(c.json, 0), 0u) << text;
	}
}

TEST(EventData, TheTypedAccessorHandsOutTheCarriedKind)
{
	const qarn_event changed{CONFIG_CHANGED, 0, place, qarn_event_config_key{"eq.on"}};
	EXPECT_EQ(changed.get_data<qarn_event_config_key>().key_path, "eq.on");
	EXPECT_EQ(changed.to_string(), "CONFIG_CHANGED - do_thing thing.cpp:42");
	const qarn_event copy = changed;
	// The index is the payload's position among the variant's alternatives, so reordering them
	// breaks this line even when the copy is right.
	EXPECT_EQ(copy.data.index(), 7u);
}

TEST(EventData, AMissingPayloadIsAFailureForTheCallerToLog)
{
	const qarn_event bare{TRACK_STOPPED, 0, place, {}};
	const qarn_event_track_stopped stale;
	// Starts non-null so that the nullptr check below proves get_data clears the pointer on
	// failure.
	const qarn_event_track_stopped *stopped = &stale;
	const ret_t missing = bare.get_data(stopped);
	ASSERT_EQ(ret_code(missing), FAIL_BAD_DATA);
	EXPECT_EQ(missing->get_message(), "The event TRACK_STOPPED - do_thing thing.cpp:42 does not include any data");
	EXPECT_EQ(stopped, nullptr);

	const qarn_event carried{TRACK_STOPPED, 0, place, qarn_event_track_stopped{"t", 3, 500}};
	ASSERT_FALSE(carried.get_data(stopped));
	ASSERT_NE(stopped, nullptr);
	EXPECT_EQ(stopped->track_pos_ms, 500);
}

TEST(EventDeath, AskingForAnotherKindPanics)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const qarn_event bare{SHUTDOWN_INITIALIZED, 0, place, {}};
	EXPECT_DEATH(bare.get_data<std::string>(),
		     "The event SHUTDOWN_INITIALIZED - do_thing thing.cpp:42 does not include any data");
	// Here a payload exists but is of another kind, which has its own message.
	const qarn_event text{CONFIG_CHANGED, 0, place, std::string("eq.on")};
	EXPECT_DEATH(text.get_data<qarn_event_config_key>(), "includes the wrong event data type.");
}

using EventDeliveryTest = test::app_fixture;

TEST_F(EventDeliveryTest, InitialisedModulesThenListenersInNameOrder)
{
	auto app = make_app();
	// Only initialised modules hear events.
	for (int id : {4, 9, 12})
		app->get_module(id)->set_state(MODULE_INITIALISED);
	// Module 12 has left the initialised state, so it must be missing from the journal below.
	app->get_module(12)->set_state(MODULE_SHUT_DOWN);
	// Both listening modules fail: module 9 must still be asked after module 4 has failed.
	fake(4).fail_event = FAIL_NOT_FOUND;
	fake(9).fail_event = FAIL_TIMEOUT;

	std::vector<std::string> order;
	app->add_event_listener("b", [&](const qarn_event &) {
		order.push_back("b-old");
		return ret_t{};
	});
	// Adding under the same name replaces the earlier listener, so b-old must not show up. The
	// FAIL returned here must stay out of the chain checked below.
	app->add_event_listener("b", [&](const qarn_event &) {
		order.push_back("b");
		return QARN_RET(FAIL, "ignored");
	});
	app->add_event_listener("a", [&](const qarn_event &) {
		order.push_back("a");
		return ret_t{};
	});
	app->add_event_listener("c", [&](const qarn_event &) {
		order.push_back("c");
		return ret_t{};
	});
	app->remove_event_listener("c");
	app->remove_event_listener("nobody");

	const ret_t r = app->fire_event_synchronously(qarn_event{L_UPDATE_DEVICE, qarn_now(), place, {}});
	EXPECT_EQ(world_.log.starting_with("event "),
		  (std::vector<std::string>{"event fake4 L_UPDATE_DEVICE", "event fake9 L_UPDATE_DEVICE"}));
	EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));

	std::vector<std::string> chain;
	// Walks from the newest failure to the oldest. Each failing module gives its own error and a
	// wrapper naming module and event; module 4's pair hangs below module 9's as its cause.
	for (const qarn_ret *p = r.get(); p != nullptr; p = p->get_cause().get())
		chain.push_back(p->get_message());
	EXPECT_EQ(chain, (std::vector<std::string>{
				 "qarn_event failed in module fake9 (event L_UPDATE_DEVICE, ffl: do_thing thing.cpp:42)",
				 "fake9 event failed",
				 "qarn_event failed in module fake4 (event L_UPDATE_DEVICE, ffl: do_thing thing.cpp:42)",
				 "fake4 event failed",
			 }));
	ASSERT_TRUE(r);
	// The outermost code comes from the last module to fail, 9, and not from module 4's
	// FAIL_NOT_FOUND.
	EXPECT_EQ(r->get_code(), FAIL_TIMEOUT);

	for (int id : {4, 9, 12})
		app->get_module(id)->set_state(MODULE_ALLOCATED);
}

TEST_F(EventDeliveryTest, FiredEventsArePostedAndDroppedOnceTheLoopIsGone)
{
	auto app = make_app();
	app->get_loop().init();
	std::vector<std::string> seen;
	app->add_event_listener("probe", [&](const qarn_event &e) {
		if (e.type == PLAYBACK_FAILED_TRACK) {
			const auto &failed = e.get_data<qarn_event_failed_track>();
			seen.push_back(failed.failed_reason + "/" + failed.track_id + "/" + failed.track_title);
		} else {
			// get_data panics on the wrong kind, hence the branch on type. The plain string fired
			// with ALBUM_IMAGE_FETCHED arrives here as the track_id of a track payload.
			seen.push_back(e.get_data<qarn_event_track>().track_id);
		}
		return ret_t{};
	});
	EXPECT_FALSE(app->fire_event_with_string(ALBUM_IMAGE_FETCHED, qarn_now(), place, "img"));
	// The number after the application selects the reason text: 9 gives Unknown and 7 gives
	// BadTrack.
	fire_failed_track_event("t9", *app, 9, 0, place);
	fire_failed_track_event("t7", *app, 7, 0, place);
	// Nothing is delivered inside the call.
	EXPECT_TRUE(seen.empty());
	EXPECT_TRUE(test::run_until(app->get_loop(), [&] { return seen.size() == 3; }));
	EXPECT_EQ(seen, (std::vector<std::string>{"img", "Unknown/t9/N/A", "BadTrack/t7/N/A"}));

	// With the loop disposed, an event can no longer be posted, and the caller learns it from the
	// return value.
	app->get_loop().dispose();
	EXPECT_EQ(ret_code(app->fire_event_no_data(L_UPDATE_DEVICE, qarn_now(), place)), FAIL_SHUTTING_DOWN);
}

} // namespace
} // namespace qarn
