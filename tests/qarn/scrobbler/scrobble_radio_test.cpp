// The scrobbled-tracks reports against the radio service of the loopback
// back end: the bodies field by field, the order, and what each answer does
// to the entry.

#include "qarn/request/circuit_breaker.h"
#include "qarn/scrobbler/scrobble_service_radio.h"
#include "qarn/service_hosts.h"
#include "qarn/timeline/entry_filter.h"
#include "qarn/util/base64.h"
#include "tests/qarn/scrobbler/scrobbler_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/held_clocks.h"
#include "tests/support/log_search.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

using namespace qarn;
using namespace qarn::test;
using enum timeline_flag;
using json = nlohmann::json;

namespace {

class ScrobbleRadio : public scrobbler_fixture {};

// Each report is one TLS exchange, some 20-50 ms in the sanitizer build, so
// the suite drains 2,000; SCROBBLE_DRAIN_COUNT=15000 drains the store's
// built-in cap (about ten minutes there).
int stored_drain_count()
{
	const char *count = std::getenv("SCROBBLE_DRAIN_COUNT");
	return count != nullptr ? std::atoi(count) : 2000;
}

struct body_case {
	const char *what;
	qarn_timeline_entry entry;
	bool queued_collection;
	json expected;
};

json base_body(const std::string &track)
{
	return {{"audio_format", "audio/ogg"},
		{"audio_quality", "high"},
		{"device_meta", {{"platform", "testplatform"}}},
		{"duration_played_ms", 61900},
		{"flags", {"was_streamed"}},
		{"iso8601_finished_playing_at", "20231114221421"},
		{"iso8601_started_playing_at", "20231114221320"},
		{"played_from", {{"id", "ch-1"}, {"type", "schedule"}, {"name", "Morning"}}},
		{"played_from_context", json::array()},
		{"scrobble_reasons", json::array()},
		{"track_id", track}};
}

} // namespace

TEST_F(ScrobbleRadio, BodiesCarryEachEntryFieldByField)
{
	std::vector<body_case> cases;
	{
		qarn_timeline_entry e = played("whole", Cached);
		json b = base_body("whole");
		b["flags"] = json::array();
		cases.push_back({"played whole from the cache", e, false, b});
	}
	{
		qarn_timeline_entry e = played("skipped", SkippedByUser | Fallback | DiskcacheFail);
		e.flags &= ~Played;
		json b = base_body("skipped");
		b["flags"] = {"was_skipped", "was_streamed"};
		b["scrobble_reasons"] = {"was_skipped_by_user", "fallback", "failed_diskcache"};
		cases.push_back({"skipped by the user, not played", e, false, b});
	}
	{
		qarn_timeline_entry e = played("failed", HttpFail | DecoderFail | BadTrack | StartedOffline);
		e.flags &= ~Stopped;
		e.bitrate = bitrate_t::NA;
		e.channel_type = qarn_channel_type::NONE;
		json b = base_body("failed");
		b.erase("iso8601_finished_playing_at");
		b["audio_quality"] = "unknown";
		b["played_from"]["type"] = "unknown";
		b["flags"] = {"was_offline", "was_streamed"};
		b["scrobble_reasons"] = {"failed_http", "failed_decoder", "failed_bad_track"};
		cases.push_back({"failed, still playing when reported", e, false, b});
	}
	{
		qarn_timeline_entry e = played("paused", WasPaused | WasResumed | Playing);
		std::snprintf(e.collection_id, sizeof e.collection_id, "%s", "pl-9");
		json b = base_body("paused");
		b["flags"] = {"was_paused", "was_resumed", "playing", "was_streamed"};
		b["played_from_context"] = {{{"id", "pl-9"}, {"type", "collection"}}};
		cases.push_back({"paused and resumed, from a playlist of the schedule", e, false, b});
	}
	{
		qarn_timeline_entry e = played("queued");
		std::snprintf(e.collection_id, sizeof e.collection_id, "%s", "__QueueCollection__");
		cases.push_back({"from the play queue", e, true, base_body("queued")});
	}
	for (const body_case &c : cases)
		append(c.entry);

	EXPECT_EQ(run_all().back(), FAIL_NO_TRACK_FOUND);
	const std::vector<json> bodies = radio_bodies();
	ASSERT_EQ(bodies.size(), cases.size());
	for (size_t i = 0; i < cases.size(); ++i) {
		// Newest first.
		const body_case &c = cases[cases.size() - 1 - i];
		SCOPED_TRACE(c.what);
		json body = bodies[i];
		const std::string id = body["scrobble_id"];
		ASSERT_EQ(id.size(), 12u);
		const std::string bytes = base64_decode(id, 1);
		ASSERT_EQ(bytes.size(), 9u);
		EXPECT_EQ(bytes.substr(0, 4), std::string("\x01\x02\x03\x04", 4));
		EXPECT_EQ(bytes[8], 'a');
		EXPECT_EQ(body["device_meta"]["version"], app->get_session()->get_corvo_build());
		body.erase("scrobble_id");
		body["device_meta"].erase("version");
		EXPECT_EQ(body, c.expected) << body.dump(1);
		const qarn_timeline_entry *entry = find_entry(c.entry.track_id.c_str());
		ASSERT_NE(entry, nullptr);
		EXPECT_FALSE(entry->has_any_flags(ScrobblePending | Scrobbling | ScrobbledFail));
		EXPECT_EQ(*qarn_timeline_entry_data_radio_accessor::get_radio_data(*entry), id);
	}
	for (const backend_request &r : since_start("radio")) {
		EXPECT_EQ(r.method, "POST");
		EXPECT_EQ(r.header("authorization"), "Bearer tok-player");
		EXPECT_EQ(r.status, 201);
		EXPECT_TRUE(r.problems.empty()) << json(r.problems).dump();
	}
	EXPECT_NE(json_get_string(scrobbler->get_json().get(), "last_scrobble_success_time"), "");
}

TEST_F(ScrobbleRadio, AnEntryThatWasNotPlayedIsNeverSent)
{
	qarn_timeline_entry e = played("unplayed", Skip | SkippedByChannel);
	e.flags &= ~Played;
	append(e);
	append(played("after"));
	test::captured_log logs;
	EXPECT_EQ(run_all().back(), FAIL_NO_TRACK_FOUND);
	EXPECT_EQ(reported_tracks(), std::vector<std::string>{"after"});
	const qarn_timeline_entry *entry = find_entry("unplayed");
	EXPECT_TRUE(entry->has_flags(ScrobbledFail));
	EXPECT_FALSE(entry->has_flags(ScrobblePending));
	EXPECT_EQ(count_containing(logs, "Will not scrobble entry that hasn't been played track id: unplayed"), 1u);
}

TEST_F(ScrobbleRadio, ARefusalEndsOnlyItsEntryAndAFailureIsRetriedWithTheSameId)
{
	for (const char *track : {"a", "b", "c", "d"})
		append(played(track));
	// d is refused with 409, c with 400, b meets 503 once, a the dropped
	// connection once.
	script_radio(409);
	script_radio(400);
	script_radio(503);
	script_radio(0, 1, {{"drop", true}});
	const std::vector<ret_code_t> codes = run_all();
	EXPECT_EQ(codes.back(), FAIL_NO_TRACK_FOUND);
	EXPECT_EQ(reported_tracks(), (std::vector<std::string>{"d", "c", "b", "a", "b", "a"}));
	for (const char *track : {"c", "d"}) {
		const qarn_timeline_entry *entry = find_entry(track);
		EXPECT_TRUE(entry->has_flags(ScrobbledFail)) << track;
		EXPECT_FALSE(entry->has_flags(ScrobblePending)) << track;
	}
	for (const char *track : {"a", "b"})
		EXPECT_FALSE(find_entry(track)->has_any_flags(ScrobblePending | Scrobbling | ScrobbledFail)) << track;
	// The retries carried the ids of the first tries.
	const std::vector<json> bodies = radio_bodies();
	EXPECT_EQ(bodies[2]["scrobble_id"], bodies[4]["scrobble_id"]);
	EXPECT_EQ(bodies[3]["scrobble_id"], bodies[5]["scrobble_id"]);
	EXPECT_EQ(codes[0], FAIL_BAD_DATA);
	EXPECT_EQ(codes[2], FAIL);
}

// A refusal's body is the back end's: however long, its record stays short.
TEST_F(ScrobbleRadio, AHugeRefusalMakesAShortRecord)
{
	append(played("a"));
	script_radio(400, 1, {{"json", {{"error", std::string(size_t{1} << 20, 'x')}}}});
	test::captured_log logs;
	EXPECT_EQ(run_all().front(), FAIL_BAD_DATA);
	ASSERT_GE(count_containing(logs, "Failed to scrobble track"), 1u);
	for (const test::captured_log::record &record : logs.records())
		EXPECT_LT(record.text.size(), 10'000u) << record.text.substr(0, 200);
}

TEST_F(ScrobbleRadio, NothingIsTouchedWhileNoServiceCanReport)
{
	append(played("a"));
	auth->paired = false;
	ret_t r = run_task();
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->get_code(), FAIL_UNAVAILABLE);
	EXPECT_EQ(r->get_message(), "No scrobble service is ready to scrobble");
	auth->paired = true;
	{
		const std::lock_guard lock(zone->mutex);
		zone->soundzone_id.clear();
	}
	test::captured_log logs;
	EXPECT_EQ(run_task(), nullptr);
	EXPECT_EQ(count_containing(logs, "Cannot scrobble without soundzone id"), 1u);
	// Rescheduled 5 s on.
	EXPECT_EQ(tm->get_concrete_task(qarn_scrobbler::TASK)->next_run, clock.steady + 5 * SEC);
	app->get_config().set_bool(config_level::ARGUMENT, false, "history_tracks", nullptr);
	EXPECT_EQ(run_task(), nullptr);
	EXPECT_TRUE(radio_bodies().empty());
	EXPECT_EQ(find_entry("a")->get_flags() & (ScrobblePending | Scrobbling), ScrobblePending);
}

// The store as a long offline spell leaves it: every entry reaches the back
// end once, twenty at a time through the stored window.
TEST_F(ScrobbleRadio, StoredEntriesDrainInBatchesOfTwenty)
{
	const int count = stored_drain_count();
	{
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		std::vector<qarn_timeline_entry> batch;
		for (int i = 0; i < count; ++i) {
			batch.push_back(played("s" + std::to_string(i)));
			batch.back().timeline_hash = static_cast<uint32_t>(i);
			if (batch.size() == 500 || i + 1 == count)
				timeline->get_unscrobbled_storage().persist_unscrobbled_entries(std::exchange(batch, {}));
		}
	}
	EXPECT_TRUE(run_until([&] { return !timeline->get_unscrobbled_storage().is_append_in_flight(); }));
	int runs = 0;
	size_t most_in_window = 0;
	for (; runs < count + 100; ++runs) {
		const ret_t r = run_task();
		if (r && r->get_code() == FAIL_NO_TRACK_FOUND)
			break;
		ASSERT_EQ(r, nullptr);
		most_in_window = std::max<size_t>(most_in_window, timeline->get_unscrobbled_storage().get_entries().get_count());
	}
	EXPECT_EQ(most_in_window, 20u);
	std::set<std::string> tracks, ids;
	for (const json &body : radio_bodies(201)) {
		EXPECT_TRUE(tracks.insert(body["track_id"]).second) << body["track_id"];
		EXPECT_TRUE(ids.insert(body["scrobble_id"]).second) << body["scrobble_id"];
	}
	EXPECT_EQ(tracks.size(), static_cast<size_t>(count));
	EXPECT_EQ(radio_bodies().size(), static_cast<size_t>(count));
	EXPECT_FALSE(std::filesystem::exists(app->get_session()->get_state_file_path("unscrobbled_tracks_read")));
}

// The back end keeps refusing one stored entry with 503: the others stored
// behind it still reach it, each once, and the refused one stays pending.
TEST_F(ScrobbleRadio, AStoredEntryTheBackEndKeepsFailingHoldsUpNoneBehindIt)
{
	constexpr int COUNT = 24;
	{
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		std::vector<qarn_timeline_entry> batch;
		for (int i = 0; i < COUNT; ++i) {
			batch.push_back(played("s" + std::to_string(i)));
			batch.back().timeline_hash = static_cast<uint32_t>(i);
		}
		timeline->get_unscrobbled_storage().persist_unscrobbled_entries(std::move(batch));
	}
	EXPECT_TRUE(run_until([&] { return !timeline->get_unscrobbled_storage().is_append_in_flight(); }));
	script_radio(503, 0, {{"request_json", {{"track_id", "s0"}}}});
	const auto reported = [this] {
		std::set<std::string> tracks;
		for (const json &body : radio_bodies(201))
			tracks.insert(body.value("track_id", ""));
		return tracks;
	};
	for (int run = 0; run < 3 * COUNT && reported().size() < COUNT - 1; ++run)
		(void)run_task();
	const std::set<std::string> tracks = reported();
	EXPECT_EQ(tracks.size(), static_cast<size_t>(COUNT - 1));
	EXPECT_FALSE(tracks.contains("s0"));
	EXPECT_EQ(radio_bodies(201).size(), static_cast<size_t>(COUNT - 1)) << "each reported once";
	struct any final : qarn_timeline_entry_filter {
		bool matches(const qarn_timeline_entry &) const override { return true; }
	} everything;
	EXPECT_TRUE(scrobbler->has_pending_scrobbles(everything)) << "s0 waits for the back end";
}

// The radio host's recent failures at their limit: the request layer
// refuses the report before anything is sent. The clocks move only as the
// test moves them.
class ScrobbleRadioErrorLimit : public scrobbler_fixture {
protected:
	void SetUp() override
	{
		scrobbler_fixture::SetUp();
		held_.emplace();
	}

	void TearDown() override
	{
		held_.reset();
		set_clock_offset(offset_at_start_);
		scrobbler_fixture::TearDown();
	}

	// A report refused by the full window, then move(wait of the refusal):
	// a play and the return online each start a run within a second.
	void held_reports_go_after(const std::function<void(duration_ns)> &move)
	{
		append(played("a"));
		fill_window();
		std::shared_ptr<qarn_task> task = tm->get_concrete_task(qarn_scrobbler::TASK);
		ASSERT_TRUE(ret_has_code(run_task(), FAIL_RATE_LIMIT));
		const duration_ns wait = task->next_run - clock.steady;
		ASSERT_GT(wait, 10 * SEC);
		move(wait);
		for (const qarn_event &event : {qarn_event{PLAYBACK_EVENT_ADDED, 0, QARN_FFL, {}},
						qarn_event{APP_ONLINE_STATE_CHANGED, 0, QARN_FFL, true}}) {
			SCOPED_TRACE(event.to_string());
			ASSERT_FALSE(tm->run_in(qarn_scrobbler::TASK, NS_PER_HOUR, QARN_FFL));
			ASSERT_FALSE(scrobbler->qarn_event_handler(app.get(), event));
			EXPECT_LE(task->next_run - clock.steady, SEC);
		}
	}

	qarn_circuit_breaker &breaker() { return *app->find<qarn_circuit_breaker>(); }
	void fill_window() { breaker().add(qarn_now(), HOST_RADIO, 20); }
	// When the window lets the host's requests through again (wall clock).
	time_point_ns window_passes() { return breaker().below_at(qarn_now(), HOST_RADIO, WINDOW_10MIN, 20); }

	// Moves the wall clock the limit reads, the steady clock and the task
	// manager's clock on together.
	void move_clocks(duration_ns by)
	{
		advance_clocks(by);
		clock.advance(by);
	}

	// Runs the task each time it comes due within span of now, as its
	// timer would.
	void run_due_within(duration_ns span)
	{
		std::shared_ptr<qarn_task> task = tm->get_concrete_task(qarn_scrobbler::TASK);
		const time_point_ns end = clock.steady + span;
		for (int run = 0; run < 20 && task->next_run <= end; ++run) {
			if (task->next_run > clock.steady)
				move_clocks(task->next_run - clock.steady);
			ASSERT_FALSE(tm->execute_task(*task, clock.wall));
			ASSERT_TRUE(run_until([&] { return !task->is_running(); }));
		}
	}

	// Moves the clocks on by span, running the task each time it comes due
	// on the way, as its timer would.
	void pass(duration_ns span)
	{
		std::shared_ptr<qarn_task> task = tm->get_concrete_task(qarn_scrobbler::TASK);
		const time_point_ns end = clock.steady + span;
		for (int run = 0; run < 100; ++run) {
			ASSERT_TRUE(run_until([&] { return !task->is_running(); }));
			if (task->next_run > end)
				break;
			if (task->next_run > clock.steady)
				move_clocks(task->next_run - clock.steady);
			(void)tm->execute_task(*task, clock.wall);
		}
		ASSERT_TRUE(run_until([&] { return !task->is_running(); }));
		if (end > clock.steady)
			move_clocks(end - clock.steady);
	}

	// A track boundary as the player paces it, span long: the next play
	// starts a crossfade before the one before it ends, and each of the two
	// is a playback event that asks for a run.
	void track_boundary(const qarn_timeline_entry &ended, duration_ns span)
	{
		constexpr duration_ns CROSSFADE = 5 * SEC;
		ASSERT_FALSE(app->fire_event(qarn_event{PLAYBACK_EVENT_ADDED, 0, QARN_FFL, {}}));
		drain();
		pass(CROSSFADE);
		append(ended);
		ASSERT_FALSE(app->fire_event(qarn_event{PLAYBACK_EVENT_ADDED, 0, QARN_FFL, {}}));
		drain();
		pass(span - CROSSFADE);
	}

	const duration_ns offset_at_start_ = get_clock_offset();
	std::optional<held_clocks> held_;
};

// Whether the entry has its id yet or gets it (and the session is saved
// before the report goes out), a refused report is no report: the entry
// stays pending, nothing says it was scrobbled, and once the window lets
// the host's requests through it is reported once.
TEST_F(ScrobbleRadioErrorLimit, AReportRefusedBeforeItIsSentStaysToBeReported)
{
	for (const bool has_id : {false, true}) {
		SCOPED_TRACE(has_id ? "id given before" : "new id");
		const std::string track = has_id ? "with-id" : "new-id";
		qarn_timeline_entry entry = played(track);
		if (has_id)
			entry.config_data = radio_data("AQIDBAUGBweh");
		append(entry);
		fill_window();
		test::captured_log logs;
		const ret_t refused = run_task();
		ASSERT_NE(refused, nullptr);
		EXPECT_TRUE(ret_has_code(refused, FAIL_RATE_LIMIT)) << ret_to_string(refused);
		EXPECT_EQ(count_containing(logs, "Scrobbled track"), 0u);
		EXPECT_TRUE(reported_tracks().empty() || reported_tracks().back() != track);
		EXPECT_EQ(find_entry(track)->get_flags() & (ScrobblePending | Scrobbling | ScrobbledFail),
			  ScrobblePending);

		move_clocks(window_passes() - qarn_now() + qarn_scrobbler::ERROR_LIMIT_MARGIN);
		EXPECT_EQ(run_all().back(), FAIL_NO_TRACK_FOUND);
		const std::vector<std::string> taken = reported_tracks(201);
		EXPECT_EQ(std::count(taken.begin(), taken.end(), track), 1);
		EXPECT_FALSE(find_entry(track)->has_any_flags(ScrobblePending | Scrobbling | ScrobbledFail));
	}
}

// Refused by the limit, the scrobbler comes back when the window lets the
// host's requests through, not on a back-off grown through the outage nor
// at every play before it: the plays made meanwhile then go out at once,
// each once.
TEST_F(ScrobbleRadioErrorLimit, TheNextRunComesWhenTheWindowLetsReportsThrough)
{
	for (const char *track : {"a", "b", "c"})
		append(played(track));
	fill_window();
	std::shared_ptr<qarn_task> task = tm->get_concrete_task(qarn_scrobbler::TASK);
	// The first try is refused; a run before the window passes tries none.
	for (const ret_code_t expected : {FAIL_RATE_LIMIT, FAIL_NO_TRACK_FOUND}) {
		const ret_t result = run_task();
		ASSERT_TRUE(ret_has_code(result, expected)) << ret_to_string(result);
		const time_point_ns passes = window_passes();
		ASSERT_GT(passes, qarn_now());
		EXPECT_EQ(task->next_run - clock.steady, passes - qarn_now() + qarn_scrobbler::ERROR_LIMIT_MARGIN);
		EXPECT_TRUE(radio_bodies().empty());
		move_clocks(SEC);
	}
	// Meanwhile neither a play nor the return of the network starts a run
	// that the limit would refuse.
	const time_point_ns due = task->next_run;
	const time_point_ns last = task->last_run;
	move_clocks(SEC);
	ASSERT_FALSE(app->fire_event(qarn_event{PLAYBACK_EVENT_ADDED, 0, QARN_FFL, {}}));
	ASSERT_FALSE(app->fire_event(qarn_event{APP_ONLINE_STATE_CHANGED, 0, QARN_FFL, true}));
	drain();
	EXPECT_EQ(task->next_run, due);
	EXPECT_EQ(task->last_run, last);

	move_clocks(task->next_run - clock.steady);
	run_due(*task);
	EXPECT_TRUE(run_until([&] { return !task->is_running() && reported_tracks(201).size() == 3; }));
	EXPECT_EQ(run_all().back(), FAIL_NO_TRACK_FOUND);
	std::vector<std::string> sent = reported_tracks();
	std::sort(sent.begin(), sent.end());
	EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "c"}));
}

// After an outage that filled the radio host's window: at the return the
// plan's entries are reported, and the plan of the reply found none of
// them waiting (so the plan module takes it), within seconds, while the
// radio's reports wait out the window; a plan entry that ends meanwhile goes
// at once too.
TEST_F(ScrobbleRadioErrorLimit, PlanEntriesAndTheirPlanGoOnWhileTheRadioReportsWaitOutTheWindow)
{
	enable_plan();
	append(plan_entry("p1", "item-1", {1000}));
	// The newest: tried first.
	append(played("r1"));
	fill_window();
	const ret_t refused = run_task();
	ASSERT_TRUE(ret_has_code(refused, FAIL_RATE_LIMIT)) << ret_to_string(refused);

	run_due_within(5 * SEC);
	ASSERT_EQ(reports().size(), 1u);
	EXPECT_EQ(reports()[0]["events"][0].value("playbackId", ""), "item-1");
	EXPECT_EQ(plan->posted_while_entries_pending, std::vector<bool>{false});

	append(plan_entry("p2", "item-2", {2000}));
	ASSERT_FALSE(scrobbler->qarn_event_handler(app.get(), qarn_event{PLAYBACK_EVENT_ADDED, 0, QARN_FFL, {}}));
	run_due_within(5 * SEC);
	ASSERT_EQ(reports().size(), 2u);
	EXPECT_EQ(reports()[1]["events"][0].value("playbackId", ""), "item-2");
	EXPECT_EQ(plan->posted_while_entries_pending, (std::vector<bool>{false, false}));
	EXPECT_TRUE(radio_bodies().empty());

	std::shared_ptr<qarn_task> task = tm->get_concrete_task(qarn_scrobbler::TASK);
	EXPECT_EQ(task->next_run - clock.steady, window_passes() - qarn_now() + qarn_scrobbler::ERROR_LIMIT_MARGIN);
	run_due_within(task->next_run - clock.steady);
	EXPECT_EQ(reported_tracks(201), std::vector<std::string>{"r1"});
	EXPECT_EQ(reports().size(), 2u);
}

// The server's time moving the clock on past the host's window (as at a
// restore after a long cut) lets the held reports go at the next play or
// the return online, well before the steady wait would have ended.
TEST_F(ScrobbleRadioErrorLimit, AClockMovedOnPastTheWindowLetsTheReportsGoAtOnce)
{
	held_reports_go_after([this](duration_ns wait) { set_clock_offset(get_clock_offset() + wait + NS_PER_HOUR); });
}

// A clock set back while the host's reports wait (a time correction at
// boot) does not stretch the wait: once it is over, a play and the return
// online start runs again.
TEST_F(ScrobbleRadioErrorLimit, AClockSetBackDoesNotStretchTheWait)
{
	held_reports_go_after([this](duration_ns wait) {
		set_clock_offset(get_clock_offset() - NS_PER_HOUR);
		move_clocks(wait);
	});
}

// A refused cut of 200 s with a play ending every 15 s, each end firing two
// playback events: the tries of the cut stay below the host's error limit,
// so that every play made in it is reported within seconds of the return,
// not once the limit's ten minutes have passed.
TEST_F(ScrobbleRadioErrorLimit, EveryPlayOfARefusedCutIsReportedSecondsAfterTheReturn)
{
	constexpr duration_ns TRACK = 15 * SEC;
	constexpr int OFFLINE_PLAYS = 14;
	peer->cut("refuse");
	for (int play = 0; play < OFFLINE_PLAYS; ++play)
		track_boundary(played("cut-" + std::to_string(play)), TRACK);
	ASSERT_TRUE(radio_bodies().empty());
	peer->restore();
	ASSERT_FALSE(app->fire_event(qarn_event{APP_ONLINE_STATE_CHANGED, 0, QARN_FFL, true}));
	track_boundary(played("after"), 10 * SEC);
	EXPECT_EQ(reported_tracks(201).size(), static_cast<size_t>(OFFLINE_PLAYS + 1))
		<< ::testing::PrintToString(reported_tracks(201));
}

// The cut is the network's trouble, which its own checks report: the tries
// of the cut end on the network's code, which the scrobbler ignores, so the
// back office sees no scrobble failure and no try of the cut makes an error
// record, while every play still goes after it. With the plan on, its
// entries' reports meet the cut too.
class ScrobbleRefusedCut : public ScrobbleRadioErrorLimit {
protected:
	void cut_and_return(bool with_plan)
	{
		constexpr duration_ns TRACK = 15 * SEC;
		constexpr int OFFLINE_PLAYS = 14;
		if (with_plan)
			enable_plan();
		captured_log log;
		peer->cut("refuse");
		for (int play = 0; play < OFFLINE_PLAYS; ++play) {
			if (with_plan)
				append(plan_entry("plan-" + std::to_string(play), "item-" + std::to_string(play), {1000}));
			track_boundary(played("cut-" + std::to_string(play)), TRACK);
		}
		ASSERT_TRUE(radio_bodies().empty());
		ASSERT_TRUE(reports().empty());
		EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_SCROBBLE));
		std::vector<std::string> scrobble_errors;
		for (const std::string &text : log.texts(LOG_CORVO, log_severity::ERROR))
			if (text.find("scrobble") != std::string::npos)
				scrobble_errors.push_back(text);
		EXPECT_TRUE(scrobble_errors.empty()) << ::testing::PrintToString(scrobble_errors);
		peer->restore();
		ASSERT_FALSE(app->fire_event(qarn_event{APP_ONLINE_STATE_CHANGED, 0, QARN_FFL, true}));
		track_boundary(played("after"), 10 * SEC);
		EXPECT_EQ(reported_tracks(201).size(), static_cast<size_t>(OFFLINE_PLAYS + 1))
			<< ::testing::PrintToString(reported_tracks(201));
		std::set<std::string> items;
		for (const json &report : reports())
			for (const json &event : report["events"])
				items.insert(event.value("playbackId", ""));
		EXPECT_EQ(items.size(), static_cast<size_t>(with_plan ? OFFLINE_PLAYS : 0))
			<< ::testing::PrintToString(items);
		EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_SCROBBLE));
	}
};

TEST_F(ScrobbleRefusedCut, RaisesNoScrobbleErrorAndEveryPlayGoesAfterIt)
{
	cut_and_return(false);
}

TEST_F(ScrobbleRefusedCut, WithThePlanOnRaisesNoScrobbleErrorAndEveryPlayGoesAfterIt)
{
	cut_and_return(true);
}

// With the plan on, the playback-event service is free while the radio's
// reports wait out the window: past the run that follows the refusal, the
// plays' events start no run that would only pass the radio's entries by
// (nor move the stored ones behind again); a plan entry that ends meanwhile
// still goes at once.
TEST_F(ScrobbleRadioErrorLimit, PlaysWhileTheRadioWaitsStartNoRunThatOnlyPassesItsEntriesBy)
{
	enable_plan();
	{
		std::vector<qarn_timeline_entry> batch;
		for (int i = 0; i < 25; ++i) {
			batch.push_back(played("s" + std::to_string(i)));
			batch.back().timeline_hash = static_cast<uint32_t>(i);
		}
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		timeline->get_unscrobbled_storage().persist_unscrobbled_entries(std::move(batch));
	}
	ASSERT_TRUE(run_until([&] { return !timeline->get_unscrobbled_storage().is_append_in_flight(); }));
	fill_window();
	ASSERT_TRUE(ret_has_code(run_task(), FAIL_RATE_LIMIT));
	// The run that follows the refusal at once, for the other service.
	pass(SEC);
	ASSERT_TRUE(run_until([&] { return !timeline->get_unscrobbled_storage().is_append_in_flight(); }));
	std::shared_ptr<qarn_task> task = tm->get_concrete_task(qarn_scrobbler::TASK);
	const time_point_ns last = task->last_run;
	test::captured_log logs;
	for (int play = 0; play < 4; ++play) {
		track_boundary(played("live-" + std::to_string(play)), 15 * SEC);
		ASSERT_TRUE(run_until([&] { return !timeline->get_unscrobbled_storage().is_append_in_flight(); }));
	}
	EXPECT_EQ(task->last_run, last) << "a run for nothing a free service takes";
	EXPECT_EQ(count_containing(logs, "Stored entries that cannot be reported now go behind the others"), 0u);
	track_boundary(plan_entry("p1", "item-1", {1000}), 10 * SEC);
	ASSERT_EQ(reports().size(), 1u);
	EXPECT_TRUE(radio_bodies().empty());
}

// The window lets the host's requests through at a second's boundary; a
// play at that very moment starts no run, which its clock's tick could
// still see refused: the reports go a margin later.
TEST_F(ScrobbleRadioErrorLimit, APlayAtTheMomentTheWindowPassesWaitsForTheMargin)
{
	append(played("a"));
	fill_window();
	std::shared_ptr<qarn_task> task = tm->get_concrete_task(qarn_scrobbler::TASK);
	ASSERT_TRUE(ret_has_code(run_task(), FAIL_RATE_LIMIT));
	const time_point_ns due = task->next_run;
	move_clocks(window_passes() - qarn_now());
	ASSERT_FALSE(scrobbler->qarn_event_handler(app.get(), qarn_event{PLAYBACK_EVENT_ADDED, 0, QARN_FFL, {}}));
	EXPECT_EQ(task->next_run, due);
	move_clocks(qarn_scrobbler::ERROR_LIMIT_MARGIN);
	run_due(*task);
	EXPECT_TRUE(run_until([&] { return !task->is_running(); }));
	EXPECT_EQ(reported_tracks(201), std::vector<std::string>{"a"});
}
