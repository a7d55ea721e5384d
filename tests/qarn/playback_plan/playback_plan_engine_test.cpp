// The plan module in charge of the real playback module and engine: the
// loopback back end's playback service hands over a plan of three tracks,
// which the content service serves and the engine plays into the recording
// host output, measured there by their tones. The service's pushed volume,
// pause and position reach the playback module and the host; the reports
// that answer them are what the service recorded. Each new connection is
// made on the test's clock, 5 to 30 s after the one dropped before it.

#include "qarn/playback_plan/playback_plan.h"

#include "qarn/playback_plan/plan_events.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/request/request_manager.h"
#include "tests/qarn/playback/real_engine_fixture.h"
#include "tests/qarn/task_fixture.h"
#include "tests/support/plan_items.h"

using namespace qarn;
using namespace qarn::test;

namespace {

using json = nlohmann::json;

constexpr double FIRST_TONE = 440.0;
constexpr double LAST_TONE = 990.0;
constexpr size_t TRACK_FRAMES =
	static_cast<size_t>(real_engine_fixture::TRACK_SECONDS * real_engine_fixture::TRACK_RATE);
constexpr size_t WINDOW = real_engine_fixture::TRACK_RATE / 100;
constexpr int64_t TRACK_MS = static_cast<int64_t>(real_engine_fixture::TRACK_SECONDS * 1000);
// Where the service moves the second track to: into its high half.
constexpr int64_t SEEK_MS = 1500;

json update(const char *field, json value)
{
	return {{"data", {{field, std::move(value)}}}};
}

json next_option(int index)
{
	return json::array({{{"index", index}, {"validFrom", nullptr}, {"validTo", nullptr}}});
}

class playback_plan_engine_test : public real_engine_fixture {
protected:
	// The plan's tracks: a tone, the track of two halves, another tone.
	static std::vector<std::string> plan_tracks() { return {track_of(FIRST_TONE), HALVES, track_of(LAST_TONE)}; }

	static void SetUpTestSuite()
	{
		real_engine_fixture::SetUpTestSuite();
		const std::vector<std::string> tracks = plan_tracks();
		peer->update({{"playback", playback_service_playing(
						   plan_of({plan_item("item-a", tracks[0], TRACK_MS, next_option(1)),
							    plan_item("item-b", tracks[1], TRACK_MS, next_option(2)),
							    plan_item("item-c", tracks[2], TRACK_MS)}),
						   "pl-1")}});
	}

	qarn_module_table module_table() override
	{
		qarn_module_table modules = table();
		qarn_register(modules, playback_plan_module_descriptor);
		return modules;
	}

	// What the service pushes on the next connection's subscriptions.
	static void push_on_connect(json updates) { peer->update({{"playback", {{"updates", std::move(updates)}}}}); }

	// The application with the plan in charge; the plan's tasks run on the
	// test's clock.
	void start_with_plan()
	{
		rec = std::make_shared<audio_recording>();
		start([&](qarn_config &config, fake_soundzone &) {
			config.set_string(config_level::ARGUMENT, peer->url("content"), "content_host", nullptr);
			config.set_string(config_level::ARGUMENT, peer->url("vesk"), "vesk_host", nullptr);
			config.set_int(config_level::ARGUMENT, 0, "crossfade_length", nullptr);
			config.set_int(config_level::ARGUMENT, 1, "target_playback_plan_version", nullptr);
			config.set_string(config_level::ARGUMENT, "high", "bitrate", nullptr);
			tm = app->find<qarn_task_manager>();
			ASSERT_NE(tm, nullptr);
			tm->set_clock({[this] { return clock.steady; }, [this] { return clock.wall; },
				       [this] { return clock.random; }});
		});
		auto *auth = app->find<fake_auth>();
		ASSERT_NE(auth, nullptr);
		auth->token = TOKEN;
		qarn_application *a = app.get();
		playback->make_engine = [a] {
			return qarn_engine_kelvane::create(
				engine_peers{a, a->find<qarn_diskcache_interface>(), a->find<qarn_monitor_interface>(),
					     a->find<qarn_request_manager_interface>()->context()},
				a->get_loop());
		};
		track_db = app->find<fake_track_db>();
		ASSERT_NE(track_db, nullptr);
		// The catalogue has nothing to add: the tracks are known.
		for (const std::string &track : plan_tracks())
			track_db->add(track);
		app->add_event_listener("track-events", [this](const qarn_event &event) -> ret_t {
			if (event.type == TRACK_STARTED)
				started_items.push_back(event.get_data<qarn_event_track_started>().item_id.value_or("-"));
			return {};
		});
		plan = app->find<qarn_playback_plan>();
		ASSERT_NE(plan, nullptr);
		last_pos = FIRST_POS + 2;
	}

	// One run of the plan's task, as its timer would start it when due.
	void run_due(const char *name)
	{
		std::shared_ptr<qarn_task> task = tm->get_concrete_task(name);
		ASSERT_NE(task, nullptr) << name;
		if (task->next_run > clock.steady)
			clock.advance(task->next_run - clock.steady);
		ASSERT_FALSE(tm->execute_task(*task, clock.wall)) << name;
	}

	size_t count_requests(const std::string &needle) const
	{
		size_t n = 0;
		for (const backend_request &r : peer->requests("vesk"))
			n += r.body.find(needle) != std::string::npos;
		return n;
	}
	// The bodies of the service's requests that name both texts.
	size_t count_requests(const std::string &a, const std::string &b) const
	{
		size_t n = 0;
		for (const backend_request &r : peer->requests("vesk"))
			n += r.body.find(a) != std::string::npos && r.body.find(b) != std::string::npos;
		return n;
	}

	bool connected() { return plan->get_vesk_state() >= vesk_connection_state::CONNECTED_INACTIVE_CLIENT; }

	// The service closes the connection (a new host); the next attempt is
	// due 5 to 30 s later on the test's clock, and its six subscriptions
	// bring what push_on_connect set.
	void drop_and_connect_again()
	{
		ASSERT_FALSE(plan->qarn_event_handler(
			app.get(), qarn_event{CONFIG_CHANGED, 0, QARN_FFL, qarn_event_config_key{"vesk_host"}}));
		ASSERT_TRUE(step_until([&] { return plan->get_vesk_state() == vesk_connection_state::DISCONNECTED; }));
		const std::shared_ptr<qarn_task> task = tm->get_concrete_task(TASK_CONNECT);
		const duration_ns wait = task->next_run - clock.steady;
		EXPECT_GE(wait, 5 * NS_PER_SEC);
		EXPECT_LE(wait, 30 * NS_PER_SEC);
		const size_t subscribed = count_requests("\"subscribe\"");
		run_due(TASK_CONNECT);
		ASSERT_TRUE(step_until([&] { return connected() && count_requests("\"subscribe\"") >= subscribed + 6; }));
	}

	bool host_heard(const std::string &event)
	{
		return std::ranges::count(rec->events_copy(), event) > 0;
	}

	qarn_task_manager *tm = nullptr;
	manual_clock clock;
	qarn_playback_plan *plan = nullptr;
	// The plan item ids of TRACK_STARTED, in firing order.
	std::vector<std::string> started_items;
};

} // namespace

TEST_F(playback_plan_engine_test, ThePlansTracksPlayAndTheServiceSeesItsUpdatesAnswered)
{
	push_on_connect({{"volumeUpdates", {update("volumeUpdates", {{"volume", 40}, {"replyTo", "vol-1"}})}}});
	start_with_plan();
	// The host stops 0.3 s into the second track.
	const size_t hold = TRACK_FRAMES + static_cast<size_t>(0.3 * TRACK_RATE);
	host_takes(hold);
	run_due(TASK_ACQUIRE_TOKEN);
	ASSERT_TRUE(step_until([&] { return plan->get_playback_token().valid; }));
	run_due(TASK_CONNECT);
	// The acknowledgement asks for the query Me; its plan is the future,
	// which the playback thread takes over and the engine plays.
	ASSERT_TRUE(step_until([&] { return plan->get_fetched_plan().has_value(); }));
	// The plan's reply comes over its own connection, and may come before the
	// service has read every subscribe.
	ASSERT_TRUE(step_until([&] { return count_requests("\"subscribe\"") >= 6; }));
	EXPECT_EQ(count_requests("\"subscribe\""), 6U);
	EXPECT_EQ(count_requests("query Me"), 1U);

	// The pushed volume reaches the host, and its report carries the
	// service's reply.
	ASSERT_TRUE(step_until([&] { return host_heard("volume 40") && count_requests("ReportVolume", "vol-1") > 0; }));
	EXPECT_EQ(playback->get_volume(), 40);

	ASSERT_TRUE(step_until([&] { return frames_out() >= hold && entry(FIRST_POS + 1).has_flags(timeline_flag::Playing); }))
		<< "held " << frames_out() << " of " << hold;
	const size_t at = frames_out();

	// The next connection brings a pause and a move to 1.5 s.
	push_on_connect({{"pausedUpdates", {update("pausedUpdates", {{"paused", true}, {"replyTo", "pause-1"}})}},
			 {"playbackPositionUpdates",
			  {update("playbackPositionUpdates", {{"positionMs", SEEK_MS}, {"replyTo", "pos-1"}})}}});
	drop_and_connect_again();
	ASSERT_TRUE(step_until(
		[&] { return !playback->is_playing() && count_requests("ReportPlaybackPosition", "pos-1") > 0; }));
	EXPECT_EQ(count_requests("\"toPositionMs\":" + std::to_string(SEEK_MS), "pos-1"), 1U)
		<< "the move is reported with the service's reply";
	// Paused: the host is told, and hears nothing while it would take
	// everything for half a second.
	EXPECT_TRUE(host_heard("pause 1"));
	rec->allow_all();
	const size_t paused_at = frames_out();
	for (int i = 0; i < 50; ++i)
		step();
	EXPECT_LE(end_audible(rec->taken_samples()), paused_at + 1) << "nothing audible while paused";

	// And the one after it resumes.
	push_on_connect({{"pausedUpdates", {update("pausedUpdates", {{"paused", false}, {"replyTo", "resume-1"}})}}});
	drop_and_connect_again();
	ASSERT_TRUE(play_to_the_end());
	EXPECT_EQ(count_requests("connection_init"), 3U);

	// The host heard the first tone, then the second track from 1.5 s on:
	// its high half for half a second, then the last tone whole.
	const std::vector<int32_t> pcm = rec->taken_samples();
	const std::optional<size_t> first = tone_from(pcm, 0, FIRST_TONE);
	ASSERT_TRUE(first.has_value());
	EXPECT_LT(*first, static_cast<size_t>(TRACK_RATE / 10)) << "the plan's first item plays at once";
	const std::optional<size_t> high = tone_from(pcm, at, HIGH_HALF);
	ASSERT_TRUE(high.has_value());
	const std::optional<size_t> last = tone_from(pcm, *high, LAST_TONE);
	ASSERT_TRUE(last.has_value());
	EXPECT_NEAR(static_cast<double>(*last - *high) / TRACK_RATE, TRACK_SECONDS - SEEK_MS / 1000.0, 0.02);
	EXPECT_NEAR(static_cast<double>(end_audible(pcm) - *last), static_cast<double>(TRACK_FRAMES), WINDOW);

	// The timeline played the plan's items in order, each to its end, and
	// told the plan which started.
	for (int32_t i = 0; i < 3; ++i) {
		SCOPED_TRACE(i);
		const qarn_timeline_entry e = entry(FIRST_POS + i);
		EXPECT_STREQ(e.track_id.c_str(), plan_tracks()[static_cast<size_t>(i)].c_str());
		EXPECT_TRUE(e.has_flags(timeline_flag::Started | timeline_flag::Stopped));
	}
	const std::vector<std::string> items{"item-a", "item-b", "item-c"};
	EXPECT_EQ(started_items, items);
	EXPECT_EQ(std::vector<std::string>(plan->get_started_item_ids().begin(), plan->get_started_item_ids().end()), items);
	const real_engine_fixture::entry_events second = events_of(FIRST_POS + 1);
	EXPECT_NE(std::ranges::find(second.kinds, "pause"), second.kinds.end());
	EXPECT_NE(std::ranges::find(second.kinds, "resume"), second.kinds.end());

	// Every request was one the real service accepts.
	for (const backend_request &r : peer->requests("vesk"))
		EXPECT_TRUE(r.problems.empty()) << r.target << ": " << json(r.problems).dump();
}
