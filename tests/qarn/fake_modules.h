#pragma once

// Fake modules at fixed ids beside the real session module, a journal of
// what the application asked of them, and a disk-cache directory of their own.

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/playback_interface.h"
#include "qarn/session/session.h"
#include "qarn/session_file.h"
#include "util/thread_role.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qarn::test {

// What one fake module does when asked.
struct fake_behaviour {
	ret_code_t fail_init = T_OK;
	ret_code_t fail_post_init = T_OK;
	ret_code_t fail_shutdown = T_OK;
	ret_code_t fail_event = T_OK;
	bool fail_unpack = false;
	// The state the module saves; unpack_data restores it into restored.
	std::string payload;
	std::string restored;
	// Called while the module packs its state (what another thread does
	// in the middle of a save).
	std::function<void()> on_pack;
	std::atomic<bool> finished{true};
	bool expecting_playback = true;
	int32_t current_play_pos = -1;
	bool playing = true;
	int resumes = 0;
};

class journal {
public:
	void add(std::string entry)
	{
		std::lock_guard lock(mutex_);
		entries_.push_back(std::move(entry));
	}
	std::vector<std::string> entries()
	{
		std::lock_guard lock(mutex_);
		return entries_;
	}
	// The entries that begin with prefix, in order.
	std::vector<std::string> starting_with(const std::string &prefix)
	{
		std::vector<std::string> out;
		for (auto &e : entries())
			if (e.rfind(prefix, 0) == 0)
				out.push_back(e);
		return out;
	}
	void clear()
	{
		std::lock_guard lock(mutex_);
		entries_.clear();
	}

private:
	std::mutex mutex_;
	std::vector<std::string> entries_;
};

// Shared by the factories, which cannot capture.
struct fake_world {
	journal log;
	std::array<fake_behaviour, MODULE_COUNT> behaviour;
	std::string session_path_seen_at_event;
};

inline fake_world *world = nullptr;

template <typename Base>
class fake_module_t : public Base {
public:
	fake_module_t(int32_t id, std::string name) : Base(id, std::move(name)) {}

	fake_behaviour &b() { return world->behaviour[this->id]; }

	ret_t qarn_init(qarn_application *) override
	{
		world->log.add("init " + this->name);
		return fail(b().fail_init, "init");
	}
	ret_t qarn_post_init(qarn_application *) override
	{
		world->log.add("post_init " + this->name);
		return fail(b().fail_post_init, "post_init");
	}
	ret_t qarn_shutdown(qarn_application *) override
	{
		world->log.add("shutdown " + this->name);
		return fail(b().fail_shutdown, "shutdown");
	}
	ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override
	{
		world->log.add("event " + this->name + " " + event_name(event.type));
		if (event.type == L_SESSION_LOADED && app->get_session() != nullptr)
			world->session_path_seen_at_event =
				std::filesystem::exists(app->get_session()->get_state_file_path(SESSION_FILE_NAME))
					? "exists"
					: "missing";
		return fail(b().fail_event, "event");
	}
	ret_t qarn_reset(qarn_application *) override
	{
		world->log.add("reset " + this->name);
		b().restored.clear();
		return {};
	}
	ret_t pack_data(google::protobuf::Any *any) override
	{
		if (b().on_pack)
			b().on_pack();
		upgrade_corvo_module_data data;
		data.set_available_version(b().payload);
		return qarn_pack_from(*any, data);
	}
	ret_t unpack_data(const google::protobuf::Any &any) override
	{
		world->log.add("unpack " + this->name);
		if (b().fail_unpack)
			return QARN_RET(FAIL_BAD_DATA, "unpack refused");
		upgrade_corvo_module_data data;
		if (ret_t r = qarn_unpack_to(any, data))
			return r;
		b().restored = data.available_version();
		return {};
	}
	bool is_finished() override { return b().finished.load(); }

private:
	ret_t fail(ret_code_t code, const char *what)
	{
		if (code == T_OK)
			return {};
		return qarn_make_ret_fmt(code, QARN_FFL, "%s %s failed", this->name, what);
	}
};

using fake_module = fake_module_t<qarn_module_instance>;

class fake_playback final : public fake_module_t<qarn_playback_interface> {
public:
	using fake_module_t::fake_module_t;

	bool is_expecting_playback() override { return b().expecting_playback; }
	ret_t check_alive(time_point_ns, duration_ns) override
	{
		return QARN_RET(FAIL_BUSY, "playback asked");
	}
	int32_t get_current_play_pos() override { return b().current_play_pos; }
	ret_t post_playback_job(select_job, qarn_ffl) override
	{
		return QARN_RET(FAIL_UNSUPPORTED, "no playback thread");
	}
	bool is_playing() override { return b().playing; }
	ret_t set_paused(bool paused, qarn_ffl) override
	{
		b().resumes += paused ? 0 : 1;
		b().playing = !paused;
		return {};
	}
	int32_t get_volume() const noexcept override { return volume.load(); }
	ret_t set_volume(int64_t v) override
	{
		volume.store(static_cast<int32_t>(std::clamp<int64_t>(v, 0, 100)));
		return {};
	}

	std::atomic<int32_t> volume{0};
};

template <int32_t Id>
ret_t make_fake(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	const std::string name = "fake" + std::to_string(Id);
	if constexpr (Id == MODULE_PLAYBACK)
		module = std::make_unique<fake_playback>(Id, name);
	else
		module = std::make_unique<fake_module>(Id, name);
	return {};
}

template <int32_t Id>
const qarn_module_descriptor fake_descriptor{"fake", Id, make_fake<Id>};

// The fake ids every test uses besides the session module. Only the session
// module is real: the journal and the session file then hold exactly the
// fakes, and no log module takes over the process's logging.
inline qarn_module_table fake_table()
{
	qarn_module_table table = make_module_table();
	qarn_register(table, session_module_descriptor);
	qarn_register(table, fake_descriptor<4>);
	qarn_register(table, fake_descriptor<5>);
	qarn_register(table, fake_descriptor<9>);
	qarn_register(table, fake_descriptor<12>);
	qarn_register(table, fake_descriptor<MODULE_PLAYBACK>);
	return table;
}

// A fresh world and a disk-cache directory per test.
class app_fixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		world = &world_;
		// Memory-backed when the machine has it: these tests save often, and
		// forcing each save to a disk only makes them slow.
		std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
		pattern += "/qarn_app_test_XXXXXX";
		ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
		dir = pattern;
	}
	void TearDown() override
	{
		world = nullptr;
		std::filesystem::remove_all(dir);
	}

	// An application over the fake table with its cache in dir and no wait
	// at shutdown.
	std::unique_ptr<qarn_application> make_app(qarn_module_table table = fake_table(),
						   audio_api_factory_t audio_api_factory = {})
	{
		qarn_application_setup setup;
		setup.modules = std::move(table);
		setup.audio_api_factory = std::move(audio_api_factory);
		auto app = new_application(setup);
		app->get_config().set_string(config_level::ARGUMENT, dir, "diskcache_dir", nullptr);
		app->get_config().set_int(config_level::ARGUMENT, 0, "shutdown_wait_time_ms", nullptr);
		// Under the sanitizers the test's own memory says nothing of the
		// player's: the monitor's limits are off unless a test sets them.
		app->get_config().set_int(config_level::ARGUMENT, 0, "memory_limit_mb", nullptr);
		app->get_config().set_int(config_level::ARGUMENT, 0, "memory_hard_limit_mb", nullptr);
		return app;
	}

	// Runs a started application through a quit and its shutdown.
	static void quit_and_shut_down(qarn_application &app)
	{
		app.get_session()->request_quit("test", QARN_FFL);
		for (int i = 0; i < 1000 && app.loop_iteration(qarn_now(), 10 * NS_PER_MS); ++i) {
		}
		app.shutdown_modules();
	}

	std::string session_path() const { return dir + "/qarn_session_proto.ss"; }
	std::string backup_path() const { return dir + "/qarn_session_proto_old.ss"; }

	fake_behaviour &fake(int32_t id) { return world_.behaviour[id]; }

	// The test thread is the application thread of the applications it
	// makes, started or not.
	const thread_role_scope app_thread{thread_role::APPLICATION};
	fake_world world_;
	std::string dir;
};

} // namespace qarn::test
