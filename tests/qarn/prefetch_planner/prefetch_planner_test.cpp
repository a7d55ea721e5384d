#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/track/track_flags.h"
#include "tests/qarn/prefetch_planner/prefetch_fixture.h"
#include "util/json.h"

#include <google/protobuf/any.pb.h>
#include <json-c/linkhash.h>

namespace qarn::test {
namespace {

class prefetch_planner_test : public prefetch_fixture {
protected:
	// Plans the track from the timeline and hands it to the "engine".
	void start_download(const std::string &track)
	{
		if (find(track) == nullptr)
			add_track(track);
		add_future(track, now + MINUTE);
		ASSERT_FALSE(planner->prepare(now));
		ASSERT_TRUE(planner->try_get_next_track(now));
		ASSERT_EQ(std::string(planner->get_current_track_id().view()), track);
	}
	void event(t_event type, qarn_event_data data = {})
	{
		ASSERT_FALSE(planner->qarn_event_handler(app.get(), {type, now, QARN_FFL, std::move(data)}));
	}

	time_point_ns now = qarn_now();
};

TEST_F(prefetch_planner_test, PlaybackThreadTakesThePreparedEntryOnce)
{
	qarn_prefetch unstarted;
	EXPECT_FALSE(unstarted.try_get_next_track(now)) << "before qarn_init";

	add_track("next");
	add_future("next", now + MINUTE);
	ASSERT_FALSE(planner->prepare(now));

	app->find<qarn_session>()->set_online_state(qarn_session::OFFLINE, QARN_FFL);
	EXPECT_FALSE(planner->try_get_next_track(now)) << "offline";
	app->find<qarn_session>()->set_online_state(qarn_session::ONLINE, QARN_FFL);
	app->get_session()->reinit_at_end_of_song.store(true);
	EXPECT_FALSE(planner->try_get_next_track(now)) << "about to reinit";
	app->get_session()->reinit_at_end_of_song.store(false);

	EXPECT_TRUE(planner->try_get_next_track(now));
	EXPECT_EQ(std::string(planner->get_current_entry().track_id.view()), "next");
	EXPECT_TRUE(planner->get_next_entry().empty());
	EXPECT_FALSE(planner->try_get_next_track(now)) << "currently prefetching";

	// While one downloads the planner already prepares the one after.
	add_track("after");
	add_future("after", now + 2 * MINUTE);
	ASSERT_FALSE(planner->prepare(now));
	EXPECT_EQ(std::string(planner->get_next_entry().track_id.view()), "after");
	EXPECT_FALSE(planner->try_get_next_track(now));

	// done for another id still frees the slot.
	EXPECT_FALSE(planner->done(qarn_track_id("other"), {{}, 1000, {}}));
	EXPECT_TRUE(planner->get_current_track_id().empty());
	EXPECT_TRUE(planner->try_get_next_track(now));
	EXPECT_EQ(std::string(planner->get_current_track_id().view()), "after");
}

// Each outcome of the engine's download leads where it should: the count,
// the allotment, the hold of new downloads and what the track database
// records.
TEST_F(prefetch_planner_test, DoneOutcomes)
{
	struct row {
		const char *name;
		ret_code_t code;
		int64_t size;
		const char *event; // "" for none
		int64_t count;
		int64_t debit;
		bool hold;
		bool error_returned;
		uint64_t flags_set;
	};
	constexpr int64_t MIB = 1024 * 1024;
	const row rows[] = {
		{"success", T_OK, 3 * MIB, "complete t", 1, 3 * MIB, false, false, track_flag::PREFETCHED},
		{"success without a size", T_OK, 0, "complete t", 1, 5 * MIB, false, false, track_flag::PREFETCHED},
		{"worker busy", FAIL_BUSY, -1, "", 0, 0, false, false, 0},
		{"shutting down", FAIL_SHUTTING_DOWN, -1, "failed t", 0, 0, false, false, 0},
		{"gone from the service", FAIL_NOT_FOUND, -1, "failed for good t", 0, 0, true, true,
		 track_flag::PERMA_FAIL},
		{"legal reasons", T_FAIL_UNAVAILABLE_LEGAL_REASONS, -1, "failed t", 0, 0, true, true,
		 track_flag::SYNC_DIRTY},
		{"network", FAIL_CONNECT, -1, "failed t", 0, 0, true, true, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		event(ENGINE_LOADED);
		event(PLAYBACK_SOURCE_CHANGED);
		qarn_track *t = find("t") != nullptr ? find("t") : add_track("t");
		t->flags = 0;
		t->time_prefetched = 0;
		{
			const timeline_lock_scope scope = future->future.get_lock_scope(QARN_FFL);
			future->future.clear();
		}
		start_download("t");
		fired.clear();
		const int64_t allotment = planner->get_cache_rotation_bytes_allotment();
		ASSERT_GT(allotment, 0);
		add_future("u", now + 2 * MINUTE);
		if (find("u") == nullptr)
			add_track("u");

		const time_point_ns before = qarn_now();
		const ret_t result = planner->done(qarn_track_id("t"),
						   {r.code == T_OK ? ret_t{} : qarn_make_ret(r.code, QARN_FFL, "engine"), r.size, {}});
		const time_point_ns after = qarn_now();
		drain();

		EXPECT_EQ(ret_code(result) != T_OK, r.error_returned) << ret_to_string(result);
		if (r.error_returned) {
			EXPECT_NE(ret_to_string(result).find("!! PREFETCH FAILED !! track_id: 't' prefetch_count: 0"),
				  std::string::npos);
			EXPECT_TRUE(ret_has_code(result, r.code)) << "the cause stays beneath";
		}
		EXPECT_TRUE(planner->get_current_track_id().empty());
		EXPECT_EQ(planner->get_prefetch_count(), r.count);
		EXPECT_EQ(planner->get_cache_rotation_bytes_allotment(), allotment - r.debit);
		EXPECT_EQ(r.count > 0, planner->get_last_time_completed() >= before);
		EXPECT_EQ(fired, r.event[0] ? std::vector<std::string>{r.event} : std::vector<std::string>{});
		EXPECT_EQ(find("t")->flags & r.flags_set, r.flags_set);

		// The prepare task ran at once and planned the next track.
		ASSERT_FALSE(planner->prepare(now));
		const time_point_ns hold_end = planner->get_next_prefetch_time();
		if (r.hold) {
			EXPECT_GE(hold_end, before + qarn_prefetch::FAILURE_HOLD);
			EXPECT_LE(hold_end, after + qarn_prefetch::FAILURE_HOLD);
			EXPECT_FALSE(planner->try_get_next_track(hold_end - NS_PER_SEC));
		} else {
			EXPECT_EQ(hold_end, 0);
		}
		EXPECT_TRUE(planner->try_get_next_track(std::max(hold_end, now)))
			<< "next '" << planner->get_next_entry().track_id.view() << "' current '"
			<< planner->get_current_track_id().view() << "' "
			<< json_to_string(planner->get_json());
	}
}

TEST_F(prefetch_planner_test, EngineLoadLiftsTheHoldAndSpentAllotmentStaysSpent)
{
	start_download("t");
	ASSERT_TRUE(planner->done(qarn_track_id("t"), {QARN_RET(FAIL, "cut"), -1, {}}));
	add_track("u");
	add_future("u", now + 2 * MINUTE);
	ASSERT_FALSE(planner->prepare(now));
	EXPECT_FALSE(planner->try_get_next_track(now + 599 * NS_PER_SEC));
	event(ENGINE_UNLOADED);
	EXPECT_TRUE(planner->get_next_entry().empty()) << "the unload drops the entries";
	ASSERT_FALSE(planner->prepare(now));
	EXPECT_TRUE(planner->try_get_next_track(now));

	// An allotment at or below zero is not debited further.
	ASSERT_FALSE(planner->qarn_reset(app.get()));
	EXPECT_FALSE(planner->done(qarn_track_id("u"), {{}, 0, {}}));
	EXPECT_EQ(planner->get_cache_rotation_bytes_allotment(), 0);
	EXPECT_EQ(planner->get_prefetch_count(), 1);
}

TEST_F(prefetch_planner_test, AllotmentIsGrantedOnSourceChangeAndOnlyLowered)
{
	const auto set_factor = [this](double factor) {
		app->get_config().set_double(config_level::ARGUMENT, factor, "prefetch", "channel_change_burst",
					     "cache_max_rotation_factor", nullptr);
		event(CONFIG_CHANGED, qarn_event_config_key{"prefetch.channel_change_burst.cache_max_rotation_factor"});
	};
	const auto target = static_cast<double>(cache->get_clean_job_target_bytes());
	ASSERT_GT(target, 0);
	set_factor(1.5);
	event(PLAYBACK_SOURCE_CHANGED);
	EXPECT_EQ(planner->get_cache_rotation_bytes_allotment(), static_cast<int64_t>(target * 1.5));
	set_factor(0.5);
	EXPECT_EQ(planner->get_cache_rotation_bytes_allotment(), static_cast<int64_t>(target * 0.5));
	set_factor(2.0);
	EXPECT_EQ(planner->get_cache_rotation_bytes_allotment(), static_cast<int64_t>(target * 0.5));
	EXPECT_EQ(planner->update_cache_rotation_allotment(), static_cast<int64_t>(target * 0.5));

	start_download("t");
	EXPECT_FALSE(planner->done(qarn_track_id("t"), {{}, 1000, {}}));
	event(ENGINE_LOADED);
	EXPECT_EQ(planner->get_prefetch_count(), 0);
	EXPECT_EQ(planner->get_last_time_completed(), 0);
	EXPECT_EQ(planner->get_cache_rotation_bytes_allotment(), static_cast<int64_t>(target * 0.5) - 1000);
}

TEST_F(prefetch_planner_test, EventsWithoutTheirPayloadAreRefused)
{
	EXPECT_EQ(ret_code(planner->qarn_event_handler(app.get(), {CONFIG_CHANGED, now, QARN_FFL, {}})),
		  FAIL_BAD_DATA);
	const ret_t wrong = planner->qarn_event_handler(app.get(), {APP_ONLINE_STATE_CHANGED, now, QARN_FFL, 1});
	EXPECT_NE(ret_to_string(wrong).find("includes the wrong event data type."), std::string::npos);
}

TEST_F(prefetch_planner_test, ModuleDataKeepsCountTimeAndAllotment)
{
	event(PLAYBACK_SOURCE_CHANGED);
	start_download("t");
	ASSERT_FALSE(planner->done(qarn_track_id("t"), {{}, 2000, {}}));
	google::protobuf::Any any;
	ASSERT_FALSE(planner->pack_data(&any));

	qarn_prefetch restored;
	ASSERT_FALSE(restored.unpack_data(any));
	EXPECT_EQ(restored.get_prefetch_count(), 1);
	EXPECT_EQ(restored.get_last_time_completed(), planner->get_last_time_completed());
	EXPECT_EQ(restored.get_cache_rotation_bytes_allotment(), planner->get_cache_rotation_bytes_allotment());
	EXPECT_TRUE(restored.get_current_track_id().empty());

	google::protobuf::Any foreign;
	session_module_data other;
	ASSERT_FALSE(qarn_pack_from(foreign, other));
	EXPECT_EQ(ret_code(restored.unpack_data(foreign)), FAIL_BAD_DATA);
	EXPECT_EQ(restored.get_prefetch_count(), 1);
}

TEST_F(prefetch_planner_test, ViewMasksTheCredentialsOfAnAudioUrl)
{
	add_track("planned");
	qarn_timeline_entry entry;
	entry.track_id = qarn_track_id("planned");
	entry.playback_start = now + MINUTE;
	entry.audio_url = http::url("https://user:secret@cdn.example:8443/a/planned?sig=1");
	entry.gain = 0.25f;
	add_future(entry);
	ASSERT_FALSE(planner->prepare(now));

	const std::string text = json_to_string(planner->get_json());
	EXPECT_EQ(text.find("secret"), std::string::npos) << text;
	EXPECT_EQ(text.find("user"), std::string::npos) << text;
	const json_ptr view = planner->get_json();
	json_object *next = json_get_path(view.get(), {"next_entry"});
	EXPECT_STREQ(json_object_get_string(json_get_path(next, {"url"})),
		     "https://***:***@cdn.example:8443/a/planned?sig=1");
	EXPECT_STREQ(json_object_get_string(json_get_path(next, {"bitrate"})), "high");
	EXPECT_DOUBLE_EQ(json_object_get_double(json_get_path(next, {"gain"})), 0.25);
	EXPECT_EQ(json_object_get_type(json_get_path(view.get(), {"current_entry", "url"})), json_type_null);

	std::vector<std::string> keys;
	json_object_object_foreach(view.get(), key, value)
	{
		(void)value;
		keys.emplace_back(key);
	}
	EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "current_entry", "next_entry", "count",
						  "last_time_completed", "next_prefetch_time", "bitrate",
						  "stage1_prefetches", "stage2_prefetches",
						  "cache_rotation_bytes_allotment", "last_prefetch_error",
						  "last_prefetch_result", "prefetch_play_from"}));
	EXPECT_STREQ(json_object_get_string(json_get_path(view.get(), {"last_prefetch_result"})),
		     "prepared_entry_from_timeline");
}

} // namespace
} // namespace qarn::test
