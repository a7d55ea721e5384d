// Every field the player reads from the replies of the playback service
// (the query Me with its session, settings, source, plan, status, items and
// next-item options; the play-from answer and its transition; the client
// registration), given each value of bad_field_values.h, as the service's
// scripted reply: a reply that reads succeeds, any other fails with
// FAIL_BAD_DATA and one record, and the player goes on.

#include "tests/qarn/playback_api/bad_field_values.h"
#include "tests/qarn/playback_api/playback_service_fixture.h"
#include "tests/support/captured_log.h"

namespace qarn::test {
namespace {

using json = nlohmann::json;

// One operation whose reply is read, and the fields its reader reads.
struct reply_kind {
	// Used twice: it selects the call in run() and is the operationName by which the peer matches
	// its scripted reply.
	const char *operation_name;
	// The key under data that holds the reply.
	const char *field;
	// A reply that reads as it stands. Each case changes one field in a copy, so a failure can
	// only come from that field.
	json valid;
	std::vector<read_field> fields;
};

class playback_reply_field_test : public playback_service_test {
protected:
	// The operation once, against the reply scripted for it: whether it
	// succeeded, and its failure otherwise.
	ret_t run(const std::string &operation)
	{
		// The callbacks refer to these locals, so run() must not return before the operation has
		// answered.
		int successes = 0;
		int failures = 0;
		ret_t failure;
		auto on_error = [&](ret_t r) {
			++failures;
			failure = std::move(r);
		};
		// Takes any type, since the three operations deliver different results and only the fact
		// of success counts here.
		const auto on_success = [&](auto) { ++successes; };
		// Any name other than the first two falls through to the client registration, so a new
		// kind in the table needs a branch of its own. The registration goes through control and
		// passes no token.
		if (operation == "Me")
			playback->query_me(std::nullopt, on_success, on_error, token(), QARN_FFL);
		else if (operation == "PlayFrom")
			playback->play_from(qarn_playback_source_schedule_input{"s"}, false, on_success, on_error, token(),
					    QARN_FFL);
		else
			control->create_playback_client("zone-1", qarn_client_info{}, "c", on_success, on_error, QARN_FFL);
		// Waits for the first answer, then drains so that a second one would be counted too: an
		// operation must answer exactly once, by success or by failure.
		run_until([&] { return successes + failures > 0; });
		drain();
		EXPECT_EQ(successes + failures, 1);
		// An empty ret_t reads as false and stands for success.
		return failures > 0 ? failure : ret_t{};
	}
};

TEST_F(playback_reply_field_test, EachFieldOfEachReplyTakesWhatReadsAndFailsTheRestWithOneRecord)
{
	const json scenario = backend_peer::scenario_file("qarn/playback_api/playback_scenario.json");
	json session = scenario["playback"]["session"];
	// A reference into session, so cutting the items below changes the session that the Me reply
	// carries.
	json &plan = session["playbackPlan"];
	// One item is enough for the pointers that go through items/0.
	plan["items"] = json::array({plan["items"][0]});
	const json item = plan["items"][0];
	// The pointers start below the reply's field: /session/playbackPlan/version is
	// data.me.session.playbackPlan.version in the full reply. The plan is gone through in detail
	// under Me, and PlayFrom repeats only its version.
	const std::vector<reply_kind> kinds = {
		{"Me",
		 "me",
		 {{"id", "client-1"}, {"session", session}},
		 {{"/id", field_kind::text},
		  {"/session", field_kind::optional_object},
		  {"/session/id", field_kind::text},
		  {"/session/settings", field_kind::object},
		  {"/session/settings/playbackOrder", field_kind::lenient},
		  {"/session/settings/availablePlaybackOrders", field_kind::optional_object},
		  {"/session/playingFrom", field_kind::optional_object},
		  {"/session/playingFrom/__typename", field_kind::text},
		  {"/session/playingFrom/id", field_kind::text},
		  {"/session/playbackPlan", field_kind::optional_object},
		  {"/session/playbackPlan/version", field_kind::int32},
		  {"/session/playbackPlan/currentItemIndex", field_kind::optional_int32},
		  {"/session/playbackPlan/previousItemIndex", field_kind::optional_int32},
		  {"/session/playbackPlan/nextItemIndexOptions", field_kind::list},
		  {"/session/playbackPlan/nextItemIndexOptions/0/index", field_kind::int32},
		  {"/session/playbackPlan/nextItemIndexOptions/0/validFrom", field_kind::optional_text},
		  {"/session/playbackPlan/status", field_kind::optional_object},
		  {"/session/playbackPlan/status/paused", field_kind::boolean},
		  {"/session/playbackPlan/status/progressMs", field_kind::length},
		  {"/session/playbackPlan/items", field_kind::list},
		  {"/session/playbackPlan/items/0/playable/durationMs", field_kind::length},
		  {"/session/playbackPlan/items/0/settings/gain", field_kind::gain},
		  {"/session/playbackPlan/items/0/validTo", field_kind::optional_text}}},
		{"PlayFrom",
		 "playFrom",
		 {{"status", "OK"}, {"playbackPlan", plan}, {"transitionTo", item}},
		 {{"/status", field_kind::text},
		  {"/playbackPlan", field_kind::object},
		  {"/playbackPlan/version", field_kind::int32},
		  {"/transitionTo", field_kind::optional_object},
		  {"/transitionTo/playable/durationMs", field_kind::length},
		  {"/transitionTo/settings/volume", field_kind::int32}}},
		{"CreatePlaybackClient",
		 "createPlaybackClient",
		 {{"id", "client-1"}, {"token", scenario_playback_token}},
		 {{"/id", field_kind::text}, {"/token", field_kind::text}}},
	};
	for (const reply_kind &kind : kinds) {
		for (const read_field &field : kind.fields) {
			for (const bad_value &bad : bad_values()) {
				SCOPED_TRACE(std::string(kind.operation_name) + " " + field.pointer + " " + bad.name);
				// The status is 200 in every case, so a failure comes from reading the body and
				// not from the HTTP answer.
				peer->script({{"service", "vesk"},
					      {"request_json", {{"operationName", kind.operation_name}}},
					      {"status", 200},
					      {"json", {{"data", {{kind.field, with_bad_value(kind.valid, field, bad)}}}}}});
				// A fresh log for each case, which lets the record count below stand for this
				// reply alone.
				captured_log log;
				const ret_t result = run(kind.operation_name);
				const std::vector<std::string> errors = log.texts(LOG_GRAPHQL, log_severity::ERROR);
				// The field's kind decides whether the value should read. If so, the operation
				// succeeds and logs no error; otherwise it fails once, with one record.
				if (reads(field.kind, bad.name)) {
					EXPECT_FALSE(result) << ret_to_string(result);
					EXPECT_TRUE(errors.empty());
					continue;
				}
				EXPECT_EQ(ret_code(result), FAIL_BAD_DATA) << ret_to_string(result);
				EXPECT_NE(ret_to_string(result).find("Unable to deserialize response"), std::string::npos)
					<< ret_to_string(result);
				EXPECT_EQ(errors.size(), 1U);
			}
		}
	}
}

} // namespace
} // namespace qarn::test
