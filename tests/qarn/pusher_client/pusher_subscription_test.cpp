// Subscriptions of the push channel against the loopback push service: the
// channel table committed and purged as the held ids change, the one
// re-authorization of a refused request, publication behind its
// authorization, pushed messages reaching their handlers, and a whole run
// whose log holds no token.

#include "qarn/log/log_secrets.h"
#include "qarn/pusher_client/pusher.h"
#include "tests/qarn/pusher_client/pusher_fixture.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace qarn {
namespace {

class PusherSubscriptions : public test::pusher_ids_test {
protected:
	// The messages published on the device's reply channel (the pongs of
	// the client's own accord go elsewhere).
	static std::vector<nlohmann::json> replies()
	{
		std::vector<nlohmann::json> out;
		for (const nlohmann::json &message : received("Message"))
			if (message.value("URI", "") == "/devices/dev-1/rpcserver/rpcclient/ALL")
				out.push_back(message);
		return out;
	}
};

TEST_F(PusherSubscriptions, ChannelTableIsCommittedAndWhatLeftItIsUnsubscribed)
{
	subscribe_table();
	const std::set<std::string> expected = {
		"/devices/dev-1/rpcclient/rpcserver/ping",
		"/devices/dev-1/rpcclient/rpcserver/action",
		"/devices/dev-1/rpcclient/rpcserver/webserver",
		"/devices/dev-1/backend/pair/soundzonechange",
		"/device/dev-1/emitEvent/Device/devicechange",
		"/accounts/acc-1/Account/Account/ping",
		"/accounts/acc-1/emitEvent/Account/accountchange",
		"/sound_zones/zone-1/SoundZone/SoundZone/ping",
		"/sound_zones/zone-1/emitEvent/SoundZone/soundzonechange",
		"/sound_zones/zone-1/SoundZone/SoundZone/action",
		"/sound_zones/zone-1/rpcclient/rpcserver/webserver",
		"/sound_zones/zone-1/emitEvent/SoundZone/blockedtrackchange",
		"/locations/loc-1/Location/Location/ping",
		"/locations/loc-1/emitEvent/Location/locationchange",
	};
	EXPECT_EQ(service_subscriptions(), expected);
	// Sent in the table's byte-wise order.
	std::vector<std::string> sent;
	for (const nlohmann::json &message : received("Subscribe"))
		sent.push_back(message.at("URI"));
	EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));

	zone->location_id.clear();
	run_subscription_task();
	ASSERT_TRUE(run_loop_until([&] { return service_subscriptions().size() == 12; }));
	EXPECT_EQ(received("Unsubscribe").size(), 2u);
	EXPECT_EQ(pusher->subscriptions.size(), 12u);
	EXPECT_FALSE(pusher->subscriptions.contains("/locations/loc-1/Location/Location/ping"));

	// A new connection renews every subscription after its Welcome.
	peer->push_control("POST", "/drop");
	ASSERT_TRUE(wait_unconnected());
	advance(40 * NS_PER_SEC);
	ASSERT_TRUE(run_loop_until([&] { return journal("upgrade").size() == 2 && service_subscriptions().empty(); }));
	ASSERT_TRUE(run_loop_until([&] { return pusher->get_state() == CONNECTED; }));
	run_loop_for(std::chrono::milliseconds(50));
	run_subscription_task();
	EXPECT_TRUE(run_loop_until([&] { return service_subscriptions().size() == 12 && all_subscribed(); }));
}

TEST_F(PusherSubscriptions, RefusedSubscribeIsAuthorizedOnceAndSentAgain)
{
	const std::string uri = "/devices/dev-1/rpcclient/rpcserver/ping";
	peer->push_control("POST", "/script", {{"refuse_once", {uri}}});
	subscribe_table();
	const std::vector<nlohmann::json> authorizations = received("Authorize");
	ASSERT_EQ(authorizations.size(), 1u);
	EXPECT_EQ(authorizations[0].at("URI"), uri);
	EXPECT_EQ(authorizations[0].at("Token"), token);
	EXPECT_FALSE(authorizations[0].contains("Write")) << "a Subscribe asks to read only";
	std::vector<std::string> ids;
	for (const nlohmann::json &message : received("Subscribe"))
		if (message.at("URI") == uri)
			ids.push_back(message.at("Id"));
	ASSERT_EQ(ids.size(), 2u);
	EXPECT_NE(ids[0], ids[1]) << "sent again as a new request";
}

TEST_F(PusherSubscriptions, PublicationIsAuthorizedForWritingFirst)
{
	ASSERT_TRUE(wait_welcome());
	json_ptr document = json_parse_string(R"({"status": "ok"})");
	ASSERT_FALSE(ws_push_message(*pusher, "/devices/dev-1/rpcserver/rpcclient/ALL", document));
	ASSERT_TRUE(run_loop_until([&] { return replies().size() == 1; }));
	const std::vector<nlohmann::json> authorizations = received("Authorize");
	ASSERT_EQ(authorizations.size(), 1u);
	EXPECT_EQ(authorizations[0].at("Write"), true);
	const nlohmann::json message = replies()[0];
	EXPECT_EQ(message.at("URI"), "/devices/dev-1/rpcserver/rpcclient/ALL");
	EXPECT_EQ(message.at("Data"), nlohmann::json({{"status", "ok"}}));
	EXPECT_EQ(message.at("Id").get<std::string>().rfind("session-1:", 0), 0u);
}

TEST_F(PusherSubscriptions, PushedZoneChangeReachesTheZoneAndStrayMessagesKeepTheConnection)
{
	test::task_script cleaner;
	add_task(qarn_pusher_handlers::CLEAN_TASK, cleaner, 120 * NS_PER_SEC, 120 * NS_PER_SEC);
	subscribe_table();
	peer->push_control("POST", "/send",
			   {{"Type", "Message"},
			    {"URI", "/sound_zones/zone-1/emitEvent/SoundZone/soundzonechange"},
			    {"Data",
			     {{"crud_op", "Update"},
			      {"data", {{"id", "zone-1"}, {"iso8601_updated_at", "2026-12-01T10:00:00Z"}, {"channel", "ch-2"}}}}}});
	ASSERT_TRUE(run_loop_until([&] { return !zone->loads.empty(); }));
	EXPECT_EQ(zone->loads[0].kind, "soundzone");
	EXPECT_TRUE(zone->loads[0].pushed);
	EXPECT_EQ(tm->get_concrete_task(qarn_pusher_handlers::CLEAN_TASK)->next_run,
		  clock.steady + qarn_pusher_handlers::CLEAN_DELAY)
		<< "the zone's channel changed";

	// Nothing waits for these: logged and dropped.
	peer->push_control("POST", "/send", {{"Type", "Message"}, {"URI", "/sound_zones/other"}, {"Data", nullptr}});
	peer->push_control("POST", "/send", {{"Type", "Ack"}, {"Id", "session-1:deadbeef"}});
	run_loop_for(std::chrono::milliseconds(100));
	EXPECT_EQ(pusher->get_state(), CONNECTED);
	// What is not a message of the protocol ends the connection.
	peer->push_control("POST", "/send", {{"text", "{"}});
	EXPECT_TRUE(wait_unconnected());
}

TEST_F(PusherSubscriptions, WholeRunLogsNoToken)
{
	test::captured_log log;
	ASSERT_TRUE(wait_welcome());
	// A run with everything that carries the token: an upgrade, a
	// re-authorization, a publication and the status view.
	peer->push_control("POST", "/script", {{"refuse_once", {"/device/dev-1/emitEvent/Device/devicechange"}}});
	pusher->reconnect(QARN_FFL);
	ASSERT_TRUE(wait_unconnected());
	advance(40 * NS_PER_SEC);
	ASSERT_TRUE(wait_connected());
	// The Welcome of the new connection asks for a run at once.
	ASSERT_TRUE(run_loop_until([&] {
		return tm->get_concrete_task(qarn_pusher_client::SUBSCRIPTIONS_TASK)->next_run == clock.steady + NS_PER_MS;
	}));
	run_subscription_task();
	ASSERT_TRUE(run_loop_until([&] { return service_subscriptions().size() == 14 && all_subscribed(); }));
	json_ptr document = json_parse_string(R"({"ok": true})");
	ASSERT_FALSE(ws_push_message(*pusher, "/devices/dev-1/rpcserver/rpcclient/ALL", document));
	ASSERT_FALSE(ws_push_message(*pusher, "/devices/dev-1/rpcserver/rpcclient/ALL", document));
	const std::string status = json_to_string(pusher->get_json());
	ASSERT_TRUE(run_loop_until([&] { return replies().size() == 2; }));

	EXPECT_EQ(received("Authorize").size(), 3u);
	// The token's claims part is its most telling piece.
	const std::string claims = token.substr(token.find('.') + 1, 20);
	EXPECT_EQ(status.find(claims), std::string::npos) << status;
	size_t seen = 0;
	for (const test::captured_log::record &record : log.records()) {
		++seen;
		EXPECT_EQ(record.text.find(claims), std::string::npos) << record.text;
	}
	EXPECT_GT(seen, 100u);
}

// The zone's access code opens its web interface: every record the pushed
// changes leave, as the log module masks it, is without it.
TEST_F(PusherSubscriptions, PushedAccessCodeIsInNoRecord)
{
	subscribe_table();
	test::captured_log log;
	const std::string code = "7319-2281";
	const nlohmann::json zone_change = {
		{"crud_op", "Update"},
		{"data", {{"id", "zone-1"}, {"iso8601_updated_at", "2026-12-01T10:00:00Z"}, {"access_code", code}}}};
	for (const char *uri : {"/sound_zones/zone-1/emitEvent/SoundZone/soundzonechange",
				"/devices/dev-1/backend/pair/soundzonechange",
				"/sound_zones/zone-1/emitEvent/SoundZone/blockedtrackchange"})
		peer->push_control("POST", "/send", {{"Type", "Message"}, {"URI", uri}, {"Data", zone_change}});
	ASSERT_TRUE(run_loop_until([&] { return zone->loads.size() == 2 && blocked->applied.size() == 1; }));
	size_t with_code = 0;
	for (const test::captured_log::record &record : log.records()) {
		std::string text = record.text;
		with_code += text.find(code) != std::string::npos ? 1 : 0;
		redact_log_text(text);
		EXPECT_EQ(text.find(code), std::string::npos) << record.text;
	}
	EXPECT_GE(with_code, 3u) << "the records that show the pushed JSON";
}

} // namespace
} // namespace qarn
