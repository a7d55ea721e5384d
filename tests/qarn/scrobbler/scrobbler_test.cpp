// The scrobbler's own rules: which entry goes when, what happens to an entry
// whose report never completes, the stored entries, and what starts a run.

#include "qarn/event.h"
#include "qarn/timeline/entry_filter.h"
#include "tests/qarn/scrobbler/scrobbler_fixture.h"
#include "tests/support/socket_peers.h"

using namespace qarn;
using namespace qarn::test;
using enum timeline_flag;

namespace {

// A service that refuses every report with the scripted failure, without
// calling its completion, or holds it until the test completes it.
class stub_service final : public qarn_scrobble_service_interface {
public:
	bool handles_entry(const qarn_timeline_entry &) const override { return true; }
	ret_t is_ready_to_scrobble() override { return {}; }
	ret_t scrobble(scrobble_context context, qarn_promise *promise, scrobble_done_fn done) override
	{
		tracks.emplace_back(context.entry->track_id.view());
		if (refusal)
			return refusal;
		held = new qarn_promise_child(promise, QARN_FFL);
		held_done = std::move(done);
		return {};
	}
	ret_t report_orphaned_events(const qarn_playback_event_container &, qarn_promise *, orphans_done_fn) override
	{
		return QARN_RET(FAIL_UNSUPPORTED, "no orphans");
	}

	// Ends the held report.
	void complete(const ret_t &result)
	{
		held_done(result, {});
		qarn_promise *step = std::exchange(held, nullptr);
		step->resolve(result);
	}

	ret_t refusal;
	std::vector<std::string> tracks;
	qarn_promise *held = nullptr;
	scrobble_done_fn held_done;
};

class Scrobbler : public scrobbler_fixture {
protected:
	stub_service &use_stub()
	{
		auto stub = std::make_unique<stub_service>();
		stub_service &ref = *stub;
		std::vector<std::unique_ptr<qarn_scrobble_service_interface>> services;
		services.push_back(std::move(stub));
		scrobbler->set_scrobble_services(std::move(services));
		return ref;
	}

	std::shared_ptr<qarn_task> task() { return tm->get_concrete_task(qarn_scrobbler::TASK); }

	static qarn_timeline_entry reported(const std::string &track)
	{
		qarn_timeline_entry entry = played(track);
		entry.clear_flags(ScrobblePending);
		return entry;
	}
};

} // namespace

TEST_F(Scrobbler, AReportThatCannotStartDoesNotLeaveItsEntryInFlight)
{
	stub_service &stub = use_stub();
	append(played("refused"));
	append(played("timed-out"));
	stub.refusal = QARN_RET(FAIL_TIMEOUT, "no answer");
	EXPECT_EQ(run_task()->get_code(), FAIL_TIMEOUT);
	EXPECT_EQ(find_entry("timed-out")->get_flags() & (Scrobbling | ScrobblePending), ScrobblePending);
	// The one that failed waits its turn: the older entry goes next.
	stub.refusal = QARN_RET(FAIL_BAD_DATA, "never");
	EXPECT_EQ(run_task()->get_code(), FAIL_BAD_DATA);
	EXPECT_TRUE(find_entry("refused")->has_flags(ScrobbledFail));
	EXPECT_EQ(stub.tracks, (std::vector<std::string>{"timed-out", "refused"}));
	// Then the one that waited.
	stub.refusal.reset();
	EXPECT_FALSE(tm->execute_task(*task(), clock.wall));
	drain();
	EXPECT_EQ(stub.tracks.back(), "timed-out");
	stub.complete({});
	drain();
	EXPECT_FALSE(task()->is_running());
	EXPECT_FALSE(find_entry("timed-out")->has_any_flags(ScrobblePending | Scrobbling));
	EXPECT_EQ(run_task()->get_code(), FAIL_NO_TRACK_FOUND);
}

TEST_F(Scrobbler, ATaskRunReportsTheNewestEntryAndTheNextFollowsAtOnce)
{
	stub_service &stub = use_stub();
	append(played("older"));
	append(reported("done"));
	append(played("newer"));
	EXPECT_FALSE(tm->execute_task(*task(), clock.wall));
	drain();
	EXPECT_TRUE(task()->is_running());
	EXPECT_TRUE(find_entry("newer")->has_flags(Scrobbling));
	stub.complete({});
	drain();
	// A report went out: the next run is due now, not after the period.
	EXPECT_LE(task()->next_run, clock.steady);
	EXPECT_FALSE(tm->execute_task(*task(), clock.wall));
	drain();
	EXPECT_EQ(stub.tracks, (std::vector<std::string>{"newer", "older"}));
	stub.complete(QARN_RET(FAIL_CONNECT, "down"));
	drain();
	EXPECT_EQ(find_entry("older")->get_flags() & (Scrobbling | ScrobblePending), ScrobblePending);
}

TEST_F(Scrobbler, AnEntryTheTimelineDropsWhileItsReportIsOutIsReportedFromTheStore)
{
	stub_service &stub = use_stub();
	{
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		timeline->get_entries().resize_if_needed(2);
	}
	append(played("first"));
	EXPECT_FALSE(tm->execute_task(*task(), clock.wall));
	drain();
	ASSERT_EQ(stub.tracks, std::vector<std::string>{"first"});
	append(reported("second"));
	append(reported("third"));
	EXPECT_TRUE(run_until([&] { return !timeline->get_unscrobbled_storage().is_append_in_flight(); }));
	EXPECT_EQ(find_entry("first"), nullptr);
	// Its completion finds it gone and changes nothing else.
	stub.complete({});
	drain();
	EXPECT_FALSE(tm->execute_task(*task(), clock.wall));
	drain();
	ASSERT_EQ(stub.tracks, (std::vector<std::string>{"first", "first"}));
	stub.complete({});
	drain();
	EXPECT_EQ(run_task()->get_code(), FAIL_NO_TRACK_FOUND);
}

TEST_F(Scrobbler, PlayedEntriesAndGoingOnlineStartARun)
{
	use_stub().refusal = QARN_RET(FAIL_TIMEOUT, "no answer");
	append(played("a"));
	ASSERT_FALSE(timeline->add_orphan_playback_event(
		std::make_unique<qarn_playback_event_stop>(T0, 0, 1, std::nullopt)));
	drain();
	clock.advance(SEC);
	EXPECT_TRUE(run_until([&] { return task()->last_result != nullptr; }));
	EXPECT_EQ(task()->last_result->get_code(), FAIL_TIMEOUT);
	// Online after a failure: at once.
	const time_point_ns last = task()->last_run;
	clock.advance(SEC);
	ASSERT_FALSE(app->fire_event(qarn_event{APP_ONLINE_STATE_CHANGED, 0, QARN_FFL, true}));
	EXPECT_TRUE(run_until([&] { return task()->last_run != last && !task()->is_running(); }));
	EXPECT_EQ(json_get_string(scrobbler->get_json().get(), "last_scrobble_success_time"), "");
}

TEST_F(Scrobbler, AnEntryWhoseReportWasOutAtAStopIsReportedAfterTheRestart)
{
	stub_service &stub = use_stub();
	append(played("first"));
	EXPECT_FALSE(tm->execute_task(*task(), clock.wall));
	drain();
	ASSERT_TRUE(find_entry("first")->has_flags(Scrobbling));
	// The state as a stop right now leaves it.
	ASSERT_FALSE(app->save(nullptr));
	const std::string session = read_text(session_path());
	stub.complete(QARN_RET(FAIL_CONNECT, "stopped"));
	drain();
	quit_and_shut_down(*app);
	app.reset();
	write_text(session_path(), session);
	start();
	const qarn_timeline_entry *entry = find_entry("first");
	ASSERT_NE(entry, nullptr);
	EXPECT_EQ(entry->get_flags() & (Scrobbling | ScrobblePending), ScrobblePending);
	EXPECT_EQ(run_task(), nullptr);
	EXPECT_EQ(reported_tracks(), std::vector<std::string>{"first"});
}
