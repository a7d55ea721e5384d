// The entity-tag checks of the stored tracks still to play, sent to the
// loopback back end's content service.

#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/socket/ssl_context.h"
#include "tests/qarn/playback/playback_fixture.h"
#include "tests/qarn/socket/loop_test_util.h"
#include "tests/qarn/track_db/memory_track_db.h"
#include "tests/support/captured_log.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/support/socket_peers.h"

using namespace qarn;
using namespace qarn::test;

namespace {

constexpr const char *OLD_TAG = "\"audio-v1\"";
// What the service holds for every "current" track.
constexpr const char *CURRENT_TAG = "\"audio-v2\"";
constexpr int32_t VALIDITY_SECS = 30 * 24 * 3600;

class track_update_checks_test : public playback_fixture {
protected:
	// The service holds every "current" track, tagged CURRENT_TAG.
	static void SetUpTestSuite()
	{
		nlohmann::json tracks;
		for (const char *id : {"current:old", "current:same", "current:streamed", "current:outdated",
				       "current:a", "current:b"})
			tracks[id] = {{"audio", {{"pattern", 1000}}}, {"etag", CURRENT_TAG}};
		peer = new backend_peer(nlohmann::json{{"tokens", {TOKEN}}, {"tracks", tracks}});
	}
	static void TearDownTestSuite()
	{
		delete peer;
		peer = nullptr;
	}

	qarn_module_table module_table() override
	{
		qarn_module_table modules = table();
		modules[MODULE_TRACK_DB] = &memory_track_db_descriptor;
		return modules;
	}

	// The entries still to play hold the tracks in this order.
	void start_with(const std::vector<std::string> &ids)
	{
		start([](qarn_config &config, fake_soundzone &) {
			config.set_string(config_level::RUNTIME, peer->url("content"), "content_host", nullptr);
			config.set_int(config_level::RUNTIME, VALIDITY_SECS, "prefetch", "etag_validity_secs", nullptr);
		});
		db = app->find<memory_track_db>();
		ASSERT_NE(db, nullptr);
		app->find<fake_auth>()->token = TOKEN;
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		time_point_ns start = qarn_now() + 60 * NS_PER_SEC;
		for (const std::string &id : ids) {
			ASSERT_EQ(timeline->get_entries().append_entry(
					  radio_entry_of(id, timeline_flag::None, start, 10 * NS_PER_SEC)),
				  nullptr);
			start += 10 * NS_PER_SEC;
		}
	}
	qarn_track &stored(const std::string &id, const char *etag, uint64_t flags = 0)
	{
		qarn_track &track = db->add(id, track_flag::OFFLINE | flags);
		track.etag = etag;
		return track;
	}
	bool pending(const std::string &id) { return (db->flags_of(id) & track_flag::PENDING_ETAG_CHECK) != 0; }
	bool outdated(const std::string &id) { return (db->flags_of(id) & track_flag::OUTDATED) != 0; }
	double counted(track_tag_outcome outcome)
	{
		qarn_metrics &metrics = app->find<qarn_metric_collector_interface>()->get_metrics();
		return metrics.families().track_tag_check.at(outcome)->Value();
	}
	void wait_for_answers(const std::vector<std::string> &ids)
	{
		EXPECT_TRUE(run_until(
			app->get_loop(),
			[&] { return std::ranges::none_of(ids, [&](const std::string &id) { return pending(id); }); },
			20 * NS_PER_SEC));
	}

	static constexpr const char *TOKEN = "tok-3f9a";
	static backend_peer *peer;
	memory_track_db *db = nullptr;
};

backend_peer *track_update_checks_test::peer = nullptr;

TEST_F(track_update_checks_test, EachDueStoredTrackIsCheckedOnceAndMarkedByTheAnswer)
{
	start_with({"current:old", "current:same", "current:old", "current:streamed", "current:outdated", "missing",
		    "unknown"});
	stored("current:old", OLD_TAG);
	stored("current:same", CURRENT_TAG);
	db->add("current:streamed");
	stored("current:outdated", OLD_TAG, track_flag::OUTDATED);
	stored("missing", OLD_TAG);

	captured_log log;
	playback->check_track_updates();
	// Marked at once, so that a second scan does not send them again.
	for (const char *id : {"current:old", "current:same", "missing"})
		EXPECT_TRUE(pending(id)) << id;
	EXPECT_FALSE(pending("current:streamed"));
	EXPECT_FALSE(pending("current:outdated"));
	wait_for_answers({"current:old", "current:same", "missing"});

	EXPECT_TRUE(outdated("current:old"));
	EXPECT_FALSE(outdated("current:same"));
	EXPECT_FALSE(outdated("missing"));
	EXPECT_EQ(counted(TRACK_TAG_OUTDATED), 1.0);
	EXPECT_EQ(counted(TRACK_TAG_UP_TO_DATE), 1.0);
	const std::vector<std::string> debug = log.texts(LOG_PLAYBACK, log_severity::DEBUG);
	EXPECT_NE(std::ranges::find(debug, "Need to check 3 tracks"), debug.end());

	// Answered within the validity: none is due again, whatever the answer.
	log.clear();
	playback->check_track_updates();
	for (const char *id : {"current:same", "missing"})
		EXPECT_FALSE(pending(id)) << id;
	const std::vector<std::string> again = log.texts(LOG_PLAYBACK, log_severity::DEBUG);
	EXPECT_NE(std::ranges::find(again, "Need to check 0 tracks"), again.end());
}

TEST_F(track_update_checks_test, WithoutAnAccessTokenNothingIsSentAndTheRefusalIsLoggedOnce)
{
	start_with({"current:a", "current:b"});
	stored("current:a", OLD_TAG);
	stored("current:b", OLD_TAG);
	app->find<fake_auth>()->token.reset();
	captured_log log;
	playback->check_track_updates();
	playback->check_track_updates();
	EXPECT_FALSE(pending("current:a"));
	EXPECT_FALSE(pending("current:b"));
	const std::vector<std::string> warnings = log.texts(LOG_PLAYBACK, log_severity::WARN);
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_NE(warnings[0].find("Failed to make track update request: "), std::string::npos) << warnings[0];
	EXPECT_NE(warnings[0].find("No valid QARN access token available"), std::string::npos) << warnings[0];

	// With a token the same tracks are checked.
	app->find<fake_auth>()->token = TOKEN;
	playback->check_track_updates();
	EXPECT_TRUE(pending("current:a"));
	wait_for_answers({"current:a", "current:b"});
	EXPECT_TRUE(outdated("current:b"));
}

// A silent network holds the checks for their whole time-out: the quit ends
// them as it ends the request manager's, so that a restart during an outage
// does not keep the shop silent that long. The bound only guards the test.
TEST_F(track_update_checks_test, TheQuitEndsChecksASilentNetworkHolds)
{
	start_with({"current:a", "current:b"});
	stored("current:a", OLD_TAG);
	stored("current:b", OLD_TAG);
	peer->cut("silent");
	playback->check_track_updates();
	ASSERT_TRUE(pending("current:a"));
	drain();

	app->get_session()->request_quit("test", QARN_FFL);
	const time_point_ns guard = steady_now() + 15 * NS_PER_SEC;
	bool ended = false;
	while (!ended && steady_now() < guard)
		ended = !app->loop_iteration(qarn_now(), 10 * NS_PER_MS);
	peer->restore();
	EXPECT_TRUE(ended) << "the quit still waits for the checks";
	// Ended without an answer: nothing is marked.
	EXPECT_FALSE(outdated("current:a"));
	EXPECT_FALSE(outdated("current:b"));
}

} // namespace
