// The plan module under a playback service that repeats its live updates
// without end, over the real live connection of the loopback back end (the
// plan's tasks on the test's clock, each run started by hand): a
// repeat of what the player holds asks the player nothing, a refused update
// is told once however often it comes, and the updates after the flood
// still arrive.

#include "qarn/playback_plan/playback_plan.h"

#include "qarn/playback_plan/plan_events.h"
#include "tests/qarn/playback_plan/plan_service_fixture.h"
#include "tests/support/captured_log.h"

#include <algorithm>
#include <atomic>

namespace qarn::test {
namespace {

using json = nlohmann::json;

// The player's side as the plan asks it, counting each request.
class counting_playback final : public fake_module_t<qarn_playback_interface> {
public:
	using fake_module_t::fake_module_t;

	bool is_expecting_playback() override { return false; }
	ret_t check_alive(time_point_ns, duration_ns) override { return {}; }
	int32_t get_current_play_pos() override { return -1; }
	ret_t post_playback_job(select_job, qarn_ffl) override
	{
		return QARN_RET(FAIL_UNSUPPORTED, "no playback thread");
	}
	bool is_playing() override { return !paused.load(); }
	bool is_paused() const override { return paused.load(); }
	ret_t set_paused(bool p, qarn_ffl) override
	{
		++pause_sets;
		paused.store(p);
		return {};
	}
	int32_t get_volume() const noexcept override { return volume.load(); }
	ret_t set_volume(int64_t v) override
	{
		++volume_sets;
		volume.store(static_cast<int32_t>(std::clamp<int64_t>(v, 0, 100)));
		return {};
	}
	ret_t seek_to(int64_t position_ns) override
	{
		++seeks;
		last_seek.store(position_ns);
		return {};
	}

	std::atomic<bool> paused{false};
	std::atomic<int32_t> volume{0};
	std::atomic<int> pause_sets{0};
	std::atomic<int> volume_sets{0};
	std::atomic<int> seeks{0};
	std::atomic<int64_t> last_seek{-1};
};

ret_t make_counting_playback(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<counting_playback>(MODULE_PLAYBACK, "playback");
	return {};
}

const qarn_module_descriptor counting_playback_descriptor{"playback", MODULE_PLAYBACK, make_counting_playback};

json live_update(const char *field, json value)
{
	return {{"data", {{field, std::move(value)}}}};
}

class plan_update_flood_test : public plan_service_fixture {
protected:
	void SetUp() override { start_plan(counting_playback_descriptor); }

	counting_playback &player() { return *app->find<counting_playback>(); }

	// The records of one severity whose text holds needle.
	size_t records_with(captured_log &log, log_severity severity, const std::string &needle)
	{
		size_t n = 0;
		for (const captured_log::record &r : log.records())
			n += r.severity == severity && r.text.find(needle) != std::string::npos;
		return n;
	}

};

// Each update as many times as a flood within the connection's budget
// brings, then the one that shows the flood was read through. The service
// sends each subscription's updates as it subscribes, all at once: the
// seven runs of repeats, the four last updates and the acknowledgement fit
// in its burst of a hundred, with room for what else the connection
// carries. A flood beyond the budget ends the connection before it is
// read, which the transport's own tests show.
constexpr int REPEATS = 12;

json repeated(const char *field, const json &value, int times)
{
	json out = json::array();
	for (int i = 0; i < times; ++i)
		out.push_back(live_update(field, value));
	return out;
}

void append(json &list, const json &more)
{
	for (const json &m : more)
		list.push_back(m);
}

TEST_F(plan_update_flood_test, RepeatedAndRefusedUpdatesAskThePlayerOnceAndAreToldOnce)
{
	json volumes = repeated("volumeUpdates", {{"volume", 150}, {"replyTo", "v-high"}}, REPEATS);
	append(volumes, repeated("volumeUpdates", {{"volume", "loud"}, {"replyTo", "v-text"}}, REPEATS));
	append(volumes, repeated("volumeUpdates", {{"volume", 50}, {"replyTo", "v-50"}}, REPEATS));
	volumes.push_back(live_update("volumeUpdates", {{"volume", 51}, {"replyTo", "v-last"}}));
	json pauses = repeated("pausedUpdates", {{"paused", true}, {"replyTo", "p"}}, REPEATS);
	pauses.push_back(live_update("pausedUpdates", {{"paused", false}, {"replyTo", "p-last"}}));
	json positions = repeated("playbackPositionUpdates", {{"positionMs", -5}, {"replyTo", "pos"}}, REPEATS);
	positions.push_back(live_update("playbackPositionUpdates", {{"positionMs", 7}, {"replyTo", "pos-last"}}));
	// The scenario's session under a token of its own: taken once.
	json sessions = repeated("sessionChangeUpdates",
				 {{"sessionId", "session-1"}, {"token", "not a token"}, {"replyTo", "s-bad"}}, REPEATS);
	append(sessions, repeated("sessionChangeUpdates",
				  {{"sessionId", "session-1"}, {"token", scenario_playback_token}, {"replyTo", "s-1"}},
				  REPEATS));
	ASSERT_TRUE(run_task(TASK_ACQUIRE_TOKEN, [&] { return plan->get_playback_token().valid; }));
	captured_log log;
	// The first connection's plan, applied before the floods: its own status
	// aligns the player once, where it would otherwise land anywhere in the
	// run of pauses (and the repeat after it rightly asks again).
	ASSERT_TRUE(run_task(TASK_CONNECT, [&] { return connected(); }));
	run_until([&] { return plan->get_fetched_plan().has_value(); });
	ASSERT_TRUE(plan->get_fetched_plan());
	peer->update({{"playback",
		       {{"updates",
			 {{"volumeUpdates", volumes},
			  {"pausedUpdates", pauses},
			  {"playbackPositionUpdates", positions},
			  {"sessionChangeUpdates", sessions}}}}}});
	ASSERT_FALSE(plan->qarn_event_handler(
		app.get(), qarn_event{CONFIG_CHANGED, 0, QARN_FFL, qarn_event_config_key{"vesk_host"}}));
	run_until([&] { return plan->get_vesk_state() == vesk_connection_state::DISCONNECTED; });
	ASSERT_TRUE(run_task(TASK_CONNECT, [&] { return connected(); }));
	run_until([&] {
		return player().volume.load() == 51 && player().last_seek.load() == 7 * NS_PER_MS &&
		       !player().paused.load() && player().pause_sets.load() >= 2 &&
		       count_requests("ReportSessionChange") >= 1;
	});
	drain();

	EXPECT_EQ(player().volume.load(), 51);
	EXPECT_EQ(player().volume_sets.load(), 2) << "50 once, then 51";
	// The plan's own status may ask once more.
	EXPECT_LE(player().pause_sets.load(), 3) << "paused once, then resumed";
	EXPECT_EQ(player().seeks.load(), 1) << "no negative position is sought";
	EXPECT_EQ(plan->get_playback_token().token, scenario_playback_token);
	// The first, and at most one paced answer to all its repeats.
	EXPECT_LE(count_requests("ReportSessionChange"), 2U);

	EXPECT_EQ(records_with(log, log_severity::ERROR, "outside 0-100"), 1U);
	EXPECT_EQ(records_with(log, log_severity::ERROR, "Negative seek position"), 1U);
	EXPECT_EQ(records_with(log, log_severity::ERROR, "session_change_update_invalid_token"), 1U);
	EXPECT_EQ(records_with(log, log_severity::ERROR, "Failed to get json field data.volumeUpdates"), 1U)
		<< "a volume that is no number";
	EXPECT_EQ(records_with(log, log_severity::INFO, "volume_update_received"), 2U);
	EXPECT_EQ(records_with(log, log_severity::INFO, "paused_update_received"), 2U);
	EXPECT_EQ(records_with(log, log_severity::INFO, "\"playback_token_updated\""), 1U)
		<< "the same session under the same token again is nothing new";

}

} // namespace
} // namespace qarn::test
