#pragma once

// An application with the real flags module, task manager, session and
// request manager, a sound zone and an access token, against the flags of
// the API host of the loopback back end, which checks every operation
// against its schema and records what it saw.

#include "qarn/config.h"
#include "qarn/flags/flags.h"
#include "qarn/request/request_modules.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/qarn/task_fixture.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <memory>
#include <string>
#include <vector>

namespace qarn::test {

class flags_fixture : public task_fixture {
protected:
	static void SetUpTestSuite()
	{
		peer = std::make_unique<backend_peer>(nlohmann::json{
			{"tokens", {"tok-player"}},
			{"flags", {{"values", {{"corvo-test-flag", {{"enabled", true}}}}}, {"resolve_token", "rt-1"}}}});
	}

	static void TearDownTestSuite() { peer.reset(); }

	void SetUp() override
	{
		app_fixture::SetUp();
		start();
	}

	void TearDown() override
	{
		// A task's timer belongs to the application's loop.
		fetch.reset();
		report.reset();
		task_fixture::TearDown();
	}

	qarn_module_table module_table() override
	{
		qarn_module_table table = framework_table();
		register_request_modules(table);
		qarn_register(table, fake_auth_descriptor);
		qarn_register(table, fake_soundzone_descriptor);
		qarn_register(table, flags_module_descriptor);
		return table;
	}

	// A started application over the session file in dir, as after a boot;
	// signed in, or before sign-in has brought a token.
	void start(bool signed_in = true)
	{
		peer->reset();
		app = make_app(module_table());
		app->get_config().set_string(config_level::ARGUMENT, peer->url("api"), "api_host", nullptr);
		prepare(*app);
		flags = app->find<qarn_flags>();
		zone = app->find<fake_soundzone>();
		zone->account_id = "acc-1";
		zone->device_id = "dev-9";
		app->add_event_listener("flags_test", [this](const qarn_event &event) {
			if (event.type == FLAG_UPDATED)
				++flag_updates;
			return ret_t{};
		});
		if (signed_in)
			app->find<fake_auth>()->token = "tok-player";
		ASSERT_FALSE(app->start());
		drain();
		fetch = tm->get_concrete_task(qarn_flags::FETCH_TASK);
		report = tm->get_concrete_task(qarn_flags::REPORT_TASK);
		ASSERT_TRUE(fetch && report);
		fetch_asked_at_start = fetch->next_run == clock.steady + NS_PER_MS;
		// The runs that the start asked for are the tests' to start.
		ASSERT_FALSE(tm->run_in(qarn_flags::FETCH_TASK, 3600 * SEC, QARN_FFL));
		ASSERT_FALSE(tm->run_in(qarn_flags::REPORT_TASK, 3600 * SEC, QARN_FFL));
	}

	// Whether the task was asked to run at once since it was last pushed away.
	bool asked(const qarn_task &task) const { return task.next_run == clock.steady + NS_PER_MS; }

	void restart(bool signed_in = true)
	{
		fetch.reset();
		report.reset();
		quit_and_shut_down(*app);
		app.reset();
		start(signed_in);
	}

	// One run of a task to its end, as its timer would start it (or as it
	// already did, when it was asked to run at once); the run's result.
	ret_t run_task(qarn_task &task)
	{
		clock.advance(SEC);
		if (!task.is_running()) {
			EXPECT_FALSE(tm->execute_task(task, clock.wall));
		}
		const time_point_ns end = steady_now() + 20 * NS_PER_SEC;
		while (task.is_running() && steady_now() < end)
			EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
		drain();
		EXPECT_FALSE(task.is_running());
		return task.last_result;
	}

	// The API's requests since the last reset.
	static std::vector<backend_request> seen() { return peer->requests("api"); }

	static nlohmann::json body_of(const backend_request &request)
	{
		return nlohmann::json::parse(request.body, nullptr, false);
	}

	// The next FetchFlags reply.
	static void reply_flags(const nlohmann::json &data)
	{
		peer->script({{"service", "api"},
			      {"request_json", {{"operationName", "FetchFlags"}}},
			      {"status", 200},
			      {"json", {{"data", data}}}});
	}

	qarn_flags *flags = nullptr;
	fake_soundzone *zone = nullptr;
	std::shared_ptr<qarn_task> fetch;
	std::shared_ptr<qarn_task> report;
	int flag_updates = 0;
	bool fetch_asked_at_start = false;

	static inline std::unique_ptr<backend_peer> peer;
};

} // namespace qarn::test
