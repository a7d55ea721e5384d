// The push service's budget against the most a real service sends: the
// acknowledgements of a zone's thousand subscriptions at a Welcome, a change
// on each of its thousand collections at once, and a page polled through the
// relay once a second for ten minutes, keep the one connection; what the
// service sends unasked beyond the budget still ends it.

#include "qarn/pusher_client/pusher_subscription.h"
#include "qarn/util/metrics.h"
#include "qarn/webserver/webserver.h"
#include "qarn/webserver_handlers/handlers.h"
#include "tests/qarn/pusher_client/pusher_fixture.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <fmt/printf.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

// The test programs are built as one unit: names of their own.
namespace qarn::pusher_budget {
namespace {

constexpr const char *CAPPING = " active requests, capping...";

// The records at WARN and above, at any tag, whose text holds what.
size_t warnings_with(test::captured_log &log, const std::string &what)
{
	const std::vector<test::captured_log::record> records = log.records();
	return static_cast<size_t>(std::ranges::count_if(records, [&](const test::captured_log::record &r) {
		return r.severity >= log_severity::WARN && r.text.find(what) != std::string::npos;
	}));
}

// A zone whose schedule plays many collections, each in use: the
// subscription task declares one collection channel for each beside the
// channel table's, a change channel as the collection registry's
// collections would have it. (The registry itself is left out: a thousand
// of its fetches due at once on the held clocks would swamp the loop the
// test runs.)
class PusherManyCollections : public test::pusher_ids_test {
protected:
	void hold_collections(size_t count)
	{
		tm->unregister_task(qarn_pusher_client::SUBSCRIPTIONS_TASK);
		tm->register_task(make_task_def(
			qarn_pusher_client::SUBSCRIPTIONS_TASK, 900 * NS_PER_SEC, 10 * NS_PER_SEC,
			[this, count](qarn_task_interface *, qarn_promise *, time_point_ns) {
				ret_t result = pusher->get_handlers().update_subscriptions();
				for (size_t i = 0; i < count; ++i)
					result = ret_chain(result, ws_subscribe(
									   *pusher, collection_uri(i),
									   [this](const std::string &, json_object *) {
										   ++collection_changes;
										   return ret_t{};
									   },
									   push_payload::CHANGE));
				return ret_chain(result, ws_subscriptions_commit(*pusher));
			},
			0, 0, nullptr, 0));
	}
	static std::string collection_uri(size_t i)
	{
		return fmt::sprintf("/collections/col-%04zu/emitEvent/Collection/collectionchange", i);
	}
	// A change on each of the first count collections, as one write.
	void change_collections(size_t count, int times)
	{
		nlohmann::json changes = nlohmann::json::array();
		for (size_t i = 0; i < count; ++i)
			changes.push_back({{"Type", "Message"},
					   {"URI", collection_uri(i)},
					   {"Data", {{"crud_op", "Update"}, {"data", {{"id", fmt::sprintf("col-%04zu", i)}}}}}});
		peer->push_control("POST", "/flood", {{"messages", changes}, {"count", times}});
	}

	// After the Welcome, every URI subscribed on the client's side and the
	// service's.
	void subscribe_all(size_t uris)
	{
		// Bounded in real time only against a hang: each subscription's
		// round trip costs a sanitized build on loaded cores.
		const std::chrono::seconds bound(60 + uris / 50);
		ASSERT_TRUE(wait_welcome());
		run_subscription_task();
		ASSERT_TRUE(run_loop_until([&] { return pusher->subscriptions.size() == uris && all_subscribed(); },
					   bound))
			<< std::ranges::count_if(pusher->subscriptions,
						 [](const auto &entry) { return entry.second.state == STATE_SUB_SUBSCRIBED; })
			<< " of " << uris << " subscribed";
		EXPECT_EQ(service_subscriptions().size(), uris);
	}

	// The collection channels' messages handed on.
	size_t collection_changes = 0;
};

class PusherZoneSize : public PusherManyCollections, public testing::WithParamInterface<size_t> {};

TEST_P(PusherZoneSize, KeepsOneConnectionWithEveryURISubscribed)
{
	const size_t collections = GetParam();
	hold_collections(collections);
	test::captured_log log;
	subscribe_all(TABLE_SIZE + collections);
	// Minutes of heartbeats on the held clocks.
	for (int step = 0; step < 12; ++step)
		advance(15 * NS_PER_SEC);
	EXPECT_EQ(pusher->get_state(), CONNECTED);
	EXPECT_EQ(journal("upgrade").size(), 1u);
	EXPECT_TRUE(journal("closed").empty());
	EXPECT_EQ(warnings_with(log, "Message flood"), 0u);
	EXPECT_EQ(received("Subscribe").size(), TABLE_SIZE + collections) << "each URI subscribed once";
}

// 5,000 are past the queue of requests to send: the Subscribes beyond it
// wait in the table and go as room frees, never for the task's retry (the
// held clocks would never bring it).
INSTANTIATE_TEST_SUITE_P(Collections, PusherZoneSize, testing::Values(300, 1000, 2000, 5000),
			 [](const testing::TestParamInfo<size_t> &info) { return std::to_string(info.param); });

// A change that touches every collection of the zone comes as one message on
// each of their channels at once: each is handed on, on the one connection.
// The same change three times over at once is past what any service sends,
// and ends it.
TEST_F(PusherManyCollections, AChangeOnEveryCollectionAtOnceKeepsTheConnection)
{
	constexpr size_t collections = 1000;
	hold_collections(collections);
	subscribe_all(TABLE_SIZE + collections);
	test::captured_log log;
	change_collections(collections, 1);
	ASSERT_TRUE(run_loop_until([&] { return collection_changes == collections || pusher->get_state() != CONNECTED; },
				   std::chrono::seconds(60)));
	EXPECT_EQ(collection_changes, collections);
	EXPECT_EQ(pusher->get_state(), CONNECTED);
	EXPECT_TRUE(journal("closed").empty());
	EXPECT_EQ(warnings_with(log, "Message flood"), 0u);

	change_collections(collections, 3);
	// The journal holds every subscription: read once the client has ended.
	ASSERT_TRUE(run_loop_until([&] { return pusher->get_state() == UNCONNECTED; }, std::chrono::seconds(60)));
	ASSERT_TRUE(run_loop_until([&] { return journal("closed").size() == 1; }));
	drain();
	EXPECT_EQ(warnings_with(log, "Message flood: "), 1u);
	// No time passed: the first change on each channel was its own share's,
	// the rest had the one burst.
	EXPECT_LE(collection_changes, collections + qarn_pusher_client::MESSAGE_BUDGET.burst + TABLE_SIZE + collections);
}

// A back office's bulk edit, and the same again a minute later, and again:
// each channel's change of a minute is its own share's, every one handed
// on over the one connection with no record of a flood, however many
// collections; more on one channel than its share spends the budget, and
// a flood of changes on that one channel still ends the connection.
TEST_F(PusherManyCollections, AChangeOnEveryCollectionEveryMinuteKeepsTheConnectionAndAFloodOnOneEndsIt)
{
	constexpr size_t collections = 1000;
	constexpr size_t rounds = 3;
	hold_collections(collections);
	subscribe_all(TABLE_SIZE + collections);
	test::captured_log log;
	for (size_t round = 1; round <= rounds; ++round) {
		change_collections(collections, 1);
		ASSERT_TRUE(run_loop_until(
			[&] { return collection_changes == round * collections || pusher->get_state() != CONNECTED; },
			std::chrono::seconds(60)))
			<< collection_changes << " changes handed on in round " << round;
		ASSERT_EQ(pusher->get_state(), CONNECTED) << "round " << round;
		// A minute of heartbeats on the held clocks.
		for (int step = 0; step < 4; ++step)
			advance(qarn_pusher_client::CHANNEL_SHARE_INTERVAL / 4);
	}
	EXPECT_EQ(collection_changes, rounds * collections);
	EXPECT_EQ(pusher->get_state(), CONNECTED);
	EXPECT_EQ(warnings_with(log, "Message flood"), 0u);
	qarn_error_t error;
	EXPECT_TRUE(errors->get_error(DEVICE_ERROR_WEBSOCKET, error) || error.resolved) << error.info;

	const size_t burst = qarn_pusher_client::MESSAGE_BUDGET.burst + pusher->subscriptions.size();
	const size_t before = collection_changes;
	change_collections(1, static_cast<int>(2 * burst));
	ASSERT_TRUE(run_loop_until([&] { return pusher->get_state() == UNCONNECTED; }, std::chrono::seconds(60)));
	ASSERT_TRUE(run_loop_until([&] { return journal("closed").size() == 1; }));
	EXPECT_EQ(journal("upgrade").size(), 1u);
	drain();
	EXPECT_EQ(warnings_with(log, "Message flood: "), 1u);
	// Those that came while one waited for its job took its place.
	EXPECT_LE(collection_changes - before, burst + 1);
	EXPECT_GE(collection_changes - before, 1u);
}

// The client keeps at most so many requests waiting for their Acks: a zone
// past it is told once a connection, not at every Ack that lets one more go.
TEST_F(PusherManyCollections, TheCappingWarningIsToldOnceAConnection)
{
	constexpr size_t collections = 300;
	hold_collections(collections);
	test::captured_log log;
	subscribe_all(TABLE_SIZE + collections);
	EXPECT_EQ(log.texts(LOG_PUSHER_CLIENT, log_severity::WARN).size(), 1u);
	EXPECT_EQ(warnings_with(log, CAPPING), 1u);

	// The next connection renews every subscription, over the bound again.
	peer->push_control("POST", "/drop");
	ASSERT_TRUE(wait_unconnected());
	for (int wait = 0; wait < 30 && journal("upgrade").size() < 2; ++wait)
		advance(10 * NS_PER_SEC);
	ASSERT_TRUE(run_loop_until([&] { return pusher->get_state() == CONNECTED && pusher->connection_welcomed; }));
	subscribe_all(TABLE_SIZE + collections);
	EXPECT_EQ(warnings_with(log, CAPPING), 2u);
}

// The web interface behind the relay, the channel table subscribed, and the
// shortest heartbeat a Welcome may set: the client's heartbeats every 5 s,
// each answered.
class PusherRelay : public test::pusher_ids_test {
protected:
	static constexpr const char *WEB_CHANNEL = "/devices/dev-1/rpcclient/rpcserver/webserver";
	static constexpr const char *REPLY_CHANNEL = "/devices/dev-1/rpcserver/rpcclient/poll";

	nlohmann::json push_script() override { return {{"heartbeat_ms", 5000}}; }
	qarn_module_table module_table() override
	{
		qarn_module_table table = pusher_ids_test::module_table();
		qarn_register(table, webserver_module_descriptor);
		qarn_register(table, webserver_handlers_module_descriptor);
		return table;
	}

	static nlohmann::json web_request()
	{
		return {{"Type", "Message"},
			{"URI", WEB_CHANNEL},
			{"Data", nlohmann::json::array({{{"uri", "/progress.json"}, {"channel", "poll"}}})}};
	}
	static bool is_answer(const nlohmann::json &entry)
	{
		return entry.at("kind") == "received" && entry.at("message").value("Type", "") == "Message" &&
		       entry.at("message").value("URI", "") == REPLY_CHANNEL;
	}
	// The answers on the reply channel that the service has received.
	static size_t answers()
	{
		const std::vector<nlohmann::json> all = peer->push_control("GET", "/journal");
		return static_cast<size_t>(std::ranges::count_if(all, is_answer));
	}
};

// A page left open through the relay polls once a second: ten minutes of it
// on the held clocks, the service's answers to each request's Authorize and
// Message and to every heartbeat among them, all on one connection.
TEST_F(PusherRelay, APagePolledOnceASecondForTenMinutesIsAnsweredOnOneConnection)
{
	subscribe_table();
	test::captured_log log;
	constexpr int REQUESTS = 600;
	// The client's own sends, two for each answer: its Authorize, and its
	// Message once that is acknowledged.
	const prometheus::Counter &sent = metrics->families().websocket_sent_messages_total;
	const double sent_before = sent.Value();
	// Each request answered on a second of its own.
	for (int i = 0; i < REQUESTS && pusher->get_state() == CONNECTED; ++i) {
		peer->push_control("POST", "/send", web_request());
		ASSERT_TRUE(run_loop_until([&] {
			return sent.Value() >= sent_before + 2 * (i + 1) || pusher->get_state() != CONNECTED;
		}));
		advance_clocks(NS_PER_SEC);
	}
	ASSERT_TRUE(run_loop_until([&] { return answers() == size_t(REQUESTS) || pusher->get_state() != CONNECTED; },
				   std::chrono::seconds(60)));
	EXPECT_EQ(answers(), size_t(REQUESTS));
	EXPECT_EQ(pusher->get_state(), CONNECTED);
	EXPECT_EQ(journal("upgrade").size(), 1u);
	EXPECT_TRUE(journal("closed").empty());
	EXPECT_EQ(warnings_with(log, "Message flood"), 0u);
	// The heartbeats went on all the while, each answered.
	EXPECT_GE(received("Heartbeat").size(), size_t(REQUESTS / 5 - 1));
}

// A service replaying the page loads it queued while the box was away
// relays them at once: each is answered on the one connection, a few
// served at a time, so that the replies held for their Acks are a few and
// never the burst's (where before every reply waited in the queue of
// requests to send at once).
TEST_F(PusherRelay, PagesRelayedAtOnceAreServedAFewAtATimeOnOneConnection)
{
	subscribe_table();
	test::captured_log log;
	constexpr size_t REQUESTS = 310;
	const nlohmann::json page = web_request();
	const prometheus::Counter &sent = metrics->families().websocket_sent_messages_total;
	const double sent_before = sent.Value();
	peer->push_control("POST", "/flood", {{"count", REQUESTS}, {"message", page}});
	// Each answer is two sends: its Authorize, and its Message once that
	// is acknowledged; then the Message's own Ack gives its place back.
	const relay_gate &relay = pusher->get_handlers().relay;
	ASSERT_TRUE(run_loop_until(
		[&] {
			return (sent.Value() >= sent_before + 2 * REQUESTS && relay.serving() == 0) ||
			       pusher->get_state() != CONNECTED;
		},
		std::chrono::seconds(120)))
		<< sent.Value() - sent_before << " sent, " << relay.serving() << " serving, " << relay.waiting()
		<< " waiting";
	EXPECT_EQ(pusher->get_state(), CONNECTED);
	EXPECT_EQ(warnings_with(log, "Message flood"), 0u);
	// In the order the service had them: a reply is built before its
	// Authorize goes, and held until its Message is answered.
	size_t held = 0;
	size_t most_held = 0;
	for (const nlohmann::json &entry : peer->push_control("GET", "/journal")) {
		if (entry.at("kind") != "received" || entry.at("message").value("URI", "") != REPLY_CHANNEL)
			continue;
		const std::string type = entry.at("message").value("Type", "");
		if (type == "Authorize")
			most_held = std::max(most_held, ++held);
		else if (type == "Message" && held > 0)
			--held;
	}
	EXPECT_EQ(held, 0u) << "every reply published";
	EXPECT_LE(most_held, relay_gate::MAX_SERVING);
	EXPECT_EQ(answers(), REQUESTS);
	EXPECT_EQ(journal("upgrade").size(), 1u);
	EXPECT_TRUE(journal("closed").empty());
	EXPECT_LE(relay.peak_serving(), relay_gate::MAX_SERVING);
	EXPECT_GT(relay.peak_reply_bytes(), 0u);
	EXPECT_LE(relay.peak_reply_bytes(), relay_gate::MAX_SERVING * qarn_pusher_handlers::MAX_REPLY_BYTES);
	EXPECT_EQ(relay.reply_bytes(), 0u);
}

// Requests that hold more than the queue takes beside those served are
// answered busy at once (a 503 page, as a view may answer), the rest wait
// their turn: the service, silent here, never lets a place go.
TEST_F(PusherRelay, RequestsPastTheQueueAreAnsweredBusy)
{
	subscribe_table();
	peer->push_control("POST", "/script", {{"silent", true}});
	constexpr size_t REQUESTS = 20;
	// Of the longest a request may be: 32 query variables of 2,000 bytes.
	nlohmann::json query = nlohmann::json::object();
	for (int i = 0; i < 32; ++i)
		query[fmt::sprintf("q%02d", i) + std::string(1000, 'n')] = std::string(1000, 'v');
	nlohmann::json request = web_request();
	request["Data"][0]["query_string"] = query;
	peer->push_control("POST", "/flood", {{"count", REQUESTS}, {"message", request}});
	ASSERT_TRUE(run_loop_until([&] { return pusher->subscriptions.at(WEB_CHANNEL).message_count == int(REQUESTS); },
				   std::chrono::seconds(60)));
	drain();
	const relay_gate &relay = pusher->get_handlers().relay;
	EXPECT_EQ(relay.serving(), relay_gate::MAX_SERVING);
	// A few of them fill the queue's bytes.
	const size_t fit = relay.waiting();
	EXPECT_GE(fit, 1u);
	EXPECT_LE(fit * 64 * 1000, relay_gate::MAX_WAITING_BYTES);
	// Each served or busy answer's Authorize went; none that waits.
	ASSERT_TRUE(run_loop_until([&] {
		const std::vector<nlohmann::json> authorizes = received("Authorize");
		return static_cast<size_t>(std::ranges::count_if(authorizes, [](const nlohmann::json &m) {
			       return m.value("URI", "") == REPLY_CHANNEL;
		       })) == REQUESTS - fit;
	}));
	EXPECT_EQ(pusher->get_state(), CONNECTED);

	// The connection's end gives the places back with its requests: those
	// that waited are served and answered on the next one.
	peer->push_control("POST", "/script", {{"silent", false}});
	peer->push_control("POST", "/drop");
	ASSERT_TRUE(wait_unconnected());
	for (int wait = 0; wait < 30 && journal("upgrade").size() < 2; ++wait)
		advance(10 * NS_PER_SEC);
	ASSERT_TRUE(run_loop_until([&] { return answers() == fit && relay.serving() == 0; }, std::chrono::seconds(60)))
		<< answers() << " answered, " << relay.serving() << " serving, " << relay.waiting() << " waiting";
	EXPECT_EQ(relay.waiting(), 0u);
	EXPECT_EQ(relay.reply_bytes(), 0u);
}

// Drawn from the other side: requests relayed faster than a service ever
// sends them end the connection once the burst is spent, each of those
// before the end answered once.
TEST_F(PusherRelay, RequestsRelayedPastTheBudgetEndTheConnection)
{
	subscribe_table();
	test::captured_log log;
	const size_t burst = qarn_pusher_client::MESSAGE_BUDGET.burst + pusher->subscriptions.size();
	peer->push_control("POST", "/flood", {{"count", 2 * burst}, {"message", web_request()}});
	ASSERT_TRUE(run_loop_until([&] { return journal("closed").size() == 1; }, std::chrono::seconds(60)));
	ASSERT_TRUE(wait_unconnected());
	drain();
	EXPECT_EQ(warnings_with(log, "Message flood: "), 1u);
	EXPECT_LE(pusher->subscriptions.at(WEB_CHANNEL).message_count, int(burst));
	const std::vector<nlohmann::json> all = peer->push_control("GET", "/journal");
	EXPECT_LE(static_cast<size_t>(std::ranges::count_if(all, is_answer)), burst);
}

} // namespace
} // namespace qarn::pusher_budget
