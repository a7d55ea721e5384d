// The player-state document as the back end reads it over the push channel
// while the real player plays: the real playback module, engine and DSP
// chain play the loopback content service's tracks through the timeline;
// the push service pushes a web request for the document, and each answer
// in its journal is held against what the player does at that moment: the
// host's PCM, the timeline's entries and the playback module's settings.

#include "qarn/collection_db/queue_collection.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/pusher_client/pusher_api.h"
#include "qarn/pusher_client/pusher_client.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/webserver/webserver.h"
#include "qarn/webserver_handlers/handlers.h"
#include "tests/qarn/playback/real_engine_fixture.h"
#include "tests/qarn/pusher_client/pusher_fixture.h"
#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qarn {
namespace {

using json = nlohmann::json;

constexpr size_t TRACK_FRAMES =
	static_cast<size_t>(test::real_engine_fixture::TRACK_SECONDS * test::real_engine_fixture::TRACK_RATE);
// A tone's onset is found to within its 10 ms window; the document
// truncates to whole milliseconds.
constexpr double HEARD_MS = 25.0;

double frames_ms(size_t frames)
{
	return static_cast<double>(frames) * 1000.0 / test::real_engine_fixture::TRACK_RATE;
}

class PusherApiPlaying : public test::real_engine_fixture {
protected:
	static constexpr const char *WEB_CHANNEL = "/devices/dev-1/rpcclient/rpcserver/webserver";
	static constexpr const char *ZONE_PLAYLIST = "pl-zone";

	static std::string push_token() { return test::make_token("device-1"); }

	static void SetUpTestSuite()
	{
		real_engine_fixture::SetUpTestSuite();
		// The content service takes the push channel's token too: the
		// player has one access token for both.
		peer->update({{"tokens", {TOKEN, push_token()}}});
	}

	qarn_module_table module_table() override
	{
		qarn_module_table modules = table();
		qarn_register(modules, pusher_client_module_descriptor);
		qarn_register(modules, webserver_module_descriptor);
		qarn_register(modules, webserver_handlers_module_descriptor);
		qarn_register(modules, pusher_api_module_descriptor);
		return modules;
	}

	void before_start(qarn_config &config, test::fake_soundzone &zone) override
	{
		config.set_string(config_level::ARGUMENT, peer->url("ws"), "ws_host", nullptr);
		config.set_string(config_level::ARGUMENT, "testbox", "platform", nullptr);
		zone.soundzone_id = "zone-1";
		zone.channel_type = static_cast<int32_t>(qarn_channel_type::COLLECTION);
		zone.channel_id = ZONE_PLAYLIST;
		app->find<test::fake_auth>()->token = push_token();
	}

	void SetUp() override
	{
		real_engine_fixture::SetUp();
		peer->push_control("POST", "/reset", json::object());
	}

	// The three tracks queued, each entry from another source: a playlist,
	// the queue of manually queued tracks, a schedule's playlist; each with
	// a hash of its own, one above the signed range.
	void start_three()
	{
		start_playing(0, {track_of(440.0), HALVES, track_of(990.0)});
		auth_token_for_both();
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		const auto set = [&](int32_t pos, const char *collection, const char *channel, qarn_channel_type type) {
			qarn_timeline_entry *e = timeline->get_entries().get(pos);
			ASSERT_NE(e, nullptr);
			std::snprintf(e->collection_id, sizeof e->collection_id, "%s", collection);
			std::snprintf(e->channel_id, sizeof e->channel_id, "%s", channel);
			e->channel_type = type;
			e->timeline_hash = 4000000000U + static_cast<uint32_t>(pos);
		};
		set(FIRST_POS, "pl-1", "pl-1", qarn_channel_type::COLLECTION);
		set(FIRST_POS + 1, qarn_queue_collection::ID, "pl-1", qarn_channel_type::COLLECTION);
		set(FIRST_POS + 2, "pl-2", "sch-1", qarn_channel_type::SCHEDULE);
	}
	// The queued entries follow each other from now on. Their times were
	// set when they were queued, and the waits for the push channel since
	// then took real time: on a loaded machine more than a track's length,
	// and the player rightly passes over an entry whose time is over.
	void due_from_now()
	{
		const time_point_ns now = qarn_now();
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		for (int32_t pos = FIRST_POS; pos <= last_pos; ++pos) {
			qarn_timeline_entry *e = timeline->get_entries().get(pos);
			ASSERT_NE(e, nullptr);
			e->playback_start = now + (pos - FIRST_POS) * e->duration;
		}
	}
	void auth_token_for_both()
	{
		app->find<test::fake_auth>()->token = push_token();
		pusher = app->find<qarn_pusher_client>();
		ASSERT_NE(pusher, nullptr);
	}

	// The push channel's subscriptions made now, as their task would; the
	// web channel's among them.
	bool subscribed()
	{
		auto *tm = app->find<qarn_task_manager>();
		const std::shared_ptr<qarn_task> task = tm->get_concrete_task(qarn_pusher_client::SUBSCRIPTIONS_TASK);
		if (task == nullptr || tm->execute_task(*task, qarn_now()))
			return false;
		return loop_until([&] {
			return pusher->subscriptions.contains(WEB_CHANNEL) &&
			       pusher->subscriptions.at(WEB_CHANNEL).state == STATE_SUB_SUBSCRIBED;
		});
	}

	// The loop alone runs: the playback thread (the test) stands still.
	bool loop_until(const std::function<bool()> &done)
	{
		const time_point_ns give_up = steady_now() + 30 * NS_PER_SEC;
		while (!done() && steady_now() < give_up)
			EXPECT_FALSE(app->get_loop().run_for(5 * NS_PER_MS));
		return done();
	}

	static std::vector<json> published(const std::string &uri)
	{
		std::vector<json> out;
		for (const json &entry : peer->push_control("GET", "/journal"))
			if (entry.at("kind") == "received" && entry.at("message").value("Type", "") == "Message" &&
			    entry.at("message").value("URI", "") == uri)
				out.push_back(entry.at("message").value("Data", json()));
		return out;
	}

	// The document as the back end asks for it over the push channel, each
	// time on a reply channel of its own; the wall clock before and after.
	struct document {
		json doc;
		std::string asked_at;
		std::string answered_at;
	};
	document ask_document()
	{
		const std::string channel = "state-" + std::to_string(++asked_);
		document out;
		out.asked_at = format_time_iso8601(qarn_now());
		peer->push_control("POST", "/send",
				   {{"Type", "Message"},
				    {"URI", WEB_CHANNEL},
				    {"Data", json::array({{{"uri", "/pusher_api.json"}, {"channel", channel}}})}});
		const std::string reply = "/devices/dev-1/rpcserver/rpcclient/" + channel;
		EXPECT_TRUE(loop_until([&] { return !published(reply).empty(); })) << channel;
		out.answered_at = format_time_iso8601(qarn_now());
		const std::vector<json> all = published(reply);
		if (!all.empty())
			out.doc = all.back();
		return out;
	}

	// The entry object the timeline's entry at pos calls for.
	json entry_json(int32_t pos, const json &source)
	{
		const qarn_timeline_entry e = entry(pos);
		return {{"id", std::to_string(e.timeline_hash)},
			{"start", format_time_iso8601(e.playback_start)},
			{"source", source},
			{"playable", {{"track", {{"id", std::string(e.track_id.view())}}}}}};
	}
	json sources(int32_t pos)
	{
		static const json by_pos[] = {{{"playlist", {{"id", "pl-1"}}}},
					      {{"manuallyQueued", json::object()}},
					      {{"schedule", {{"id", "sch-1"}, {"playlist", {{"id", "pl-2"}}}}}}};
		return entry_json(pos, by_pos[pos - FIRST_POS]);
	}
	json upcoming_from(int32_t pos)
	{
		json out = json::array();
		for (int32_t p = pos; p <= last_pos; ++p)
			out.push_back(sources(p));
		return out;
	}

	// The fields every document has, against the player now.
	void expect_player_fields(const document &d, const char *state)
	{
		SCOPED_TRACE(d.doc.dump());
		EXPECT_EQ(d.doc.value("state", ""), state);
		EXPECT_EQ(d.doc.value("playback_mode", ""), "linear");
		EXPECT_EQ(d.doc.value("volume", -1), playback->get_volume());
		EXPECT_EQ(d.doc.value("play_from", json()), json({{"playlist", {{"id", ZONE_PLAYLIST}}}}));
		const std::string at = d.doc.at("progress").value("timestamp", "");
		EXPECT_LE(d.asked_at, at);
		EXPECT_LE(at, d.answered_at);
	}
	static int64_t position_ms(const document &d)
	{
		return d.doc.at("progress").value("position_as_of_timestamp_ms", int64_t{-1});
	}

	qarn_pusher_client *pusher = nullptr;
	int asked_ = 0;
};

TEST_F(PusherApiPlaying, TheDocumentFollowsThePlayerThroughItsTracks)
{
	start_three();
	ASSERT_EQ(app->get_session()->set_play_mode(PLAY_MODE_LINEAR, QARN_FFL), nullptr);
	ASSERT_TRUE(loop_until([&] { return pusher->has_welcome(); }));
	ASSERT_TRUE(subscribed());

	// Queued, nothing started: no current entry, every entry upcoming.
	const document queued = ask_document();
	expect_player_fields(queued, "playing");
	EXPECT_EQ(queued.doc.at("current"), json(nullptr));
	EXPECT_EQ(queued.doc.at("upcoming"), upcoming_from(FIRST_POS));

	// The host stands 0.3 s into the second track's high half.
	due_from_now();
	const size_t second_at = TRACK_FRAMES + static_cast<size_t>(1.3 * TRACK_RATE);
	ASSERT_TRUE(hold_at(second_at, FIRST_POS + 1));
	const std::vector<int32_t> pcm = rec->taken_samples();
	const std::optional<size_t> high = tone_from(pcm, TRACK_FRAMES, HIGH_HALF);
	ASSERT_TRUE(high.has_value());
	// The high half starts at 1 s into the track: what the host took after
	// it says where the track stands.
	const double heard_ms = 1000.0 + frames_ms(frames_out() - *high);
	const document second = ask_document();
	expect_player_fields(second, "playing");
	EXPECT_EQ(second.doc.at("current"), sources(FIRST_POS + 1));
	EXPECT_EQ(second.doc.at("upcoming"), upcoming_from(FIRST_POS + 2));
	EXPECT_NEAR(static_cast<double>(position_ms(second)), heard_ms, HEARD_MS)
		<< "the position is the one the host hears";

	// A volume and a pause asked of the player show in the next document.
	EXPECT_EQ(command("set_vol", {int32_t{35}}), nullptr);
	EXPECT_EQ(command("pause"), nullptr);
	rec->allow_all();
	for (int i = 0; i < 30; ++i)
		step();
	EXPECT_EQ(playback->get_volume(), 35);
	const document paused = ask_document();
	expect_player_fields(paused, "paused");
	EXPECT_EQ(paused.doc.value("volume", -1), 35);
	EXPECT_EQ(paused.doc.at("current"), sources(FIRST_POS + 1));
	EXPECT_NEAR(static_cast<double>(position_ms(paused)), heard_ms, HEARD_MS) << "paused, the position stands";
	for (int i = 0; i < 30; ++i)
		step();
	EXPECT_EQ(position_ms(ask_document()), position_ms(paused));

	// Resumed: the position moves on with the audio again. The end of the
	// track tells where it stood: the last tone starts when the second
	// track is over.
	EXPECT_EQ(command("resume"), nullptr);
	const size_t resume_for = frames_out() + static_cast<size_t>(0.3 * TRACK_RATE);
	host_takes(resume_for);
	ASSERT_TRUE(step_until([&] { return frames_out() >= resume_for; }));
	const document resumed = ask_document();
	// The host may take a whole period past what it was allowed.
	const size_t resumed_at = frames_out();
	expect_player_fields(resumed, "playing");
	EXPECT_EQ(resumed.doc.at("current"), sources(FIRST_POS + 1));
	EXPECT_GT(position_ms(resumed), position_ms(paused) + 200);

	// The last track: nothing upcoming; after its end, nothing current.
	ASSERT_TRUE(hold_at(resumed_at + TRACK_FRAMES, FIRST_POS + 2));
	const document last = ask_document();
	const std::optional<size_t> last_tone = tone_from(rec->taken_samples(), resumed_at, 990.0);
	ASSERT_TRUE(last_tone.has_value());
	EXPECT_NEAR(static_cast<double>(position_ms(resumed)), 2000.0 - frames_ms(*last_tone - resumed_at), HEARD_MS);
	expect_player_fields(last, "playing");
	EXPECT_EQ(last.doc.at("current"), sources(FIRST_POS + 2));
	EXPECT_EQ(last.doc.at("upcoming"), json::array());
	EXPECT_NEAR(static_cast<double>(position_ms(last)), frames_ms(frames_out() - *last_tone), HEARD_MS);
	ASSERT_TRUE(play_to_the_end());
	const document ended = ask_document();
	expect_player_fields(ended, "playing");
	EXPECT_EQ(ended.doc.at("current"), json(nullptr));
	EXPECT_EQ(ended.doc.at("upcoming"), json::array());
}

} // namespace
} // namespace qarn
