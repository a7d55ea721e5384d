// Every field the player reads from the live updates of the playback
// service, given each value a broken or hostile service might send in its
// place (the wrong type, null, numbers beyond 32 and 64 bits, negative, at
// a double's end) or left out, on the real live connection of the loopback
// back end: what reads is delivered, the rest refused with one record per
// subscription however many there are, and the connection lives on. The
// service sends at the rate the connection's budget allows.

#include "qarn/graphql_ws/graphql_transport_ws.h"
#include "tests/qarn/playback_api/bad_field_values.h"
#include "tests/qarn/playback_api/playback_service_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/held_clocks.h"

#include <map>
#include <set>

namespace qarn::test {
namespace {

using json = nlohmann::json;

struct update_kind {
	const char *field;
	json valid;
	std::vector<read_field> fields;
};

class playback_live_field_test : public playback_service_test {};

TEST_F(playback_live_field_test, EachFieldOfEachUpdateTakesWhatReadsAndRefusesTheRestWithOneRecord)
{
	const json scenario = backend_peer::scenario_file("qarn/playback_api/playback_scenario.json");
	const json item = scenario["playback"]["session"]["playbackPlan"]["items"][0];
	const std::vector<update_kind> kinds = {
		{"sessionChangeUpdates",
		 {{"sessionId", "session-2"}, {"token", scenario_playback_token}, {"replyTo", "r"}},
		 {{"/sessionId", field_kind::session_id}, {"/token", field_kind::text}, {"/replyTo", field_kind::text}}},
		{"playbackPlanUpdates", {{"replyTo", "r"}}, {{"/replyTo", field_kind::text}}},
		{"pausedUpdates",
		 {{"paused", true}, {"replyTo", "r"}},
		 {{"/paused", field_kind::boolean}, {"/replyTo", field_kind::text}}},
		{"volumeUpdates",
		 {{"volume", 35}, {"replyTo", "r"}},
		 {{"/volume", field_kind::int32}, {"/replyTo", field_kind::text}}},
		{"transitionUpdates",
		 {{"to", item}, {"replyTo", "r"}},
		 {{"/to", field_kind::object},
		  {"/to/id", field_kind::text},
		  {"/to/playable", field_kind::object},
		  {"/to/playable/__typename", field_kind::text},
		  {"/to/playable/durationMs", field_kind::length},
		  {"/to/playable/title", field_kind::optional_text},
		  {"/to/resource", field_kind::optional_object},
		  {"/to/resource/downloadUrl", field_kind::lenient},
		  {"/to/nextIndexOptions", field_kind::list},
		  {"/to/previousIndex", field_kind::optional_int32},
		  {"/to/settings/volume", field_kind::int32},
		  {"/to/settings/gain", field_kind::gain},
		  {"/to/validFrom", field_kind::optional_text},
		  {"/to/origin", field_kind::optional_object},
		  {"/to/origin/id", field_kind::text},
		  {"/replyTo", field_kind::text}}},
		{"playbackPositionUpdates",
		 {{"positionMs", 2500}, {"replyTo", "r"}},
		 {{"/positionMs", field_kind::milliseconds}, {"/replyTo", field_kind::text}}},
	};

	// Each kind's broken payloads in runs that the connection's budget takes
	// at once (the service sends a subscription's updates as it subscribes),
	// each run ended by a valid one that shows it was all read. Each case
	// names itself in its reply text.
	constexpr size_t RUN = qarn_graphql_connection_ws::MESSAGE_BUDGET.burst / 2;
	struct update_run {
		const char *field;
		json list = json::array();
		std::string end;
	};
	std::vector<update_run> runs;
	std::map<std::string, std::set<std::string>> expected;
	for (const update_kind &kind : kinds) {
		const auto end_run = [&](std::string end) {
			json valid = kind.valid;
			valid["replyTo"] = end;
			runs.back().list.push_back({{"data", {{kind.field, valid}}}});
			runs.back().end = end;
			expected[kind.field].insert(std::move(end));
		};
		runs.push_back({kind.field, json::array(), {}});
		// Results of another shape than the protocol's: none reads.
		for (const char *result : {"5", "\"x\"", "null", "[]", "{\"data\":5}", "{\"data\":[]}"})
			runs.back().list.push_back(json::parse(result));
		for (const read_field &field : kind.fields) {
			for (const bad_value &bad : bad_values()) {
				if (runs.back().list.size() == RUN) {
					end_run("end of run " + std::to_string(runs.size()));
					runs.push_back({kind.field, json::array(), {}});
				}
				const std::string name = std::string(field.pointer) + " " + bad.name;
				json valid = kind.valid;
				valid["replyTo"] = name;
				const json event = with_bad_value(std::move(valid), field, bad);
				runs.back().list.push_back({{"data", {{kind.field, event}}}});
				if (reads(field.kind, bad.name))
					expected[kind.field].insert(name);
			}
		}
		end_run("last");
	}

	// The service at its rate: a run at once, then a quiet spell that makes
	// the budget whole again, on the held clocks.
	held_clocks held;
	captured_log log;
	int acknowledged = 0;
	int closed = 0;
	playback->connect([&] { ++acknowledged; }, [&](const ret_t &) { ++closed; }, scenario_playback_token);
	run_until([&] { return acknowledged > 0; });
	ASSERT_EQ(acknowledged, 1);

	std::map<std::string, std::set<std::string>> got;
	const auto take = [&](const char *field) {
		return [&, field](auto event) { got[field].insert(event.reply_to); };
	};
	int failures = 0;
	const auto failed = [&](const ret_t &) { ++failures; };
	const auto subscribe = [&](const std::string &field) {
		if (field == "sessionChangeUpdates")
			return playback->subscribe_to_session_change_updates(take("sessionChangeUpdates"), failed);
		if (field == "playbackPlanUpdates")
			return playback->subscribe_to_playback_plan(take("playbackPlanUpdates"), failed);
		if (field == "pausedUpdates")
			return playback->subscribe_to_paused_updates(take("pausedUpdates"), failed);
		if (field == "volumeUpdates")
			return playback->subscribe_to_volume_updates(take("volumeUpdates"), failed);
		if (field == "transitionUpdates")
			return playback->subscribe_to_transition_updates(take("transitionUpdates"), failed);
		return playback->subscribe_to_playback_position_updates(take("playbackPositionUpdates"), failed);
	};
	std::vector<qarn_graphql_subscription> handles;
	for (const update_run &run : runs) {
		SCOPED_TRACE(run.end);
		advance_clocks(static_cast<duration_ns>(qarn_graphql_connection_ws::MESSAGE_BUDGET.burst) *
			       qarn_graphql_connection_ws::MESSAGE_BUDGET.spacing);
		peer->update({{"playback", {{"updates", {{run.field, run.list}}}}}});
		handles.push_back(subscribe(run.field));
		run_until([&] { return got[run.field].count(run.end) > 0 || closed > 0; });
		// Not an early return: the connection's functions hold this scope.
		EXPECT_EQ(got[run.field].count(run.end), 1U) << run.field;
		if (closed > 0)
			break;
	}
	drain();

	for (const update_kind &kind : kinds) {
		SCOPED_TRACE(kind.field);
		EXPECT_EQ(got[kind.field], expected[kind.field]);
	}
	EXPECT_EQ(failures, 0) << "a refused update ends no subscription";
	EXPECT_EQ(closed, 0);
	EXPECT_EQ(playback->get_connection_state(), 2);
	EXPECT_EQ(log.texts(LOG_GRAPHQL, log_severity::ERROR).size(), runs.size())
		<< "one record for each subscription's refusals";
}

} // namespace
} // namespace qarn::test
