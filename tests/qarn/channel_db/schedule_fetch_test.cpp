// The schedule channel against the catalogue back end on loopback over TLS
// with the test CA: fetches, updates, refusals and the device error.

#include "qarn/channel_db/channel_schedule.h"
#include "qarn/interfaces/error_set_interface.h"
#include "tests/qarn/channel_db/schedule_fixture.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/support/log_search.h"

namespace qarn::test {
namespace {

using nlohmann::json;

constexpr int32_t SCHEDULE_FETCH_ERROR = 2;

class ScheduleFetch : public schedule_fixture {
protected:
	static void SetUpTestSuite() { peer = new backend_peer(nlohmann::json{{"tokens", {"tok-player"}}}); }
	static void TearDownTestSuite()
	{
		delete peer;
		peer = nullptr;
	}

	void SetUp() override
	{
		peer->reset();
		schedule_fixture::SetUp();
		app->get_config().set_string(config_level::ARGUMENT, peer->url("api"), "api_host", nullptr);
		app->find<fake_auth>()->token = "tok-player";
		seen_at_start = seen().size();
	}

	// The schedule the back end holds from now on: the "schedule" of data.
	static void serve(const std::string &schedule_id, const json &data)
	{
		peer->update({{"schedules", {{schedule_id, data.at("schedule")}}}});
	}
	// The next reply to a fetch of the schedule.
	static void serve_raw(const std::string &schedule_id, int status, const std::string &raw)
	{
		peer->script({{"service", "api"},
			      {"request_json", {{"variables", {{"scheduleId", schedule_id}}}}},
			      {"status", status},
			      {"headers", {{"Content-Type", "application/json"}}},
			      {"body", raw}});
	}

	// The catalogue API's requests: the method, the path, the bearer, the
	// operation name and variables, and the problems the API found.
	static std::vector<json> seen()
	{
		std::vector<json> out;
		for (const backend_request &r : peer->requests("api")) {
			const json body = json::parse(r.body, nullptr, false);
			const auto member = [&](const char *key) {
				return body.is_object() && body.contains(key) ? body[key] : json();
			};
			out.push_back({{"method", r.method},
				       {"path", r.target},
				       {"auth", r.header("authorization")},
				       {"operationName", member("operationName")},
				       {"variables", member("variables")},
				       {"problems", r.problems}});
		}
		return out;
	}
	size_t requests_since_start() const { return seen().size() - seen_at_start; }

	// The channel from the store; creating it runs its first fetch.
	std::shared_ptr<qarn_channel_schedule> stored(const std::string &id)
	{
		return std::dynamic_pointer_cast<qarn_channel_schedule>(
			store->get_or_create(id, qarn_channel_type::SCHEDULE));
	}

	// Runs the channel's fetch task to its end; its last result.
	ret_t fetch(qarn_channel_schedule &ch)
	{
		auto task = tm->get_concrete_task(ch.get_fetch_task_name());
		EXPECT_TRUE(task);
		if (!task)
			return QARN_RET(FAIL, "no task");
		run_due(*task);
		wait_idle(ch);
		return task->get_last_result();
	}
	void wait_idle(qarn_channel_schedule &ch)
	{
		const time_point_ns end = steady_now() + 20 * NS_PER_SEC;
		while (ch.is_fetching() && steady_now() < end)
			EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
		EXPECT_FALSE(ch.is_fetching());
		drain();
	}
	bool device_error_raised() { return device_error_is_set(*errors, SCHEDULE_FETCH_ERROR); }

	static backend_peer *peer;
	size_t seen_at_start = 0;
};

backend_peer *ScheduleFetch::peer = nullptr;

TEST_F(ScheduleFetch, FetchesAndUpdatesTheSchedule)
{
	playable("pl-a");
	playable("pl-b");
	serve("sch-1", schedule_data("2024-05-01T10:00:00Z",
				     {slot_json("slot-1", "FREQ=WEEKLY;BYDAY=MO", "080000", 3600000, {"pl-a"},
						"2024-05-01T10:00:00Z")},
				     "Week"));
	auto ch = stored("sch-1");
	ASSERT_TRUE(ch);
	ASSERT_FALSE(fetch(*ch));
	ASSERT_TRUE(ch->are_slots_loaded());
	EXPECT_EQ(ch->get_name(), "Week");
	ASSERT_EQ(ch->num_slots(), 1u);
	const json request = seen().back();
	EXPECT_EQ(request["operationName"], "Schedule");
	EXPECT_EQ(request["variables"], (json{{"scheduleId", "sch-1"}}));
	EXPECT_EQ(request["auth"], "Bearer tok-player");
	EXPECT_EQ(request["path"], "/v2");
	EXPECT_TRUE(request["problems"].empty()) << request.dump();
	EXPECT_FALSE(device_error_raised());
	EXPECT_EQ(count_events(L_UPDATE_CHANNEL), 1u);

	// A newer schedule: the matched slot keeps its play position, a new
	// slot comes last.
	ch->slot_at(0)->get_play_ctx(0)->position = 9;
	serve("sch-1", schedule_data("2024-05-02T10:00:00Z",
				     {slot_json("slot-2", "FREQ=WEEKLY;BYDAY=TU", "080000", 3600000, {"pl-b"},
						"2024-05-02T10:00:00Z"),
				      slot_json("slot-1", "FREQ=WEEKLY;BYDAY=MO", "080000", 3600000, {"pl-a"},
						"2024-05-02T10:00:00Z")},
				     "Week 2"));
	ASSERT_FALSE(fetch(*ch));
	EXPECT_EQ(ch->get_name(), "Week 2");
	ASSERT_EQ(ch->num_slots(), 2u);
	EXPECT_EQ(ch->slot_at(0)->get_id(), "slot-1");
	EXPECT_EQ(ch->slot_at(0)->get_play_ctx(0)->position, 9);
	EXPECT_EQ(ch->slot_at(1)->get_id(), "slot-2");

	// An older one is refused, changes nothing, and raises the device error;
	// the next good fetch clears it.
	serve("sch-1", schedule_data("2024-05-01T10:00:00Z", {}, "Stale"));
	EXPECT_EQ(ret_code(fetch(*ch)), FAIL);
	EXPECT_EQ(ch->get_name(), "Week 2");
	EXPECT_EQ(ch->num_slots(), 2u);
	EXPECT_TRUE(device_error_raised());
	serve("sch-1", schedule_data("2024-05-03T10:00:00Z", {}, "Week 3"));
	ASSERT_FALSE(fetch(*ch));
	EXPECT_EQ(ch->num_slots(), 0u);
	EXPECT_FALSE(device_error_raised());
}

// Failures of the network or the back end leave the programme as it was;
// only replies the player cannot read raise the device error.
TEST_F(ScheduleFetch, FailuresKeepTheProgrammeAndOnlyUnreadableRepliesRaiseTheDeviceError)
{
	playable("pl-a");
	serve("sch-f", schedule_data("2024-05-01T10:00:00Z",
				     {slot_json("s", "FREQ=DAILY", "080000", 3600000, {"pl-a"}, "2024-05-01T10:00:00Z")}));
	auto ch = stored("sch-f");
	ASSERT_FALSE(fetch(*ch));
	ASSERT_EQ(ch->num_slots(), 1u);
	// The passing failures raise nothing; a reply the player cannot read
	// does, until a good fetch clears it.
	struct row {
		const char *what;
		std::function<void()> script;
		ret_code_t code;
		bool raises;
	};
	const row rows[] = {
		{"deleted schedule", [] { peer->update({{"schedules", {{"sch-f", nullptr}}}}); },
		 FAIL_MISS_DATA, false},
		{"server error", [] { serve_raw("sch-f", 500, "oops"); }, T_FAIL_SERVER_ERROR,
		 false},
		{"broken body", [] { serve_raw("sch-f", 200, "{\"data\": {\"schedule\": "); }, FAIL_REQUEST,
		 true},
		{"graphql error",
		 [] { serve_raw("sch-f", 200, json{{"data", nullptr}, {"errors", {{{"message", "gone"}}}}}.dump()); },
		 FAIL, true},
	};
	for (const row &r : rows) {
		r.script();
		const ret_t result = fetch(*ch);
		EXPECT_EQ(ret_code(result), r.code) << r.what;
		EXPECT_EQ(device_error_raised(), r.raises) << r.what;
		EXPECT_EQ(ch->num_slots(), 1u) << r.what;
		EXPECT_EQ(ch->get_name(), "Week") << r.what;
	}
	serve("sch-f", schedule_data("2024-05-01T10:00:00Z",
				     {slot_json("s", "FREQ=DAILY", "080000", 3600000, {"pl-a"}, "2024-05-01T10:00:00Z")}));
	ASSERT_FALSE(fetch(*ch));
	EXPECT_FALSE(device_error_raised());
}

TEST_F(ScheduleFetch, WithoutPairingOrTokenNothingIsSent)
{
	const channel_peers none;
	auto unpaired = std::make_shared<qarn_channel_schedule>(none, "sch-u");
	const ret_t not_paired = unpaired->request_schedule(nullptr);
	EXPECT_EQ(ret_code(not_paired), FAIL_UNAVAILABLE);
	EXPECT_EQ(not_paired->get_message(), "Device not paired");

	auto ch = stored("sch-p");
	EXPECT_TRUE(fetch(*ch));
	const size_t before = requests_since_start();
	ASSERT_GE(before, 1u);
	app->find<fake_auth>()->token.reset();
	const ret_t no_token = fetch(*ch);
	EXPECT_EQ(ret_code(no_token), FAIL_MISS_DATA);
	EXPECT_EQ(requests_since_start(), before);
	EXPECT_FALSE(device_error_raised());

	// After a failed run the zone's update fetches again at once.
	app->find<fake_auth>()->token = "tok-player";
	serve("sch-p", schedule_data("2024-05-01T10:00:00Z", {}, "Paired"));
	ASSERT_FALSE(app->fire_event_no_data(UPDATE_SOUNDZONE, qarn_now(), QARN_FFL));
	drain();
	auto task = tm->get_concrete_task(ch->get_fetch_task_name());
	run_due(*task);
	wait_idle(*ch);
	EXPECT_EQ(ch->get_name(), "Paired");
	// After a success it waits for its period.
	ASSERT_FALSE(app->fire_event_no_data(UPDATE_SOUNDZONE, qarn_now(), QARN_FFL));
	drain();
	EXPECT_GE(task->get_next_run() - clock.steady, 3600 * NS_PER_SEC);
}

// A reply that arrives after the store dropped the channel still lands in
// the channel object it was asked for, and nowhere else.
TEST_F(ScheduleFetch, AReplyAfterRemovalLandsInTheRemovedChannel)
{
	serve("sch-r", schedule_data("2024-05-01T10:00:00Z", {}, "Late"));
	auto ch = stored("sch-r");
	run_due(*tm->get_concrete_task(ch->get_fetch_task_name()));
	ASSERT_TRUE(ch->is_fetching());
	ASSERT_FALSE(store->remove_channel("sch-r"));
	EXPECT_FALSE(store->has_channel("sch-r"));
	const time_point_ns end = steady_now() + 20 * NS_PER_SEC;
	while (ch->get_name().empty() && steady_now() < end)
		EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
	EXPECT_EQ(ch->get_name(), "Late");
	EXPECT_FALSE(store->has_channel("sch-r"));
}

} // namespace
} // namespace qarn::test
