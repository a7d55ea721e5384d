// A push service that floods the player with messages of the kinds that call
// for something: repeated Welcomes, messages on the URIs the player
// subscribed to, AuthorizationErrors for every request. Each flood ends the
// connection with a handful of records, and nothing is run, queued or
// posted per message beyond its bound.

#include "qarn/websocket/peer_frame_count.h"
#include "tests/qarn/pusher_client/pusher_fixture.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

// The test programs are built as one unit: names of their own.
namespace qarn::pusher_message_flood {
namespace {

const std::string ACCOUNT_PONG = "/accounts/acc-1/Account/Account/pong";

class PusherMessageFlood : public test::pusher_ids_test {
protected:
	void SetUp() override
	{
		pusher_ids_test::SetUp();
		add_task(qarn_pusher_handlers::AUTH_TASK, sign_in, 6 * 3600 * NS_PER_SEC, 10 * NS_PER_SEC);
		// The error set reports the connection's end through it.
		add_task("error::report_errors", reports, 3600 * NS_PER_SEC, 60 * NS_PER_SEC);
		app->add_event_listener("pusher_message_flood_test", [this](const qarn_event &event) {
			if (event.type == WEBSOCKET_CONNECTED || event.type == WEBSOCKET_FORCE_POLL)
				events.push_back(event.type);
			return ret_t{};
		});
	}
	void TearDown() override
	{
		app->remove_event_listener("pusher_message_flood_test");
		pusher_ids_test::TearDown();
	}

	// The table subscribed and the first Welcome's pong sent: what a flood
	// adds is counted from here.
	void settle_connection()
	{
		subscribe_table();
		ASSERT_TRUE(run_loop_until([&] { return pongs() == 1; }));
		events.clear();
	}

	static size_t pongs()
	{
		const std::vector<nlohmann::json> messages = received("Message");
		return static_cast<size_t>(std::ranges::count_if(
			messages, [](const nlohmann::json &m) { return m.value("URI", "") == ACCOUNT_PONG; }));
	}

	// Every record at WARN and above, whatever its tag, cut before its
	// seconds or its figures.
	static std::vector<std::string> warnings(test::captured_log &log)
	{
		std::vector<std::string> found;
		for (const test::captured_log::record &record : log.records())
			if (record.severity >= log_severity::WARN)
				found.push_back(record.text.substr(0, record.text.find_first_of("0123456789")));
		// The connection's end and its handlers' jobs come in either order.
		std::ranges::sort(found);
		return found;
	}

	void flood(const nlohmann::json &control)
	{
		peer->push_control("POST", "/flood", control);
		ASSERT_TRUE(run_loop_until([&] { return journal("closed").size() == 1; }, std::chrono::seconds(60)));
		ASSERT_TRUE(wait_unconnected());
		drain();
	}

	std::string websocket_error()
	{
		qarn_error_t error;
		EXPECT_TRUE(run_loop_until([&] {
			return !errors->get_error(DEVICE_ERROR_WEBSOCKET, error) && !error.resolved && !error.info.empty();
		}));
		return error.info;
	}

	test::task_script sign_in;
	test::task_script reports;
	std::vector<t_event> events;
};

TEST_F(PusherMessageFlood, ALaterWelcomeRunsNothingAndAFloodOfThemEndsTheConnection)
{
	settle_connection();
	const size_t subscribes = received("Subscribe").size();
	const std::string session = pusher->session_id;
	test::captured_log log;
	// A stray or two keep the connection.
	for (const char *id : {"session-2", "session-3"})
		peer->push_control("POST", "/send", {{"Type", "Welcome"}, {"Welcome", {{"Id", id}, {"Heartbeat", 5000}}}});
	run_loop_for(std::chrono::milliseconds(200));
	EXPECT_EQ(pusher->get_state(), CONNECTED);
	EXPECT_EQ(pusher->session_id, session);
	EXPECT_EQ(pusher->heartbeat_interval, 60 * NS_PER_SEC);

	flood({{"kind", "welcome"}, {"count", 20000}});
	const std::string error = websocket_error();
	const std::string bound = std::to_string(peer_frame_count::MAX_PER_INTERVAL);
	EXPECT_NE(error.find("Welcome flood: the peer sent more than " + bound + " repeated Welcomes"), std::string::npos)
		<< error;
	EXPECT_EQ(warnings(log), std::vector<std::string>{"Welcome flood: "});
	EXPECT_EQ(received("Subscribe").size(), subscribes);
	EXPECT_EQ(pongs(), 1u);
	EXPECT_TRUE(events.empty()) << events.size() << " connected or force-poll events";
}

struct subscribed_flood {
	const char *name;
	std::string uri;
	nlohmann::json data;
	// The zone module refuses what it is handed.
	bool refuse = false;
	// The records at WARN and above, cut before their figures, sorted.
	std::vector<std::string> records;
	size_t loads = 0;
};

void PrintTo(const subscribed_flood &flood, std::ostream *out)
{
	*out << flood.name;
}

class PusherSubscribedFlood : public PusherMessageFlood, public testing::WithParamInterface<subscribed_flood> {};

TEST_P(PusherSubscribedFlood, EndsWithAHandfulOfRecordsAndPostsNothingPerMessage)
{
	const subscribed_flood &c = GetParam();
	settle_connection();
	zone->refuse = c.refuse;
	const int runs = sign_in.runs;
	// Each subscribed channel may change at once beyond the budget's burst.
	const size_t burst = qarn_pusher_client::MESSAGE_BUDGET.burst + pusher->subscriptions.size();
	test::captured_log log;
	flood({{"count", 20000}, {"message", {{"Type", "Message"}, {"URI", c.uri}, {"Data", c.data}}}});
	const std::string error = websocket_error();
	EXPECT_NE(error.find("Message flood: the peer sent more than " +
			     std::to_string(burst) + " messages at once"),
		  std::string::npos)
		<< error;
	EXPECT_EQ(warnings(log), c.records);
	EXPECT_EQ(zone->loads.size(), c.loads);
	// One pong answers every ping that waits for it: at most one a read of
	// the connection, never one a ping.
	EXPECT_LT(pongs(), 1 + burst / 10);
	EXPECT_LE(sign_in.runs, runs + 1);
}

const std::string FLOOD = "Message flood: ";

INSTANTIATE_TEST_SUITE_P(
	Channels, PusherSubscribedFlood,
	testing::Values(
		subscribed_flood{"ping", "/accounts/acc-1/Account/Account/ping", nlohmann::json::object(), false, {FLOOD}},
		subscribed_flood{"zone_change_delete",
				 "/devices/dev-1/backend/pair/soundzonechange",
				 {{"crud_op", "Delete"}},
				 false,
				 {"A message pushed on /devices/dev-", FLOOD}},
		subscribed_flood{"account_without_time",
				 "/accounts/acc-1/emitEvent/Account/accountchange",
				 {{"crud_op", "Update"}, {"data", {{"id", "acc-1"}}}},
				 true,
				 {"A message pushed on /accounts/acc-", FLOOD},
				 1},
		subscribed_flood{"device_delete",
				 "/device/dev-1/emitEvent/Device/devicechange",
				 {{"crud_op", "Delete"}},
				 false,
				 {FLOOD}},
		subscribed_flood{"zone_update",
				 "/sound_zones/zone-1/emitEvent/SoundZone/soundzonechange",
				 {{"crud_op", "Update"}, {"data", {{"id", "zone-1"}, {"iso8601_updated_at", "2026-12-01T10:00:00Z"}}}},
				 false,
				 {FLOOD},
				 1}),
	[](const testing::TestParamInfo<subscribed_flood> &info) { return std::string(info.param.name); });

// Refusals that differ from one another are still told one record an
// interval, the rest as a count.
TEST_F(PusherMessageFlood, RefusalsOfAChannelAreToldOnceAnInterval)
{
	settle_connection();
	const std::string uri = "/accounts/acc-1/emitEvent/Account/accountchange";
	test::captured_log log;
	const auto send = [&](int i) {
		peer->push_control("POST", "/send",
				   {{"Type", "Message"}, {"URI", uri}, {"Data", {{"crud_op", "Delete-" + std::to_string(i)}}}});
	};
	for (int i = 0; i < 5; ++i)
		send(i);
	ASSERT_TRUE(run_loop_until([&] { return pusher->subscriptions.at(uri).message_count >= 5; }));
	drain();
	std::vector<std::string> told = log.texts(LOG_PUSHER, log_severity::WARN);
	ASSERT_EQ(told.size(), 1u);
	EXPECT_NE(told[0].find("Unknown crud op Delete-0"), std::string::npos) << told[0];

	advance(peer_frame_count::RECORD_INTERVAL);
	send(5);
	ASSERT_TRUE(run_loop_until([&] { return log.texts(LOG_PUSHER, log_severity::WARN).size() == 3; }));
	told = log.texts(LOG_PUSHER, log_severity::WARN);
	EXPECT_TRUE(told[1].starts_with("4 more messages pushed on " + uri + " refused in ")) << told[1];
	EXPECT_NE(told[2].find("Unknown crud op Delete-5"), std::string::npos) << told[2];
	EXPECT_EQ(pusher->get_state(), CONNECTED);
}

class PusherAuthorizationFlood : public PusherMessageFlood {
protected:
	nlohmann::json push_script() override { return {{"refuse_always", true}}; }

	// The round-th connection ends by itself (its pong, its subscriptions
	// refused): the back-off that follows, in seconds.
	double refused_round(test::captured_log &log, size_t round)
	{
		EXPECT_TRUE(run_loop_until([&] { return journal("closed").size() == round; }, std::chrono::seconds(60)));
		EXPECT_TRUE(wait_unconnected());
		EXPECT_TRUE(run_loop_until([&] { return back_offs(log).size() == round; }));
		const double delay = back_offs(log).empty() ? 0.0 : back_offs(log).back();
		advance(static_cast<duration_ns>(delay * NS_PER_SEC) + NS_PER_SEC);
		return delay;
	}

	// No URI authorized twice over one connection (the journal goes on
	// over every connection since the start).
	static void expect_each_authorized_once()
	{
		std::vector<std::map<std::string, size_t>> connections;
		for (const nlohmann::json &entry : peer->push_control("GET", "/journal")) {
			if (entry.at("kind") == "upgrade")
				connections.emplace_back();
			const nlohmann::json *message = entry.contains("message") ? &entry.at("message") : nullptr;
			if (message != nullptr && message->value("Type", "") == "Authorize" && !connections.empty())
				++connections.back()[message->at("URI").get<std::string>()];
		}
		ASSERT_FALSE(connections.empty());
		EXPECT_FALSE(connections.front().empty());
		for (size_t i = 0; i < connections.size(); ++i)
			for (const auto &[uri, times] : connections[i])
				EXPECT_EQ(times, 1u) << uri << " on connection " << i;
	}
};

TEST_F(PusherAuthorizationFlood, AServiceThatRefusesEveryRequestAuthorizesEachURIOnceAndEndsTheConnection)
{
	ASSERT_TRUE(wait_welcome());
	test::captured_log log;
	// The subscriptions join the Welcome's pong in being refused.
	run_subscription_task();
	const double first = refused_round(log, 1);
	const std::string error = websocket_error();
	EXPECT_NE(error.find("again after authorizing it"), std::string::npos) << error;
	EXPECT_GE(first, 20.0);
	const double second = refused_round(log, 2);
	EXPECT_GE(second, std::min(2 * first, 240.0) - 0.001);
	expect_each_authorized_once();
}

} // namespace
} // namespace qarn::pusher_message_flood
