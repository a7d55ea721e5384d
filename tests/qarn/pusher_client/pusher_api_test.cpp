// The player-state document over a real timeline with a playing state: the
// playback values, play mode, entries, and what the zone plays from; and
// the document a busy timeline lock still gets.

#include "qarn/channel/channel_store_interface.h"
#include "qarn/collection_db/queue_collection.h"
#include "qarn/config.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/pusher_client/pusher_api.h"
#include "qarn/timeline/scheduler_interface.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/pusher_client/fake_player.h"
#include "tests/qarn/task_fixture.h"
#include "tests/qarn/timeline/timeline_fixture.h"
#include "util/json.h"
#include "util/string.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <future>
#include <thread>

namespace qarn {
namespace {

// Stands in for the scheduler with fixed answers. The one value a test steers is the channel
// state, which the document reads through get_channel_state_now().
struct state_scheduler final : qarn_scheduler_interface {
	state_scheduler() : qarn_scheduler_interface(MODULE_SCHEDULER, "scheduler") {}
	std::string get_last_result_text() override { return {}; }
	int32_t get_num_rewinds() override { return 0; }
	channel_state get_channel_state_now() override { return state; }
	std::string get_channel_id() override { return {}; }
	ret_t abort_and_reschedule(qarn_ffl) override { return {}; }
	bool is_schedulable(const qarn_track &) override { return true; }
	void set_schedule_step_delay(duration_ns) override {}
	void set_entry_decorator(std::unique_ptr<qarn_timeline_entry_decorator>) override {}
	qarn_timeline_entries &get_future() override { return future; }
	bool is_future_ready() override { return true; }
	bool is_future_applicable(int32_t) override { return false; }
	ret_t request_new_future(qarn_ffl, double) override { return {}; }

	// Written directly by a test before it asks for a document; it comes out as slot_state in a
	// schedule's play_from.
	channel_state state = channel_state::unknown;
	// get_future() hands out a reference, so an actual, empty timeline has to live here as long as
	// the module does.
	qarn_timeline_entries future{0, "future_timeline"};
};

// A store without channels: a schedule has no next slot.
struct empty_store final : qarn_module_instance, qarn_channel_store_interface {
	empty_store() : qarn_module_instance(MODULE_CHANNEL_DB, "channel_db") {}
	std::shared_ptr<qarn_channel_interface> get_or_create(const std::string &id, qarn_channel_type type) override
	{
		// Each lookup is recorded before the null answer, so a test can check which id and type
		// were asked for.
		asked.emplace_back(id, type);
		return nullptr;
	}
	std::shared_ptr<qarn_channel_interface> get_channel(const std::string &) override { return nullptr; }
	qarn_queue_source_interface *get_queue_source() override { return nullptr; }
	std::vector<std::string> get_recent_channel_ids() override { return {}; }
	std::vector<std::pair<std::string, qarn_channel_type>> asked;
};

// Module factory with the signature a descriptor takes. T must derive from qarn_module_instance
// and be default constructible; the application argument is not used.
template <typename T>
ret_t make(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<T>();
	return {};
}

// Builds an entry that is always 180 s long, so entries whose starts lie 180 s apart follow each
// other without a gap.
qarn_timeline_entry entry_of(const char *track, timeline_flag flags, time_point_ns start, uint32_t hash,
			     qarn_channel_type type, const char *channel, const char *collection)
{
	qarn_timeline_entry entry = test::radio_entry_of(track, flags, start, 180 * NS_PER_SEC);
	entry.timeline_hash = hash;
	entry.channel_type = type;
	qarn_strlcpy(entry.channel_id, channel, sizeof entry.channel_id);
	qarn_strlcpy(entry.collection_id, collection, sizeof entry.collection_id);
	return entry;
}

class PusherApi : public test::app_fixture {
protected:
	void SetUp() override
	{
		app_fixture::SetUp();
		// The descriptors are static so that they outlive SetUp(), as the application made from
		// the table does.
		static const qarn_module_descriptor player{"playback", MODULE_PLAYBACK, test::make_fake_player};
		static const qarn_module_descriptor scheduler{"scheduler", MODULE_SCHEDULER, make<state_scheduler>};
		static const qarn_module_descriptor store{"channel_db", MODULE_CHANNEL_DB, make<empty_store>};
		qarn_module_table modules = test::framework_table();
		qarn_register(modules, timezone_module_descriptor);
		qarn_register(modules, timeline_module_descriptor);
		qarn_register(modules, test::fake_track_db_descriptor);
		qarn_register(modules, test::fake_soundzone_descriptor);
		qarn_register(modules, player);
		qarn_register(modules, scheduler);
		qarn_register(modules, store);
		qarn_register(modules, pusher_api_module_descriptor);
		app = make_app(modules);
		ASSERT_EQ(app->start(), nullptr);
		// These are borrowed pointers: the application owns the modules, so they are valid only
		// until TearDown() resets app.
		timeline = app->find<qarn_timeline>();
		zone = app->find<test::fake_soundzone>();
		playback = app->find<test::fake_player>();
		schedule_state = app->find<state_scheduler>();
		channels = app->find<empty_store>();
		api = app->find<qarn_pusher_api>();
		ASSERT_NE(api, nullptr);
	}
	void TearDown() override
	{
		// Google Test runs TearDown() even after a fatal failure in SetUp(), so a missing app is
		// passed over here.
		if (app)
			quit_and_shut_down(*app);
		app.reset();
		app_fixture::TearDown();
	}

	// Holds the timeline lock for this one append and releases it on return, so a document asked
	// for afterwards finds the lock free. A failed ASSERT leaves only this helper; the test itself
	// goes on.
	void append(const qarn_timeline_entry &entry)
	{
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		ASSERT_EQ(timeline->get_entries().append_entry(entry), nullptr);
	}
	// The object get_json() returns lives to the end of the full expression, so the conversion is
	// done before it is released.
	nlohmann::json document() { return json_c_to_nlohmann(api->get_json().get()); }

	std::unique_ptr<qarn_application> app;
	qarn_timeline *timeline = nullptr;
	test::fake_soundzone *zone = nullptr;
	test::fake_player *playback = nullptr;
	state_scheduler *schedule_state = nullptr;
	empty_store *channels = nullptr;
	qarn_pusher_api *api = nullptr;
};

constexpr time_point_ns T0 = 1714564800LL * NS_PER_SEC; // 2024-05-01T12:00:00Z

TEST_F(PusherApi, PlayingPlayerIsDescribedFieldByField)
{
	playback->volume = 42;
	// 12.3456 s is 12345.6 ms. The expected 12345 shows that the position is truncated; rounding
	// would give 12346.
	playback->position = 12.3456;
	ASSERT_FALSE(app->get_session()->set_play_mode(PLAY_MODE_LINEAR, QARN_FFL));
	using F = timeline_flag;
	// Started and stopped, and over 20 s before T0 (it starts at -200 s and lasts 180 s): it must
	// be neither current nor among the three upcoming entries.
	append(entry_of("played", F::Started | F::Stopped, T0 - 200 * NS_PER_SEC, 1, qarn_channel_type::SCHEDULE, "s1",
			"pl1"));
	// The hash is above the signed 32-bit maximum of 2147483647. Printed as signed it would read
	// -294967296 instead of the expected "4000000000".
	append(entry_of("playing", F::Started, T0, 4000000000u, qarn_channel_type::SCHEDULE, "s1", "pl1"));
	// The channel is a schedule, but the queue's collection id takes precedence: the source is
	// manuallyQueued and names no schedule.
	append(entry_of("queued", F::None, T0 + 180 * NS_PER_SEC, 3, qarn_channel_type::SCHEDULE, "s1",
			qarn_queue_collection::ID));
	// Channel and collection ids differ on purpose: the playlist in the source must be pl2, the
	// collection, not c1.
	append(entry_of("next", F::None, T0 + 360 * NS_PER_SEC, 4, qarn_channel_type::COLLECTION, "c1", "pl2"));
	// Without a channel the source is an empty object, yet the entry is still listed.
	append(entry_of("loose", F::None, T0 + 540 * NS_PER_SEC, 5, qarn_channel_type::NONE, "", ""));
	zone->channel_type = 2;
	zone->channel_id = "pl2";

	const nlohmann::json doc = document();
	EXPECT_EQ(doc.at("state"), "playing");
	EXPECT_EQ(doc.at("playback_mode"), "linear");
	EXPECT_EQ(doc.at("volume"), 42);
	EXPECT_EQ(doc.at("progress").at("position_as_of_timestamp_ms"), 12345);
	// Taken from the wall clock when asked, so only the length is checked: 24 characters, as in
	// "2024-05-01T12:00:00.000Z".
	EXPECT_EQ(doc.at("progress").at("timestamp").get<std::string>().size(), 24u);
	const nlohmann::json current = {{"id", "4000000000"},
					{"start", "2024-05-01T12:00:00.000Z"},
					{"source", {{"schedule", {{"id", "s1"}, {"playlist", {{"id", "pl1"}}}}}}},
					{"playable", {{"track", {{"id", "playing"}}}}}};
	EXPECT_EQ(doc.at("current"), current);
	ASSERT_EQ(doc.at("upcoming").size(), 3u);
	EXPECT_EQ(doc.at("upcoming")[0].at("source"), nlohmann::json({{"manuallyQueued", nlohmann::json::object()}}));
	EXPECT_EQ(doc.at("upcoming")[0].at("start"), "2024-05-01T12:03:00.000Z");
	EXPECT_EQ(doc.at("upcoming")[1].at("source"), nlohmann::json({{"playlist", {{"id", "pl2"}}}}));
	EXPECT_EQ(doc.at("upcoming")[2].at("source"), nlohmann::json::object());
	EXPECT_EQ(doc.at("upcoming")[2].at("playable").at("track").at("id"), "loose");
	EXPECT_EQ(doc.at("play_from"), nlohmann::json({{"playlist", {{"id", "pl2"}}}}));

	// The keys in the document's order.
	const std::string text = json_to_string(api->get_json());
	// nlohmann::json sorts its keys, so order can only be seen in the text. Each search begins
	// where the last key was found; a key that comes too early is not found again and fails the
	// test.
	size_t at = 0;
	for (const char *key : {"\"state\"", "\"playback_mode\"", "\"volume\"", "\"progress\"", "\"current\"",
				"\"upcoming\"", "\"play_from\""}) {
		const size_t found = text.find(key, at);
		ASSERT_NE(found, std::string::npos) << key;
		at = found;
	}

	// The module list (the web interface's "/app.json") carries it.
	const nlohmann::json listed = json_c_to_nlohmann(app->modules_to_json().get()).at(MODULE_PUSHER_API);
	EXPECT_EQ(listed.at("name"), "pusher_api");
	EXPECT_EQ(listed.at("module").at("current"), current);

	// The fake player reports is_playing() as true throughout, so "paused" can only come from this
	// setting, read anew for each document.
	app->get_config().set_bool(config_level::RUNTIME, true, "playback_paused", nullptr);
	EXPECT_EQ(document().at("state"), "paused");
}

TEST_F(PusherApi, CurrentEntryNeedsAStartedEntryWithNoStopAfterIt)
{
	using F = timeline_flag;
	append(entry_of("a", F::None, T0, 1, qarn_channel_type::NONE, "", ""));
	append(entry_of("b", F::None, T0 + NS_PER_SEC, 2, qarn_channel_type::NONE, "", ""));
	nlohmann::json doc = document();
	EXPECT_TRUE(doc.at("current").is_null());
	EXPECT_EQ(doc.at("upcoming").size(), 2u) << "every entry from the first unstarted one";

	timeline->clear();
	append(entry_of("a", F::Started, T0, 1, qarn_channel_type::NONE, "", ""));
	// The first entry is started and not stopped, but the stopped one behind it still leaves no
	// current entry.
	append(entry_of("b", F::Stopped, T0 + NS_PER_SEC, 2, qarn_channel_type::NONE, "", ""));
	doc = document();
	EXPECT_TRUE(doc.at("current").is_null()) << "a Stopped entry ends the scan";
	EXPECT_TRUE(doc.at("upcoming").empty());
	EXPECT_EQ(doc.at("play_from"), nlohmann::json::object()) << "no channel assigned";
}

TEST_F(PusherApi, ScheduleWithoutNextSlotAndBusyTimelineStillGiveAWholeDocument)
{
	zone->channel_type = 1;
	zone->channel_id = "s7";
	schedule_state->state = channel_state::no_active_slot_but_playing;
	append(entry_of("playing", timeline_flag::Started, T0, 9, qarn_channel_type::SCHEDULE, "s7", "pl"));
	// The store returned no channel, so there is no next slot to name and the start falls back to
	// time zero, the 1970 epoch.
	const nlohmann::json play_from = {{"schedule",
					   {{"id", "s7"},
					    {"next_slot_start", "1970-01-01T00:00:00.000Z"},
					    {"slot_state", "no_active_slot_but_playing"}}}};
	EXPECT_EQ(document().at("play_from"), play_from);
	ASSERT_FALSE(channels->asked.empty());
	EXPECT_EQ(channels->asked.back(), std::make_pair(std::string("s7"), qarn_channel_type::SCHEDULE));

	// The playback thread holds the lock: the document does not wait for it.
	std::promise<void> locked;
	// Two signals fix the order: locked tells the test that the lock is held, release lets the
	// holder give it up. Locking and unlocking both happen on the holder's thread.
	std::promise<void> release;
	std::thread holder([&] {
		timeline->get_entries().lock(QARN_FFL);
		locked.set_value();
		release.get_future().wait();
		timeline->get_entries().unlock(QARN_FFL);
	});
	locked.get_future().wait();
	// Asked for while the other thread holds the lock. If this call waited for it, the test would
	// hang, since release is set only afterwards.
	const nlohmann::json busy = document();
	release.set_value();
	// Joined before the checks: the thread uses local variables by reference, and its end
	// guarantees that the lock is free for the last document.
	holder.join();
	EXPECT_TRUE(busy.at("current").is_null());
	EXPECT_TRUE(busy.at("upcoming").empty());
	// State and play_from do not depend on the timeline's entries, so they are complete even when
	// the lock is busy.
	EXPECT_EQ(busy.at("state"), "playing");
	EXPECT_EQ(busy.at("play_from"), play_from);
	EXPECT_EQ(document().at("current").at("id"), "9") << "known again once the lock is free";
}

} // namespace
} // namespace qarn
