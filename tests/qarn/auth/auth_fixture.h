#pragma once

// The session fixture with the real authentication module in place of its
// stand-in, a sound zone that takes the zone id of the sign-in's reply, and
// the host's store of the pairing token; the auth host is the suite's
// loopback back end. The first sign-in waits for the test, the task clock
// is the test's (its wall time starts at the real one, as the back end's
// tokens do), and every log record of a test is scanned at its end for a
// token or the secret.

#include "qarn/auth/auth.h"
#include "qarn/request/request_auth.h"
#include "qarn/request/request_manager.h"
#include "qarn/util/promise.h"
#include "tests/qarn/session/session_fixture.h"
#include "tests/support/captured_log.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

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
	void get_device_json(json_object *out) override { json_add_string(out, "device_type", "shop-box"); }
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

class auth_fixture : public session_fixture {
protected:
	static void SetUpTestSuite() { backend = std::make_unique<backend_peer>(identity_world()); }
	static void TearDownTestSuite() { backend.reset(); }

	void SetUp() override
	{
		session_fixture::SetUp();
		backend->reset();
		clock.wall = qarn_now();
	}
	void TearDown() override
	{
		session_fixture::TearDown();
		set_clock_offset(0);
		expect_no_secret_logged();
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
		session_fixture::start([&](qarn_application &a) {
			qarn_config &config = a.get_config();
			config.set_string(config_level::ARGUMENT, DEVICE, "device_id", nullptr);
			config.set_string(config_level::ARGUMENT, SECRET, "vendor_secret", nullptr);
			config.set_int(config_level::ARGUMENT, 3600, "postpone_auth_secs", nullptr);
			if (configure)
				configure(config);
			a.add_event_listener("auth-test", [this](const qarn_event &event) {
				const auto *done = std::get_if<std::string>(&event.data);
				if (event.type == TASK_DONE && done != nullptr && *done == qarn_auth::AUTHENTICATE_TASK)
					signin_results.push_back(task(qarn_auth::AUTHENTICATE_TASK)->last_result);
				if (event.type == QARN_ACCESS_TOKEN_UPDATED)
					if (std::optional<std::string> held = module->get_qarn_access_token())
						held_tokens.push_back(*held);
				return ret_t{};
			});
		});
		module = app->find<qarn_auth>();
		records = app->find<recording_zone>();
		tm->register_task(make_task_def(qarn_auth::POLL_SOUNDZONE_TASK, 3600 * SEC, 3600 * SEC,
						[this](qarn_task_interface *, qarn_promise *, time_point_ns) {
							++zone_polls;
							return ret_t{};
						},
						0, 0, nullptr, 0));
	}

	// The host's side of the pairing token, as the session state service
	// keeps it.
	void install_host_store(std::string held = {})
	{
		host_token = std::move(held);
		module->set_soft_pair_callbacks([this] { return host_token; },
						[this](const std::string &token) {
							stored.push_back(token);
							host_token = token;
							return ret_t{};
						});
	}

	std::shared_ptr<qarn_task> task(const char *name) { return tm->get_concrete_task(name); }

	ret_t sign_in() { return run_task(qarn_auth::AUTHENTICATE_TASK); }

	// When the task runs next, from now on the task clock.
	duration_ns next_run_in(const char *name) { return task(name)->next_run - clock.steady; }

	// A request of the zone's, sent with the held token and refused with
	// 401: its response code.
	int refused_zone_request()
	{
		backend->script({{"service", "auth"}, {"path", std::string("/sound_zones/") + ZONE}, {"status", 401}});
		auto request = std::make_shared<qarn_request_auth>(app->get_config(), "/sound_zones/%s", ZONE);
		bool done = false;
		auto *root = new qarn_root_promise([&done](qarn_root_promise *, const ret_t &) { done = true; }, QARN_FFL);
		EXPECT_FALSE(app->find<qarn_request_manager_interface>()->perform_promise(request, root, QARN_FFL));
		root->resolve({});
		EXPECT_TRUE(run_until([&] { return done; }));
		return request->resp.resp_code;
	}

	std::vector<backend_request> auth_requests(const std::string &path) const
	{
		std::vector<backend_request> out;
		for (backend_request &r : backend->requests("auth"))
			if (r.path == path)
				out.push_back(std::move(r));
		return out;
	}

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

	captured_log logs;
	qarn_auth *module = nullptr;
	recording_zone *records = nullptr;
	int zone_polls = 0;
	std::string host_token;
	std::vector<std::string> stored;
	std::vector<std::string> held_tokens;
	// The result of each sign-in task run, in order.
	std::vector<ret_t> signin_results;
};

} // namespace qarn::test
