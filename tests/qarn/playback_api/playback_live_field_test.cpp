// Every field the player reads from the live updates of the playback
// service, given each value a broken or hostile service might send in its
// place (the wrong type, null, numbers beyond 32 and 64 bits, negative, at
// a double's end) or left out, on the real live connection of the loopback
// back end: what reads is delivered, the rest refused with one record per
// subscription however many there are, and the connection lives on.

#include "tests/qarn/playback_api/bad_field_values.h"
#include "tests/qarn/playback_api/playback_service_fixture.h"
#include "tests/support/captured_log.h"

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

	// Each kind's broken payloads, then a valid one that shows they were
	// all read.
	// Each case names itself in its reply text.
	json updates = json::object();
	std::map<std::string, std::set<std::string>> expected;
	size_t expected_total = 0;
	for (const update_kind &kind : kinds) {
		json list = json::array();
		for (const read_field &field : kind.fields) {
			for (const bad_value &bad : bad_values()) {
				const std::string name = std::string(field.pointer) + " " + bad.name;
				json valid = kind.valid;
				valid["replyTo"] = name;
				const json event = with_bad_value(std::move(valid), field, bad);
				list.push_back({{"data", {{kind.field, event}}}});
				if (reads(field.kind, bad.name))
					expected[kind.field].insert(name);
			}
		}
		json last = kind.valid;
		last["replyTo"] = "last";
		list.push_back({{"data", {{kind.field, last}}}});
		expected[kind.field].insert("last");
		expected_total += expected[kind.field].size();
		updates[kind.field] = list;
	}
	peer->update({{"playback", {{"updates", updates}}}});

	captured_log log;
	int acknowledged = 0;
	int closed = 0;
	playback->connect([&] { ++acknowledged; }, [&](const ret_t &) { ++closed; }, scenario_playback_token);
	run_until([&] { return acknowledged > 0; });
	ASSERT_EQ(acknowledged, 1);

	std::map<std::string, std::set<std::string>> got;
	size_t total = 0;
	const auto take = [&](const char *field) {
		return [&, field](auto event) {
			got[field].insert(event.reply_to);
			++total;
		};
	};
	int failures = 0;
	const auto failed = [&](const ret_t &) { ++failures; };
	std::vector<qarn_graphql_subscription> handles;
	handles.push_back(playback->subscribe_to_session_change_updates(take("sessionChangeUpdates"), failed));
	handles.push_back(playback->subscribe_to_playback_plan(take("playbackPlanUpdates"), failed));
	handles.push_back(playback->subscribe_to_paused_updates(take("pausedUpdates"), failed));
	handles.push_back(playback->subscribe_to_volume_updates(take("volumeUpdates"), failed));
	handles.push_back(playback->subscribe_to_transition_updates(take("transitionUpdates"), failed));
	handles.push_back(playback->subscribe_to_playback_position_updates(take("playbackPositionUpdates"), failed));
	run_until([&] {
		size_t lasts = 0;
		for (const auto &[field, replies] : got)
			lasts += replies.count("last");
		return lasts == kinds.size();
	});
	drain();

	for (const update_kind &kind : kinds) {
		SCOPED_TRACE(kind.field);
		EXPECT_EQ(got[kind.field], expected[kind.field]);
	}
	EXPECT_EQ(failures, 0) << "a refused update ends no subscription";
	EXPECT_EQ(closed, 0);
	EXPECT_EQ(playback->get_connection_state(), 2);
	EXPECT_EQ(log.texts(LOG_GRAPHQL, log_severity::ERROR).size(), kinds.size())
		<< "one record for each subscription's refusals";
}

} // namespace
} // namespace qarn::test
