#pragma once

// The real authentication module beside the real session, device error
// set, task manager, command registry and request manager, a sound zone
// that takes the zone id of the sign-in's reply, and the host's store of
// the pairing token; the auth host is the suite's loopback back end. The
// first sign-in waits for the test, the online estimate never changes, the task clock is the test's (its wall
// time starts at the real one, as the back end's tokens do), and every log
// record of a test is scanned at its end for a token or the secret.

#include "qarn/auth/auth.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/request/request_modules.h"
#include "tests/qarn/error_record.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/qarn/task_fixture.h"
#include "tests/support/captured_log.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qarn::test {

inline constexpr const char *DEVICE = "dev-1";
inline constexpr const char *SECRET = "Vq8Rk-vendor-secret-3b1e";
inline constexpr const char *ZONE = "zone-1";
inline constexpr const char *PAIRED_ZONE = "zone-2";
// Pairing codes the back end knows: one that hands out a JWT, one a legacy
// token.
inline constexpr const char *CODE = "ABCDEF";
inline constexpr const char *LEGACY_CODE = "LEGACY";
inline constexpr const char *LEGACY_TOKEN = "Zk4Qw-legacy-pairing-token-77a1";

// The zone module as the authentication module reaches it: it keeps the
// sign-in replies it is handed and takes their zone id.
struct recording_zone : fake_soundzone {
	recording_zone() { soundzone_id.clear(); }
	void load_auth_json(json_object *reply) override
	{
		replies.push_back(json_c_to_nlohmann(reply));
		const nlohmann::json &zone = replies.back()["keys"]["SoundZone"];
		const std::lock_guard lock(mutex);
		soundzone_id = zone.is_string() ? zone.get<std::string>() : "";
	}
	void reset() override
	{
		++resets;
		const std::lock_guard lock(mutex);
		soundzone_id.clear();
	}
	std::vector<nlohmann::json> replies;
	int resets = 0;
};

inline const qarn_module_descriptor recording_zone_descriptor{"soundzone", MODULE_SOUNDZONE,
							      make_fake_soundzone<recording_zone>};

inline nlohmann::json identity_world()
{
	return {{"identity",
		 {{"devices", {{DEVICE, {{"secret", SECRET}, {"zone", ZONE}, {"location", "loc-1"}, {"account", "acc-1"}}}}},
		  {"codes",
		   {{CODE, {{"zone", PAIRED_ZONE}, {"location", "loc-2"}, {"account", "acc-2"}}},
		    {LEGACY_CODE,
		     {{"zone", PAIRED_ZONE}, {"location", "loc-2"}, {"account", "acc-2"}, {"token", LEGACY_TOKEN}}}}}}}};
}

class auth_fixture : public task_fixture {
protected:
	static void SetUpTestSuite() { backend = std::make_unique<backend_peer>(identity_world()); }
	static void TearDownTestSuite() { backend.reset(); }

	void SetUp() override
	{
		app_fixture::SetUp();
		backend->reset();
		clock.wall = qarn_now();
	}
	void TearDown() override
	{
		if (app) {
			quit_and_shut_down(*app);
			app.reset();
		}
		set_clock_offset(0);
		expect_no_secret_logged();
		app_fixture::TearDown();
	}

	qarn_module_table module_table() override
	{
		qarn_module_table table = framework_table();
		register_request_modules(table);
		qarn_register(table, auth_module_descriptor);
		qarn_register(table, recording_zone_descriptor);
		return table;
	}

	// Factory credentials unless configure says otherwise; configure runs
	// before the start.
	void start(const std::function<void(qarn_config &)> &configure = {})
	{
		app = make_app(module_table());
		qarn_config &config = app->get_config();
		config.set_string(config_level::ARGUMENT, backend->url("auth"), "auth_host", nullptr);
		config.set_string(config_level::ARGUMENT, DEVICE, "device_id", nullptr);
		config.set_string(config_level::ARGUMENT, SECRET, "vendor_secret", nullptr);
		config.set_int(config_level::ARGUMENT, 3600, "postpone_auth_secs", nullptr);
		// The online estimate stays where it starts: its change would ask
		// for a sign-in of its own.
		config.set_double(config_level::ARGUMENT, 1e9, "online_filter_change_threshold", nullptr);
		if (configure)
			configure(config);
		prepare(*app);
		auth = app->find<qarn_auth>();
		zone = app->find<recording_zone>();
		app->add_event_listener("auth-test", [this](const qarn_event &event) {
			events.push_back(event);
			const auto *done = std::get_if<std::string>(&event.data);
			if (event.type == TASK_DONE && done != nullptr && *done == qarn_auth::AUTHENTICATE_TASK)
				signin_results.push_back(task(qarn_auth::AUTHENTICATE_TASK)->last_result);
			if (event.type == QARN_ACCESS_TOKEN_UPDATED)
				if (std::optional<std::string> held = auth->get_qarn_access_token())
					held_tokens.push_back(*held);
			return ret_t{};
		});
		ASSERT_FALSE(app->start());
		drain();
		tm->register_task(make_task_def(qarn_auth::POLL_SOUNDZONE_TASK, 3600 * SEC, 3600 * SEC,
						[this](qarn_task_interface *, qarn_promise *, time_point_ns) {
							++zone_polls;
							return ret_t{};
						},
						0, 0, nullptr, 0));
		events.clear();
	}

	// The host's side of the pairing token, as the session state service
	// keeps it.
	void install_host_store(std::string held = {})
	{
		host_token = std::move(held);
		auth->set_soft_pair_callbacks([this] { return host_token; },
					      [this](const std::string &token) {
						      stored.push_back(token);
						      host_token = token;
						      return ret_t{};
					      });
	}

	std::shared_ptr<qarn_task> task(const char *name) { return tm->get_concrete_task(name); }

	// One run of the task, now, to its end; its result.
	ret_t run_task(const char *name)
	{
		std::shared_ptr<qarn_task> t = task(name);
		EXPECT_FALSE(tm->execute_task(*t, clock.wall));
		EXPECT_TRUE(run_until([&] { return !t->is_running(); }));
		return t->last_result;
	}
	ret_t sign_in() { return run_task(qarn_auth::AUTHENTICATE_TASK); }

	template <typename F>
	bool run_until(F done)
	{
		const time_point_ns end = steady_now() + 20 * NS_PER_SEC;
		for (;;) {
			drain();
			if (done())
				return true;
			if (steady_now() >= end)
				return false;
			EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
		}
	}

	// When the task runs next, from now on the task clock.
	duration_ns next_run_in(const char *name) { return task(name)->next_run - clock.steady; }

	ret_t command(const char *name, qarn_cmd_args args, int32_t *flags = nullptr)
	{
		qarn_cmd_def def;
		if (ret_t r = app->find<qarn_cmd_interface>()->get_def(name, def))
			return r;
		if (flags != nullptr)
			*flags = def.flags;
		ret_t result = QARN_RET(FAIL, "the command did not answer");
		def.handler(std::move(args), [&result](const ret_t &r) { result = r; });
		drain();
		return result;
	}

	std::vector<qarn_event> fired(t_event type) const
	{
		std::vector<qarn_event> out;
		for (const qarn_event &event : events)
			if (event.type == type)
				out.push_back(event);
		return out;
	}

	std::vector<backend_request> auth_requests(const std::string &path) const
	{
		std::vector<backend_request> out;
		for (backend_request &r : backend->requests("auth"))
			if (r.path == path)
				out.push_back(std::move(r));
		return out;
	}

	qarn_error_t error(int32_t code) { return error_record(*errors, code); }

	// Every credential the test saw go by, whole, and the parts of them a
	// careless record would show.
	void expect_no_secret_logged()
	{
		std::set<std::string> secrets{SECRET, LEGACY_TOKEN};
		for (const std::string &token : stored)
			secrets.insert(token);
		for (const std::string &token : held_tokens)
			secrets.insert(token);
		for (const backend_request &r : backend->requests("auth")) {
			const std::string bearer = r.header("authorization");
			if (bearer.rfind("Bearer ", 0) == 0)
				secrets.insert(bearer.substr(7));
			if (r.path == "/auth" && !r.body.empty()) {
				const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
				if (body.is_object()) {
					secrets.insert(body.value("username", ""));
					secrets.insert(body.value("password", ""));
				}
			}
		}
		std::set<std::string> fragments;
		for (const std::string &secret : secrets) {
			if (secret.size() < 12 || secret == DEVICE)
				continue;
			fragments.insert(secret);
			// A JWT's signature and a legacy token's or secret's head.
			fragments.insert(secret.substr(secret.size() - 12));
			if (secret.find('.') == std::string::npos)
				fragments.insert(secret.substr(0, 5));
		}
		for (const captured_log::record &record : logs.records())
			for (const std::string &fragment : fragments)
				EXPECT_EQ(record.text.find(fragment), std::string::npos)
					<< "a record shows a credential: " << record.text;
	}

	static inline std::unique_ptr<backend_peer> backend;
	captured_log logs;
	qarn_auth *auth = nullptr;
	recording_zone *zone = nullptr;
	std::vector<qarn_event> events;
	int zone_polls = 0;
	std::string host_token;
	std::vector<std::string> stored;
	std::vector<std::string> held_tokens;
	// The result of each sign-in task run, in order.
	std::vector<ret_t> signin_results;
};

} // namespace qarn::test
