#pragma once

// An application with the real scrobbler, timeline, request manager and
// task manager, a sound zone, an access token and a playback plan that holds
// a playback token, against the radio and playback services of the loopback
// back end over TLS with the test CA, which record every body they receive.

#include "qarn/config.h"
#include "qarn/interfaces/playback_plan_interface.h"
#include "qarn/playback_messages/playback_plan.h"
#include "qarn/request/request_modules.h"
#include "qarn/scrobbler/scrobbler.h"
#include "qarn/timeline/entry_filter.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/playback_api/playback_service_fixture.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/qarn/task_fixture.h"
#include "tests/qarn/timeline/fake_future.h"
#include "tests/qarn/timeline/timeline_fixture.h"
#include "tests/support/emulation.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <memory>
#include <string>
#include <vector>

namespace qarn::test {

// The plan module as the playback-event service sees it: its token, and the
// plans it was offered.
class scrobble_test_plan final : public qarn_module_instance, public qarn_playback_plan_interface {
public:
	scrobble_test_plan() : qarn_module_instance(MODULE_PLAYBACK_PLAN, "playback_plan") {}

	ret_t queue_tracks(const std::vector<std::string> &, bool) override { return {}; }
	ret_t clear_queue() override { return {}; }
	ret_t set_queue(const std::vector<std::string> &, bool) override { return {}; }
	qarn_future_provider &get_future_provider() noexcept override { return provider; }
	std::optional<std::string> get_playback_session_id() const override { return session_id; }
	std::optional<qarn_jwt_token> get_playback_credentials() const override { return token; }
	ret_t post_playback_plan(const playback_plan &plan, time_point_ns, const plan_session_mark &sent_under,
				 qarn_ffl) override
	{
		posted_plan_versions.push_back(plan.version);
		posted_sent_under.push_back(sent_under.session_id);
		// What the plan module asks before it takes a plan.
		posted_while_entries_pending.push_back(scrobbler != nullptr &&
						       scrobbler->has_pending_scrobbles(qarn_timeline_entry_vesk_filter()));
		return {};
	}

	fake_future_provider provider;
	std::optional<qarn_jwt_token> token;
	std::optional<std::string> session_id;
	std::vector<int32_t> posted_plan_versions;
	// The session each posted plan's report was sent under.
	std::vector<std::optional<std::string>> posted_sent_under;
	// Whether plan entries still waited to be reported as each came.
	std::vector<bool> posted_while_entries_pending;
	qarn_scrobbler_interface *scrobbler = nullptr;
};

inline ret_t make_scrobble_test_plan(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<scrobble_test_plan>();
	return {};
}

inline const qarn_module_descriptor scrobble_test_plan_descriptor{"playback_plan", MODULE_PLAYBACK_PLAN,
								  make_scrobble_test_plan};

class scrobbler_fixture : public task_fixture {
protected:
	static constexpr int32_t SCROBBLE_ERROR = 25;
	// 2023-11-14T22:13:20Z on the wall clock.
	static constexpr time_point_ns T0 = 1700000000 * NS_PER_SEC;

	static void SetUpTestSuite()
	{
		nlohmann::json scenario = backend_peer::scenario_file("qarn/playback_api/playback_scenario.json");
		scenario["zones"] = {{"zone", nlohmann::json::object()}};
		peer = std::make_unique<backend_peer>(scenario);
	}

	static void TearDownTestSuite() { peer.reset(); }

	void SetUp() override
	{
		app_fixture::SetUp();
		peer->reset();
		start();
	}

	qarn_module_table module_table() override
	{
		qarn_module_table table = framework_table();
		register_request_modules(table);
		qarn_register(table, fake_auth_descriptor);
		qarn_register(table, fake_soundzone_descriptor);
		qarn_register(table, timezone_module_descriptor);
		qarn_register(table, timeline_module_descriptor);
		qarn_register(table, fake_descriptor<MODULE_PLAYBACK>);
		qarn_register(table, fake_track_db_descriptor);
		qarn_register(table, scrobble_test_plan_descriptor);
		qarn_register(table, scrobbler_module_descriptor);
		return table;
	}

	// A started application over the session file in dir, as after a boot.
	void start(const std::function<void(qarn_config &)> &configure = {})
	{
		app = make_app(module_table());
		qarn_config &config = app->get_config();
		config.set_string(config_level::ARGUMENT, peer->url("radio"), "radio_host", nullptr);
		config.set_string(config_level::ARGUMENT, peer->url("vesk"), "vesk_host", nullptr);
		config.set_string(config_level::ARGUMENT, "testplatform", "platform", nullptr);
		if (configure)
			configure(config);
		prepare(*app);
		auth = app->find<fake_auth>();
		auth->token = "tok-player";
		ASSERT_FALSE(app->start());
		(void)app->get_session()->report_web_request_status(true, qarn_now(), QARN_FFL);
		drain();
		scrobbler = app->find<qarn_scrobbler>();
		timeline = app->find<qarn_timeline>();
		zone = app->find<fake_soundzone>();
		plan = app->find<scrobble_test_plan>();
		plan->token = qarn_jwt_token(scenario_playback_token);
		plan->scrobbler = scrobbler;
		seen_at_start = peer->requests().size();
	}

	void restart()
	{
		quit_and_shut_down(*app);
		app.reset();
		start();
	}

	void enable_plan() { app->get_config().set_int(config_level::ARGUMENT, 1, "target_playback_plan_version", nullptr); }

	// A played entry of the local scheduler, without a scrobble id yet.
	static qarn_timeline_entry played(const std::string &track, timeline_flag extra = timeline_flag::None)
	{
		using enum timeline_flag;
		qarn_timeline_entry entry(radio_entry);
		entry.track_id = qarn_track_id(track);
		entry.flags = Started | Stopped | Played | ScrobblePending | extra;
		entry.playback_start = T0;
		entry.played_time = 61900 * NS_PER_MS;
		entry.duration = 200 * NS_PER_SEC;
		entry.timeline_hash = 0x04030201;
		entry.bitrate = bitrate_t::HIGH;
		std::snprintf(entry.content_type, sizeof entry.content_type, "%s", "audio/ogg");
		std::snprintf(entry.channel_id, sizeof entry.channel_id, "%s", "ch-1");
		std::snprintf(entry.channel_name, sizeof entry.channel_name, "%s", "Morning");
		std::snprintf(entry.collection_id, sizeof entry.collection_id, "%s", "ch-1");
		entry.channel_type = qarn_channel_type::SCHEDULE;
		return entry;
	}

	// A plan entry with pending stop events at the given times (ms).
	static qarn_timeline_entry plan_entry(const std::string &track, std::optional<std::string> item,
					      std::vector<int> times)
	{
		using enum timeline_flag;
		qarn_timeline_entry entry{config_dependent_data(vesk_data(scenario_playback_token))};
		entry.track_id = qarn_track_id(track);
		entry.item_id = std::move(item);
		entry.flags = Started | Stopped | Played | ScrobblePending;
		entry.playback_start = T0;
		for (int t : times)
			entry.playback_events.add(std::make_unique<qarn_playback_event_stop>(
				T0 + t * NS_PER_MS, t * NS_PER_MS, 1, std::nullopt));
		return entry;
	}

	// The events of each ReportPlayback the playback service received.
	std::vector<nlohmann::json> reports() const
	{
		std::vector<nlohmann::json> out;
		for (const backend_request &r : since_start("vesk")) {
			const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
			if (body.value("operationName", "") == "ReportPlayback")
				out.push_back(body.value("variables", nlohmann::json::object())
						      .value("input", nlohmann::json::object()));
			EXPECT_TRUE(r.problems.empty()) << nlohmann::json(r.problems).dump();
		}
		return out;
	}

	void append(const qarn_timeline_entry &entry)
	{
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		ASSERT_FALSE(timeline->get_entries().append_entry(entry));
	}

	// Real time: each report is a TLS exchange with the back end, which the
	// device build's emulator stretches.
	static constexpr duration_ns REPORT_BOUND = 30 * NS_PER_SEC;
	template <typename F>
	bool run_until(F done)
	{
		return task_fixture::run_until(done, REPORT_BOUND);
	}
	ret_t run_task() { return task_fixture::run_task(qarn_scrobbler::TASK, REPORT_BOUND); }

	// Runs until a run finds nothing left (or a bound of runs); the results.
	std::vector<ret_code_t> run_all(int bound = 100)
	{
		std::vector<ret_code_t> codes;
		for (int i = 0; i < bound; ++i) {
			const ret_t r = run_task();
			codes.push_back(r ? r->get_code() : T_OK);
			if (r && r->get_code() == FAIL_NO_TRACK_FOUND)
				break;
		}
		return codes;
	}

	// The bodies the radio service received since the start, in order.
	std::vector<nlohmann::json> radio_bodies(int status = 0) const
	{
		std::vector<nlohmann::json> out;
		for (const backend_request &r : since_start("radio"))
			if (status == 0 || r.status == status)
				out.push_back(nlohmann::json::parse(r.body, nullptr, false));
		return out;
	}

	std::vector<backend_request> since_start(const std::string &service) const
	{
		std::vector<backend_request> out;
		const std::vector<backend_request> all = peer->requests();
		for (size_t i = seen_at_start; i < all.size(); ++i)
			if (all[i].service == service)
				out.push_back(all[i]);
		return out;
	}

	// The track ids of the bodies, in order.
	std::vector<std::string> reported_tracks(int status = 0) const
	{
		std::vector<std::string> out;
		for (const nlohmann::json &body : radio_bodies(status))
			out.push_back(body.value("track_id", ""));
		return out;
	}

	// The entry of the main window with that track.
	qarn_timeline_entry *find_entry(const std::string &track)
	{
		for (qarn_timeline_entry &entry : timeline->get_entries())
			if (entry.track_id.view() == track)
				return &entry;
		return nullptr;
	}

	static void script_radio(int status, int times = 1, const nlohmann::json &extra = nlohmann::json::object())
	{
		nlohmann::json rule = {{"service", "radio"},
				       {"path", "/sound_zones/zone/scrobbled_tracks"},
				       {"status", status},
				       {"json", {{"error", "scripted"}}},
				       {"times", times}};
		rule.update(extra);
		peer->script(rule);
	}

	qarn_scrobbler *scrobbler = nullptr;
	qarn_timeline *timeline = nullptr;
	fake_auth *auth = nullptr;
	fake_soundzone *zone = nullptr;
	scrobble_test_plan *plan = nullptr;
	size_t seen_at_start = 0;

	static inline std::unique_ptr<backend_peer> peer;
};

} // namespace qarn::test
