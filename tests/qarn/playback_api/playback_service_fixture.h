#pragma once

// The playback and control clients in a whole application, against the
// playback service of the loopback back end over TLS with the test CA: it
// checks every operation against the service's schema and records what it
// saw. Its world is playback_scenario.json, restored before each test.

#include "qarn/config.h"
#include "qarn/playback_api/control_client.h"
#include "qarn/playback_api/playback_client.h"
#include "qarn/request/request_manager.h"
#include "qarn/request/request_modules.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/graphql/graphql_context_of.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/qarn/task_fixture.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qarn::test {

// The playback token of the scenario: client-1's, valid until 2100.
inline const std::string scenario_playback_token =
	"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJjbGllbnQtMSIsInR5cCI6InBsYXliYWNrIiwiaWF0IjoxNzY2MDAwMDAw"
	"LCJleHAiOjQxMDI0NDQ4MDB9.sig";

// What one operation told its functions.
template <typename Reply>
struct playback_outcome {
	int successes = 0;
	int failures = 0;
	std::optional<Reply> reply;
	ret_t failure;

	bool done() const { return successes + failures > 0; }
};

class playback_service_test : public task_fixture {
protected:
	static void SetUpTestSuite()
	{
		peer = new backend_peer(backend_peer::scenario_file("qarn/playback_api/playback_scenario.json"));
	}

	static void TearDownTestSuite()
	{
		delete peer;
		peer = nullptr;
	}

	void SetUp() override
	{
		app_fixture::SetUp();
		peer->reset();
		qarn_module_table table = framework_table();
		register_request_modules(table);
		qarn_register(table, fake_auth_descriptor);
		app = make_app(std::move(table));
		app->get_config().set_string(config_level::ARGUMENT, peer->url("vesk"), "vesk_host", nullptr);
		prepare(*app);
		ASSERT_FALSE(app->start());
		drain();
		app->find<fake_auth>()->token = "tok-player";
		playback = std::make_unique<qarn_playback_client>(*app, graphql_context_of(*app));
		control = std::make_unique<qarn_control_client>(graphql_context_of(*app));
	}

	void TearDown() override
	{
		// Every request of every test is one the real service accepts,
		// unless the test said otherwise.
		if (expect_accepted) {
			for (const backend_request &r : peer->requests("vesk")) {
				EXPECT_TRUE(r.problems.empty()) << r.target << ": " << nlohmann::json(r.problems).dump();
			}
		}
		playback.reset();
		control.reset();
		task_fixture::TearDown();
	}

	// Bounded in real time, which goes on while a test holds the clocks.
	template <typename F>
	void run_until(F done, duration_ns bound = 20 * NS_PER_SEC)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(bound);
		while (!done() && std::chrono::steady_clock::now() < end)
			EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
	}

	// Functions that record into an outcome, and a run to its end.
	template <typename Reply>
	static playback_on_reply<Reply> record(const std::shared_ptr<playback_outcome<Reply>> &outcome)
	{
		return [outcome](Reply reply) {
			++outcome->successes;
			outcome->reply = std::move(reply);
		};
	}
	static playback_on_done record_done(const std::shared_ptr<playback_outcome<bool>> &outcome)
	{
		return [outcome] {
			++outcome->successes;
			outcome->reply = true;
		};
	}
	template <typename Reply>
	static playback_on_error record_failure(const std::shared_ptr<playback_outcome<Reply>> &outcome)
	{
		return [outcome](ret_t failure) {
			++outcome->failures;
			outcome->failure = std::move(failure);
		};
	}
	template <typename Reply>
	void finish(const std::shared_ptr<playback_outcome<Reply>> &outcome)
	{
		run_until([&] { return outcome->done(); });
		// Nothing more arrives later.
		drain();
		EXPECT_EQ(outcome->successes + outcome->failures, 1);
	}

	static qarn_jwt_token token() { return qarn_jwt_token(scenario_playback_token); }

	// The body of the last request the service received.
	static nlohmann::json last_body()
	{
		const std::vector<backend_request> requests = peer->requests("vesk");
		EXPECT_FALSE(requests.empty());
		return requests.empty() ? nlohmann::json() : nlohmann::json::parse(requests.back().body, nullptr, false);
	}
	static backend_request last_request()
	{
		const std::vector<backend_request> requests = peer->requests("vesk");
		EXPECT_FALSE(requests.empty());
		return requests.empty() ? backend_request{} : requests.back();
	}

	static backend_peer *peer;
	std::unique_ptr<qarn_playback_client> playback;
	std::unique_ptr<qarn_control_client> control;
	bool expect_accepted = true;
};

inline backend_peer *playback_service_test::peer = nullptr;

} // namespace qarn::test
