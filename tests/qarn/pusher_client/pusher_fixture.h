#pragma once

// The push client in an application with the framework's modules, the
// circuit breaker, a fake authentication module holding a token, recording
// sound-zone and blocked-tracks modules, and the loopback back end's push
// service (tools/backend/push_service.py) as its peer. The clocks are held
// from before the start: only advance_clocks moves them.

#include "qarn/blocked_track_interface.h"
#include "qarn/pusher_client/pusher_client.h"
#include "qarn/request/circuit_breaker.h"
#include "qarn/util/base64.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/qarn/websocket/websocket_fixture.h"
#include "tests/support/captured_log.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace qarn::test {

// A signed-looking access token for subject (the player never checks the signature).
inline std::string make_token(const std::string &subject)
{
	return base64_encode(R"({"alg":"HS256","typ":"JWT"})", BASE64_URL_SAFE) + "." +
	       base64_encode(R"({"sub":")" + subject + R"(","typ":"access","iat":1700000000,"exp":4102444800})",
			     BASE64_URL_SAFE) +
	       ".c2VjcmV0LXNpZ25hdHVyZQ";
}

// The loaders record what they are handed; a record's "id" becomes the
// zone id and its "channel" the assigned channel.
struct recording_soundzone final : fake_soundzone {
	struct load {
		std::string kind;
		std::string json;
		bool pushed = false;
	};
	ret_t load_soundzone_json(json_object *record, bool pushed) override
	{
		loads.push_back({"soundzone", json_to_string(record), pushed});
		if (refuse)
			return QARN_RET(FAIL, "Data from too old.");
		soundzone_id = json_get_string(record, "id");
		channel_id = json_get_string(record, "channel");
		return {};
	}
	ret_t load_location_json(json_object *record, bool pushed) override
	{
		loads.push_back({"location", json_to_string(record), pushed});
		return refuse ? QARN_RET(FAIL, "Data from too old.") : ret_t{};
	}
	ret_t load_account_json(json_object *record, bool pushed) override
	{
		loads.push_back({"account", json_to_string(record), pushed});
		return refuse ? QARN_RET(FAIL, "Data from too old.") : ret_t{};
	}
	void load_device_json(json_object *record) override { loads.push_back({"device", json_to_string(record), true}); }

	std::vector<load> loads;
	bool refuse = false;
};

struct recording_blocked_track final : qarn_blocked_track_interface {
	recording_blocked_track() : qarn_blocked_track_interface(MODULE_BLOCKED_TRACK, "blocked_track") {}
	ret_t block_track(const qarn_track_id &, std::vector<std::string>, std::string) override { return {}; }
	ret_t unblock_track(const qarn_track_id &, std::string) override { return {}; }
	ret_t apply_json(json_object *change) override
	{
		applied.push_back(json_to_string(change));
		return {};
	}
	bool is_blocked(const qarn_track_id &) override { return false; }
	std::vector<blocked_entry_info> get_blocked_entries() override { return {}; }

	std::vector<std::string> applied;
};

inline ret_t make_recording_blocked_track(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<recording_blocked_track>();
	return {};
}

class pusher_test : public websocket_test {
protected:
	static void SetUpTestSuite() { peer = new backend_peer(); }
	static void TearDownTestSuite()
	{
		delete peer;
		peer = nullptr;
	}

	// How the push service behaves from the start (push_service.py's /script).
	virtual nlohmann::json push_script() { return nlohmann::json::object(); }

	void SetUp() override
	{
		peer->reset();
		peer->push_control("POST", "/script", push_script());
		hold_clocks();
		websocket_test::SetUp();
		// The fixture's start empties the task manager: the subscription
		// task comes back under its name, with the same body.
		tm->register_task(make_task_def(
			qarn_pusher_client::SUBSCRIPTIONS_TASK, 900 * NS_PER_SEC, 10 * NS_PER_SEC,
			[this](qarn_task_interface *, qarn_promise *, time_point_ns) {
				return pusher->get_handlers().update_subscriptions();
			},
			0, 0, nullptr, 0));
	}
	void TearDown() override
	{
		websocket_test::TearDown();
		release_clocks();
	}

	qarn_module_table module_table() override
	{
		static const qarn_module_descriptor soundzone{"soundzone", MODULE_SOUNDZONE,
							      make_fake_soundzone<recording_soundzone>};
		static const qarn_module_descriptor blocked{"blocked_track", MODULE_BLOCKED_TRACK,
							    make_recording_blocked_track};
		qarn_module_table table = framework_table();
		qarn_register(table, circuit_breaker_module_descriptor);
		qarn_register(table, fake_auth_descriptor);
		qarn_register(table, soundzone);
		qarn_register(table, blocked);
		qarn_register(table, pusher_client_module_descriptor);
		return table;
	}

	void prepare(qarn_application &a) override
	{
		websocket_test::prepare(a);
		a.get_config().set_string(config_level::ARGUMENT, peer->url("ws"), "ws_host", nullptr);
		a.get_config().set_string(config_level::ARGUMENT, "testbox", "platform", nullptr);
		auth = a.find<fake_auth>();
		auth->token = token;
		zone = a.find<recording_soundzone>();
		zone->soundzone_id.clear();
		blocked = a.find<recording_blocked_track>();
		pusher = a.find<qarn_pusher_client>();
		breaker = a.find<qarn_circuit_breaker_interface>();
	}

	// The push service's journal entries of one kind.
	static std::vector<nlohmann::json> journal(const std::string &kind)
	{
		std::vector<nlohmann::json> out;
		for (const nlohmann::json &entry : peer->push_control("GET", "/journal"))
			if (entry.at("kind") == kind)
				out.push_back(entry);
		return out;
	}
	// The messages of one "Type" that the service received.
	static std::vector<nlohmann::json> received(const std::string &type)
	{
		std::vector<nlohmann::json> out;
		for (const nlohmann::json &entry : journal("received"))
			if (entry.at("message").value("Type", "") == type)
				out.push_back(entry.at("message"));
		return out;
	}

	bool wait_connected()
	{
		return run_loop_until([&] { return pusher->get_state() == CONNECTED; });
	}
	bool wait_welcome()
	{
		return run_loop_until([&] { return pusher->has_welcome() && !pusher->session_id.empty(); });
	}
	bool wait_unconnected()
	{
		return run_loop_until([&] { return pusher->get_state() == UNCONNECTED; });
	}
	// The delays of "Reconnecting websocket in ..." records, in seconds.
	static std::vector<double> back_offs(captured_log &log)
	{
		static const std::regex delay("Reconnecting websocket in ([0-9.]+) seconds");
		std::vector<double> out;
		for (const std::string &text : log.texts(LOG_PUSHER_CLIENT, log_severity::INFO)) {
			std::smatch m;
			if (std::regex_search(text, m, delay))
				out.push_back(std::stod(m[1]));
		}
		return out;
	}
	// Moves the held clocks on by d and lets the loop run what falls due.
	void advance(duration_ns d)
	{
		advance_clocks(d);
		run_loop_for(std::chrono::milliseconds(60));
	}

	static backend_peer *peer;
	const std::string token = make_token("device-1");
	fake_auth *auth = nullptr;
	recording_soundzone *zone = nullptr;
	recording_blocked_track *blocked = nullptr;
	qarn_pusher_client *pusher = nullptr;
	qarn_circuit_breaker_interface *breaker = nullptr;
};

inline backend_peer *pusher_test::peer = nullptr;

// The push client holding the ids of a device, account, zone and location:
// the channel table's fourteen subscriptions.
class pusher_ids_test : public pusher_test {
protected:
	static constexpr size_t TABLE_SIZE = 14;

	void prepare(qarn_application &a) override
	{
		pusher_test::prepare(a);
		zone->device_id = "dev-1";
		zone->account_id = "acc-1";
		zone->soundzone_id = "zone-1";
		zone->location_id = "loc-1";
	}

	// One run of the subscription task, as its timer would start it.
	void run_subscription_task()
	{
		std::shared_ptr<qarn_task> task = tm->get_concrete_task(qarn_pusher_client::SUBSCRIPTIONS_TASK);
		ASSERT_TRUE(task);
		ASSERT_FALSE(tm->execute_task(*task, clock.wall));
	}

	std::set<std::string> service_subscriptions() const
	{
		return peer->push_control("GET", "/subscriptions").get<std::set<std::string>>();
	}

	bool all_subscribed() const
	{
		return std::all_of(pusher->subscriptions.begin(), pusher->subscriptions.end(),
				   [](const auto &entry) { return entry.second.state == STATE_SUB_SUBSCRIBED; });
	}

	void subscribe_table()
	{
		ASSERT_TRUE(wait_welcome());
		run_subscription_task();
		// Each subscribed once the service's Ack came: the service is asked
		// once after, not at every pass, where the loop stood still for
		// each of its round trips.
		ASSERT_TRUE(run_until([&] { return pusher->subscriptions.size() == TABLE_SIZE && all_subscribed(); }));
		EXPECT_EQ(service_subscriptions().size(), TABLE_SIZE);
	}
};

} // namespace qarn::test
