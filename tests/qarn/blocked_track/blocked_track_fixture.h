#pragma once

// An application with the real blocked-tracks module, task manager, command
// registry, session and request manager, a sound zone and an access token,
// against the zone's blocked-tracks resource of the loopback back end over
// TLS with the test CA, which records every request it saw.

#include "qarn/blocked_track/blocked_track.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/request/request_modules.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/qarn/task_fixture.h"
#include "tests/support/socket_peers.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qarn::test {

class blocked_track_fixture : public task_fixture {
protected:
	static constexpr int32_t BLOCKED_TRACK_ERROR = 57;

	static void SetUpTestSuite()
	{
		peer = std::make_unique<backend_peer>(nlohmann::json{{"tokens", {"tok-player"}}});
	}

	static void TearDownTestSuite() { peer.reset(); }

	void SetUp() override
	{
		app_fixture::SetUp();
		start();
	}

	qarn_module_table module_table() override
	{
		qarn_module_table table = framework_table();
		register_request_modules(table);
		qarn_register(table, fake_auth_descriptor);
		qarn_register(table, fake_soundzone_descriptor);
		qarn_register(table, blocked_track_module_descriptor);
		return table;
	}

	// A started application over the session file in dir, as after a boot;
	// the back end as the suite started it.
	void start()
	{
		peer->reset();
		app = make_app(module_table());
		app->get_config().set_string(config_level::ARGUMENT, base_url(), "radio_host", nullptr);
		prepare(*app);
		blocked = app->find<qarn_blocked_track>();
		zone = app->find<fake_soundzone>();
		app->add_event_listener("blocked_track_test", [this](const qarn_event &event) {
			if (event.type == TRACK_BLOCKED || event.type == TRACK_UNBLOCKED)
				events.push_back(std::string(event_name(event.type)) + " " +
						 event.get_data<qarn_event_track>().track_id);
			if (event.type == BLOCKED_TRACKS_UPDATED)
				events.emplace_back(event_name(event.type));
			return ret_t{};
		});
		ASSERT_FALSE(app->start());
		// The session's first word on the back end is always news (it
		// announces the online state once); the tests start after it.
		(void)app->get_session()->report_web_request_status(true, qarn_now(), QARN_FFL);
		drain();
		app->find<fake_auth>()->token = "tok-player";
		// The runs that the start scheduled are the tests' to start.
		ASSERT_FALSE(tm->run_in(qarn_blocked_track::REPORT_TASK, 3600 * SEC, QARN_FFL));
		ASSERT_FALSE(tm->run_in(qarn_blocked_track::FETCH_TASK, 3600 * SEC, QARN_FFL));
		events.clear();
		seen_at_start = all_seen().size();
	}

	void restart()
	{
		quit_and_shut_down(*app);
		app.reset();
		start();
	}

	// The device's zone from now on, which the back end holds. Some zones
	// are a back end that misbehaves, by name (script_zone).
	void use_zone(const std::string &id)
	{
		{
			const std::lock_guard lock(zone->mutex);
			zone->soundzone_id = id;
		}
		if (!id.empty())
			script_zone(id);
	}

	static nlohmann::json item(const std::string &track_id, bool blocked = true)
	{
		return {{"track_id", track_id},
			{"blocked", blocked},
			{"reasons", {"r-" + track_id}},
			{"play_from", {{"id", "bk"}}}};
	}

	// "paged-<n>": n pages of two entries ("p<page>a", "p<page>b"), the
	// second of page 2 unblocked; "failpage2": page 1 of 3, then 503;
	// "nopages": one page without "pages"; "wrongpage": every page as page
	// 5 of 9; "skipitems": unreadable items between good ones; "silent":
	// echoes nothing; "notarray": an object where an array belongs;
	// "hugeobject": the same with a text of 1 MiB in the object;
	// "badelement": echoes an element without a track id; "broken": a body
	// that is no JSON; "down": 503; "endless": pages 1 to 3 each as that
	// page of a million. Any other zone is an empty one.
	static void script_zone(const std::string &id)
	{
		using json = nlohmann::json;
		json zone = {{"blocked_tracks", json::array()}};
		if (id.starts_with("paged-")) {
			for (int page = 1; page <= std::stoi(id.substr(6)); ++page)
				for (const char *half : {"a", "b"})
					zone["blocked_tracks"].push_back(
						item("p" + std::to_string(page) + half, page != 2 || *half == 'a'));
			zone["page_size"] = 2;
		} else if (id == "failpage2") {
			zone = {{"blocked_tracks", {item("f1"), item("f2"), item("f3")}}, {"page_size", 1}};
		}
		peer->update({{"zones", {{id, zone}}}});
		const std::string path = "/sound_zones/" + id + "/blocked_tracks";
		const auto rule = [&](json reply) {
			reply.update({{"service", "radio"}, {"path", path}, {"times", 0}});
			return reply;
		};
		const auto reply = [&](const char *method, json value) {
			return rule({{"method", method}, {"status", 200}, {"json", std::move(value)}});
		};
		if (id == "silent")
			peer->script(reply("POST", json::array()));
		else if (id == "notarray")
			peer->script({reply("POST", {{"track_id", "t"}}),
				      reply("GET", {{"items", {{"track_id", "t"}}}, {"page", 1}, {"pages", 1}})});
		else if (id == "hugeobject")
			peer->script({reply("POST", {{"track_id", std::string(1 << 20, 'x')}}),
				      reply("GET", {{"items", {{"track_id", std::string(1 << 20, 'x')}}},
						    {"page", 1},
						    {"pages", 1}})});
		else if (id == "badelement")
			peer->script(reply("POST", {{{"blocked", true}}}));
		else if (id == "nopages")
			peer->script(reply("GET", {{"items", {item("only")}}}));
		else if (id == "wrongpage")
			peer->script(reply("GET", {{"items", {item("w1")}}, {"page", 5}, {"pages", 9}}));
		else if (id == "skipitems")
			peer->script(reply("GET", {{"items",
						    {item("good1"), {{"blocked", true}}, 7, item(std::string(129, 'x')),
						     item("good2")}},
						   {"page", 1},
						   {"pages", 1}}));
		else if (id == "broken")
			peer->script(rule({{"status", 200},
					   {"headers", {{"Content-Type", "application/json"}}},
					   {"body", "{\"items\": ["}}));
		else if (id == "down")
			peer->script(rule({{"status", 503}, {"json", {{"error", "down"}}}}));
		else if (id == "endless")
			for (int page = 1; page <= 3; ++page)
				peer->script({{"service", "radio"},
					      {"target", path + "?page=" + std::to_string(page) + "&per_page=50"},
					      {"status", 200},
					      {"json", {{"items", {item("e" + std::to_string(page))}},
							{"page", page},
							{"pages", 1000000}}},
					      {"times", 0}});
		else if (id == "failpage2")
			peer->script({{"service", "radio"},
				      {"target", path + "?page=2&per_page=50"},
				      {"status", 503},
				      {"json", {{"error", "down"}}},
				      {"times", 0}});
	}

	static std::string base_url() { return peer->url("radio"); }

	// Runs the loop until the report that a device-side change asked for
	// has completed.
	void run_asked_report()
	{
		std::shared_ptr<qarn_task> task = tm->get_concrete_task(qarn_blocked_track::REPORT_TASK);
		// The run is told apart by its start on the test's clock.
		clock.advance(SEC);
		const time_point_ns before = task->last_run;
		EXPECT_TRUE(run_until([&] { return task->last_run != before && !task->is_running(); }));
	}

	bool device_error_set() { return device_error_is_set(*errors, BLOCKED_TRACK_ERROR); }

	// The requests the back end saw since this test's application started.
	std::vector<nlohmann::json> seen() const
	{
		std::vector<nlohmann::json> all = all_seen();
		return std::vector<nlohmann::json>(all.begin() + static_cast<std::ptrdiff_t>(seen_at_start), all.end());
	}

	// The ids of the entries in the set, in order, each with "!" when
	// unblocked and "*" when a change is still to be confirmed.
	std::vector<std::string> set_view() const
	{
		std::vector<std::string> out;
		for (const blocked_entry &entry : blocked->get_entries()) {
			std::string text(entry.track_id.view());
			if (!entry.is_blocked())
				text += "!";
			if (entry.has(ENTRY_PENDING_REPORT))
				text += "*";
			out.push_back(text);
		}
		return out;
	}

	ret_t command(const char *name, qarn_cmd_args args)
	{
		qarn_cmd_def def;
		if (ret_t r = app->find<qarn_cmd_interface>()->get_def(name, def))
			return r;
		EXPECT_EQ(def.flags, CMD_ON_APP_THREAD | CMD_FROM_PUSHER);
		int answers = 0;
		ret_t result = QARN_RET(FAIL, "no answer");
		def.handler(std::move(args), [&](const ret_t &r) {
			++answers;
			result = r;
		});
		EXPECT_EQ(answers, 1);
		return result;
	}

	qarn_blocked_track *blocked = nullptr;
	fake_soundzone *zone = nullptr;
	std::vector<std::string> events;
	size_t seen_at_start = 0;

	static inline std::unique_ptr<backend_peer> peer;

private:
	// The radio service's requests: the method, the target, the bearer and
	// the body as JSON (null for none).
	static std::vector<nlohmann::json> all_seen()
	{
		std::vector<nlohmann::json> out;
		for (const backend_request &r : peer->requests("radio")) {
			const nlohmann::json body =
				r.body.empty() ? nlohmann::json() : nlohmann::json::parse(r.body, nullptr, false);
			out.push_back({{"method", r.method},
				       {"target", r.target},
				       {"auth", r.header("authorization")},
				       {"body", body}});
		}
		return out;
	}
};

} // namespace qarn::test
