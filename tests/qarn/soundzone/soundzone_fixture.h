#pragma once

// The real sound zone beside the real channel store, time zone, session,
// device error set, task manager and request manager, a recording
// authentication module and the playback fake, against the suite's loopback
// back end, whose auth host serves a zone, its location, account and
// device. Tasks run when the test runs them, on a task clock it steps.

#include "qarn/interfaces/auth_interface.h"
#include "qarn/request/request_modules.h"
#include "qarn/session/error_set.h"
#include "qarn/soundzone/soundzone.h"
#include "qarn/timeline/timezone_module.h"
#include "tests/qarn/channel_db/channel_fixture.h"
#include "tests/qarn/error_record.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/support/log_search.h"
#include "util/json.h"

#include <json-c/json.h>
#include "util/nlohmann_json.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qarn::test {

constexpr const char *TOKEN = "tok-zone";
constexpr const char *ZONE_ID = "zone 1/a";
constexpr const char *DEVICE_ID = "dev-1";

// Signs nothing in itself: the test hands it the token and the pairing.
// load_soundzone accepts a record that names a device, as the real module
// does, and keeps what it was told.
struct zone_auth final : qarn_module_instance, qarn_auth_interface {
	zone_auth() : qarn_module_instance(MODULE_AUTH, "auth") {}
	std::optional<std::string> get_qarn_access_token() override
	{
		const std::lock_guard lock(mutex);
		return token;
	}
	std::string get_device_id() override { return DEVICE_ID; }
	ret_t set_qarn_server_time(time_point_ns) override { return {}; }
	bool is_paired() override { return paired.load(); }
	ret_t load_soundzone(json_object *record) override
	{
		++zone_checks;
		if (json_get_string(record, "device").empty()) {
			paired.store(false);
			notify(REASON_NO_DEVICE_ID);
			return QARN_RET(FAIL, "Soundzone auth failed");
		}
		notify(REASON_SOUNDZONE_SUCCESSFUL);
		return {};
	}
	void notify(auth_reason_t reason) override { reasons.push_back(reason); }

	std::mutex mutex;
	std::optional<std::string> token = std::string(TOKEN);
	std::atomic<bool> paired{true};
	int zone_checks = 0;
	std::vector<auth_reason_t> reasons;
};

inline const qarn_module_descriptor zone_auth_descriptor{
	"auth", MODULE_AUTH, [](qarn_application *, std::unique_ptr<qarn_module_instance> &module) -> ret_t {
		module = std::make_unique<zone_auth>();
		return {};
	}};

// The world the back end starts with: one zone on a schedule, its location,
// account and device.
inline nlohmann::json zone_world()
{
	using json = nlohmann::json;
	return {
		{"tokens", {TOKEN}},
		{"zones",
		 {{ZONE_ID,
		   {{"record",
		     {{"iso8601_updated_at", "2026-12-01T10:00:00Z"},
		      {"name", "Shop floor"},
		      {"device", DEVICE_ID},
		      {"account", "acc-1"},
		      {"content_provider", "vadurid"},
		      {"short_id", "SF1"},
		      {"access_code", "4711"},
		      {"display_url", "https://display.example/sf1"},
		      {"play_from", {{"id", "sched-1"}, {"type", "schedule"}}},
		      {"settings", {{"default_volume", 150}, {"crossfade", true}, {"api_host", "https://elsewhere"}}},
		      {"feature_flags", {{"new_queue", true}}}}},
		    {"errors", json::array()}}}}},
		{"locations",
		 {{"loc-1",
		   {{"iso8601_updated_at", "2026-12-01T09:00:00Z"},
		    {"name", "Main street"},
		    {"postal_code", "111 22"},
		    {"address", "Main street 1"},
		    {"city", "Stockholm"},
		    {"state", ""},
		    {"iso_country", "SE"},
		    {"timezone", "Europe/Stockholm"},
		    {"coordinates", {{"lat", 59.33}, {"lon", 18.06}}},
		    {"settings", {{"mono", true}}}}}}},
		{"accounts",
		 {{"acc-1",
		   {{"record",
		     {{"iso8601_updated_at", "2026-11-01T09:00:00Z"},
		      {"business_name", "Corner shop"},
		      {"business_type", "retail"},
		      {"demo", true},
		      {"settings", {{"shuffle", json::object()}, {"proxy_server", "http://proxy:1"}}}}}}}}},
		{"devices",
		 {{DEVICE_ID,
		   {{"record", {{"label", "Till 2"}, {"description", "By the door"}, {"settings", {{"eq", json::object()}}}}},
		    {"playback_state", {{"volume", 35}, {"playback_order", "shuffle"}}}}}}},
	};
}

class soundzone_fixture : public channel_fixture {
protected:
	static void SetUpTestSuite() { backend = std::make_unique<backend_peer>(zone_world()); }
	static void TearDownTestSuite() { backend.reset(); }

	void SetUp() override
	{
		backend->reset();
		app_fixture::SetUp();
		start();
		app->add_event_listener("soundzone-test", [this](const qarn_event &e) {
			fired.push_back(e);
			return ret_t{};
		});
		// The first runs the module asks for at start find no device yet;
		// the player is online from the start, so no change of the online
		// state repeats them later.
		app->get_session()->set_online_state(online_state::online, QARN_FFL);
		settle();
		fired.clear();
	}
	void TearDown() override
	{
		set_clock_offset(0);
		if (app) {
			quit_and_shut_down(*app);
			app.reset();
		}
		app_fixture::TearDown();
	}

	qarn_module_table module_table() override
	{
		qarn_module_table table = channel_fixture::module_table();
		qarn_unregister(table, soundzone_module_descriptor);
		qarn_register(table, soundzone_module_descriptor);
		qarn_register(table, timezone_module_descriptor);
		qarn_register(table, zone_auth_descriptor);
		qarn_register(table, fake_descriptor<MODULE_PLAYBACK>);
		register_request_modules(table);
		return table;
	}
	void prepare(qarn_application &a) override
	{
		channel_fixture::prepare(a);
		a.get_config().set_string(config_level::ARGUMENT, backend->url("auth"), "auth_host", nullptr);
		zone = a.find<qarn_soundzone>();
		auth = a.find<zone_auth>();
		timezone = a.find<qarn_timezone>();
		error_set = a.find<qarn_error_set>();
		playback = a.find<fake_playback>();
	}

	qarn_error_t error(int32_t code) { return error_record(*errors, code); }

	// Runs the loop until no task of the zone runs or is due at once: the
	// runs the module asks for itself (1 ms ahead) have happened.
	void settle()
	{
		static constexpr const char *names[] = {
			qarn_soundzone::POLL_SOUNDZONE,	       qarn_soundzone::POLL_LOCATION,
			qarn_soundzone::POLL_ACCOUNT,	       qarn_soundzone::REQUEST_PLAYBACK_STATE,
			qarn_soundzone::POST_PLAYBACK_STATE,   qarn_soundzone::PUT_DEVICE,
			qarn_soundzone::PUT_SOUNDZONE,	       qarn_soundzone::POST_DEVICE_METRICS,
		};
		const auto busy = [&] {
			for (const char *name : names) {
				std::shared_ptr<qarn_task> task = tm->get_concrete_task(name);
				if (task && (task->is_running() || (task->next_run != 0 && task->next_run <= clock.steady + NS_PER_MS)))
					return true;
			}
			return false;
		};
		const time_point_ns end = steady_now() + 20 * NS_PER_SEC;
		do {
			EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
			drain();
		} while (busy() && steady_now() < end);
	}

	// One run of the task to its end, and what it set off; its result.
	ret_t run(const char *name)
	{
		settle();
		std::shared_ptr<qarn_task> task = tm->get_concrete_task(name);
		EXPECT_TRUE(task) << name;
		if (!task)
			return QARN_RET(FAIL_NOT_FOUND, "no task %s", name);
		EXPECT_FALSE(tm->execute_task(*task, clock.wall));
		const time_point_ns end = steady_now() + 20 * NS_PER_SEC;
		while (task->is_running() && steady_now() < end)
			EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
		ret_t result = task->last_result;
		settle();
		return result;
	}

	// The sign-in's reply as the authentication module hands it over.
	void sign_in(const std::string &zone_id = ZONE_ID, const std::string &location = "loc-1")
	{
		json_ptr reply = nlohmann_to_json_c(
			{{"principal", DEVICE_ID}, {"keys", {{"SoundZone", zone_id}, {"Location", location}}}});
		zone->load_auth_json(reply.get());
		drain();
	}

	// Signed in and the zone polled, which brings the location, the
	// account and the device's put after it.
	void load_all()
	{
		sign_in();
		ASSERT_FALSE(run(qarn_soundzone::POLL_SOUNDZONE));
		ASSERT_EQ(zone->get_time_zone_name(), "Europe/Stockholm");
	}

	size_t count(t_event type) const
	{
		size_t n = 0;
		for (const qarn_event &e : fired)
			n += e.type == type;
		return n;
	}

	// The requests of one method to one path that the auth host received.
	std::vector<backend_request> received(const std::string &method, const std::string &path) const
	{
		std::vector<backend_request> out;
		for (backend_request &r : backend->requests("auth"))
			if (r.method == method && r.path == path)
				out.push_back(std::move(r));
		return out;
	}

	static inline std::unique_ptr<backend_peer> backend;
	qarn_soundzone *zone = nullptr;
	zone_auth *auth = nullptr;
	qarn_timezone *timezone = nullptr;
	qarn_error_set *error_set = nullptr;
	fake_playback *playback = nullptr;
	std::vector<qarn_event> fired;
};

} // namespace qarn::test
