#pragma once

// The playback module in an application with the framework modules, the
// real timeline, the real DSP chain writing to a recording host output, a
// settable sound zone and a scripted engine. The test is the playback
// thread: it steps the module's steady clock by hand and runs each tick and
// the posted jobs itself.

#include "qarn/dsp/dsp.h"
#include "qarn/event.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/playback/playback.h"
#include "qarn/request/request_modules.h"
#include "qarn/session/session_modules.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/playback/fake_engine.h"
#include "tests/qarn/recording_audio.h"
#include "tests/qarn/timeline/timeline_fixture.h"
#include "util/thread_role.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace qarn::test {

class stepped_playback final : public qarn_playback {
public:
	ret_t post_job(job_fn job, qarn_ffl) override
	{
		const std::lock_guard lock(mutex_);
		jobs_.push_back(std::move(job));
		return {};
	}
	ret_t post_job_and_wait(job_fn job) override { return job(); }
	// No thread of its own to wind down.
	bool is_finished() override { return true; }

	// Runs the posted jobs; returns the result of the last one.
	ret_t run_jobs()
	{
		std::deque<job_fn> jobs;
		{
			const std::lock_guard lock(mutex_);
			jobs.swap(jobs_);
		}
		ret_t last;
		for (job_fn &job : jobs)
			last = job();
		return last;
	}
	size_t pending_jobs()
	{
		const std::lock_guard lock(mutex_);
		return jobs_.size();
	}

	std::shared_ptr<engine_script> script = std::make_shared<engine_script>();
	// Set: the engine it makes instead of the scripted one.
	std::function<std::unique_ptr<qarn_engine_interface>()> make_engine;
	std::vector<int32_t> providers_asked;
	time_point_ns clock = 1000 * NS_PER_SEC;

protected:
	std::unique_ptr<qarn_engine_interface> create_engine(int32_t provider) override
	{
		providers_asked.push_back(provider);
		if (static_cast<content_provider_id>(provider) != content_provider_id::KELVANE)
			return nullptr;
		if (make_engine)
			return make_engine();
		return std::make_unique<fake_engine>(script);
	}
	time_point_ns steady_clock() const override { return clock; }

private:
	std::mutex mutex_;
	std::deque<job_fn> jobs_;
};

inline ret_t make_stepped_playback(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<stepped_playback>();
	return {};
}

inline const qarn_module_descriptor stepped_playback_descriptor{"playback", MODULE_PLAYBACK, make_stepped_playback};

class playback_fixture : public app_fixture {
protected:
	void SetUp() override { app_fixture::SetUp(); }
	void TearDown() override
	{
		stop();
		app_fixture::TearDown();
	}

	// The authentication module is the stand-in unless a test names the
	// real one.
	static qarn_module_table table(const qarn_module_descriptor &auth = fake_auth_descriptor)
	{
		qarn_module_table modules = make_module_table();
		register_session_modules(modules);
		register_framework_modules(modules);
		register_health_modules(modules);
		register_request_modules(modules);
		qarn_register(modules, timezone_module_descriptor);
		qarn_register(modules, timeline_module_descriptor);
		qarn_register(modules, fake_track_db_descriptor);
		qarn_register(modules, dsp_module_descriptor);
		qarn_register(modules, fake_soundzone_descriptor);
		qarn_register(modules, auth);
		qarn_register(modules, stepped_playback_descriptor);
		return modules;
	}

	// The modules of the application; a test may add its own.
	virtual qarn_module_table module_table() { return table(); }

	// A zone that has everything an engine needs; configure runs before the
	// start, on the configuration and the zone.
	void start(const std::function<void(qarn_config &, fake_soundzone &)> &configure = {})
	{
		app = make_app(module_table(), recording_factory(rec));
		auto *zone = app->find<fake_soundzone>();
		ASSERT_NE(zone, nullptr);
		zone->content_provider = static_cast<int32_t>(content_provider_id::KELVANE);
		zone->device_id = "dev-1";
		zone->iso_country = "SE";
		if (configure)
			configure(app->get_config(), *zone);
		ASSERT_EQ(app->start(), nullptr);
		playback = app->find<stepped_playback>();
		dsp = app->find<qarn_dsp>();
		timeline = app->find<qarn_timeline>();
		errors = app->find<qarn_error_set_interface>();
		ASSERT_NE(playback, nullptr);
		ASSERT_NE(dsp, nullptr);
		// The test thread is the playback thread: the chain is built here.
		playback_role.emplace(thread_role::PLAYBACK);
		ASSERT_EQ(dsp->setup_nodes([](int32_t) {}), nullptr);
		rec->allow_all();
		drain();
	}
	void stop()
	{
		if (!app)
			return;
		playback->run_jobs();
		playback->reset_engine();
		quit_and_shut_down(*app);
		app.reset();
		playback_role.reset();
	}

	void drain()
	{
		for (int i = 0; i < 500 && app->get_loop().get_runnable_count() > 0; ++i)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	}

	// One tick of the playback thread 10 ms after the last, then the work
	// it posted to the application loop.
	void tick(int count = 1)
	{
		for (int i = 0; i < count; ++i) {
			playback->clock += 10 * NS_PER_MS;
			(void)playback->run_jobs();
			playback->loop_iteration(qarn_now());
			drain();
		}
	}

	bool error_set(int32_t code) { return device_error_is_set(*errors, code); }
	// The module's event handler called as the application calls it.
	ret_t handle(t_event type, qarn_event_data data = {})
	{
		qarn_event event;
		event.type = type;
		event.time = qarn_now();
		event.ffl = QARN_FFL;
		event.data = std::move(data);
		return playback->qarn_event_handler(app.get(), event);
	}
	engine_script &script() { return *playback->script; }

	std::shared_ptr<audio_recording> rec = std::make_shared<audio_recording>();
	// Held between start and stop.
	std::optional<thread_role_scope> playback_role;
	std::unique_ptr<qarn_application> app;
	stepped_playback *playback = nullptr;
	qarn_dsp *dsp = nullptr;
	qarn_timeline *timeline = nullptr;
	qarn_error_set_interface *errors = nullptr;
};

} // namespace qarn::test
