#pragma once

// The plan module against the playback service of the loopback back end:
// the framework, the request modules, fakes of the modules the plan asks,
// and the plan itself, its tasks registered on the test's clock so that each
// run is started by hand.

#include "qarn/playback_plan/playback_plan.h"

#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/playback_api/playback_service_fixture.h"
#include "tests/qarn/timeline/fake_future.h"

#include <string>

namespace qarn::test {

class plan_service_fixture : public playback_service_test {
protected:
	// Starts the application with the plan, the player's side given by
	// playback.
	void start_plan(const qarn_module_descriptor &playback)
	{
		app_fixture::SetUp();
		peer->reset();
		qarn_module_table table = framework_table();
		register_request_modules(table);
		qarn_register(table, fake_auth_descriptor);
		qarn_register(table, fake_soundzone_descriptor);
		qarn_register(table, timezone_module_descriptor);
		qarn_register(table, timeline_module_descriptor);
		qarn_register(table, playback);
		qarn_register(table, fake_future_provider_descriptor);
		qarn_register(table, playback_plan_module_descriptor);
		app = make_app(std::move(table));
		qarn_config &config = app->get_config();
		config.set_string(config_level::ARGUMENT, peer->url("vesk"), "vesk_host", nullptr);
		config.set_int(config_level::ARGUMENT, 1, "target_playback_plan_version", nullptr);
		auto *auth = app->find<fake_auth>();
		auth->token = "tok-player";
		auth->paired.store(true);
		prepare(*app);
		ASSERT_FALSE(app->start());
		drain();
		plan = app->find<qarn_playback_plan>();
		for (const qarn_task_def &def : plan->get_task_defs())
			tm->register_task(def);
	}

	// One run of the plan's task, as its timer would start it, and the
	// loop until done holds.
	template <typename F> bool run_task(const char *name, F done)
	{
		const ret_t r = tm->execute_task(*tm->get_concrete_task(name), clock.wall);
		EXPECT_FALSE(r) << name << ": " << ret_to_string(r);
		run_until(done);
		return done();
	}

	size_t count_requests(const std::string &needle)
	{
		size_t n = 0;
		for (const backend_request &r : peer->requests("vesk"))
			n += r.body.find(needle) != std::string::npos;
		return n;
	}

	bool connected() { return plan->get_vesk_state() >= vesk_connection_state::CONNECTED_INACTIVE_CLIENT; }

	qarn_playback_plan *plan = nullptr;
};

} // namespace qarn::test
