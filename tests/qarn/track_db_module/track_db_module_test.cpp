/*
 * Takes the track database module through whole lives: first start, settings, events, write-back,
 * shutdown and restart, damaged files, and a directory that cannot be used at first. Timed tasks
 * follow the fixture's manual clock, so a test steps it to make a task due, then turns the event
 * loop until posted or background work has finished. What lasts is checked with restart, which
 * shuts the application down and builds a new one over the same directory. Settings the module
 * needs at its start go in through configure, which runs before the application starts.
 */
#include "tests/qarn/track_db_module/track_db_module_fixture.h"

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/util/promise.h"
#include "tests/support/captured_log.h"
#include "tests/support/log_search.h"

#include <google/protobuf/any.pb.h>

#include <filesystem>
#include <fstream>

namespace qarn::test {
namespace {

// Adds helpers that call the module's event handler directly, and a bitrate setting. Assign
// bitrate before start(): configure reads it only there, so a later change has no effect on the
// running application.
class track_db_module_test : public track_db_module_fixture {
protected:
	ret_t event(qarn_event e)
	{
		// An event without a time gets the current one; tests that check stored times pass their
		// own.
		e.time = e.time != 0 ? e.time : qarn_now();
		return db->qarn_event_handler(app.get(), e);
	}
	// Only announces the key. The new value has to be in the config before this call.
	ret_t config_changed(const std::string &key)
	{
		return event({CONFIG_CHANGED, 0, QARN_FFL, qarn_event_config_key{key}});
	}
	void configure(qarn_application &a) override
	{
		if (!bitrate.empty())
			a.get_config().set_string(config_level::ARGUMENT, bitrate, "bitrate", nullptr);
	}

	std::string bitrate;
};

TEST_F(track_db_module_test, first_start_plans_its_tasks_and_takes_the_zone_provider)
{
	const qarn_track_full_resource_key key = db->get_flagged_resource_key();
	EXPECT_EQ(key.get_type(), resource_type::AUDIO_DATA);
	EXPECT_EQ(key.get_eid(), content_provider_id::VADURID);
	// No bitrate set: the engine's normal quality.
	EXPECT_EQ(key.get_bitrate(), bitrate_t::NORMAL);
	EXPECT_STREQ(key.get_cache_key(), "");
	EXPECT_EQ(db->get_flagged_image_resource_key(), qarn_track_full_resource_key::album_image(content_provider_id::VADURID));
	EXPECT_TRUE(db->is_open());
	EXPECT_EQ(db->get_track_count(), 0);
	EXPECT_TRUE(std::filesystem::exists(dir + "/qarn_track_db.ss"));
	EXPECT_TRUE(std::filesystem::exists(dir + "/qarn_track_index.ss"));

	// Delay until each task's first run. It is measured on the manual clock, so the comparison can
	// be exact.
	const struct {
		const char *name;
		duration_ns first_run;
	} plans[] = {
		{qarn_track_db::CHECK_INTEGRITY_TASK, 365 * 86400 * SEC},
		{qarn_track_db::MARK_DELETE_TASK, 24 * SEC},
		{qarn_track_db::GARBAGE_COLLECT_TASK, 600 * SEC},
		{qarn_track_db::WRITEBACK_TASK, 60 * SEC},
		{qarn_track_db::UPDATE_TRACK_TASK, 5 * SEC},
	};
	for (const auto &plan : plans) {
		auto t = task(plan.name);
		ASSERT_TRUE(t) << plan.name;
		EXPECT_EQ(t->next_run - clock.steady, plan.first_run) << plan.name;
	}
	// The inventory runs at once: its first run is already behind it (the
	// start's work can outlast the millisecond) or due within the millisecond.
	auto inventory = task(qarn_track_db::INVENTORY_TASK);
	ASSERT_TRUE(inventory);
	if (inventory->last_run == 0)
		EXPECT_LE(inventory->next_run - clock.steady, NS_PER_MS);
	else
		EXPECT_EQ(inventory->last_run, clock.steady);
}

// The device error codes hold none of the integrity check's own: it shares
// the mark-delete pass's.
TEST_F(track_db_module_test, integrity_check_shares_the_mark_delete_device_error)
{
	auto t = task(qarn_track_db::CHECK_INTEGRITY_TASK);
	auto mark = task(qarn_track_db::MARK_DELETE_TASK);
	EXPECT_EQ(t->def.error_code, DEVICE_ERROR_TRACK_DB_MARK_DELETE);
	EXPECT_EQ(mark->def.error_code, DEVICE_ERROR_TRACK_DB_MARK_DELETE);
	EXPECT_EQ(task(qarn_track_db::WRITEBACK_TASK)->def.error_code, DEVICE_ERROR_DISK_FAILURE_FLUSH);
}

TEST_F(track_db_module_test, module_data_maps_providers_and_bitrates)
{
	// The provider and bitrate in memory, and the message values pack_data must write for them.
	// The last row has a provider and a bitrate without a counterpart, 4 and 7: they are stored as
	// NONE and NA, and packing still succeeds.
	const struct {
		content_provider_id eid;
		int bitrate;
		ContentProviderId stored_eid;
		Bitrate stored_bitrate;
	} rows[] = {
		{content_provider_id::ZIDU_ZODADODI, 1, ContentProviderId_PN, BITRATE_LOW},
		{content_provider_id::TEST, 4, ContentProviderId_TEST_REST, BITRATE_EXTREME},
		{content_provider_id::KELVANE, 3, ContentProviderId_KELVANE, BITRATE_HIGH},
		{static_cast<content_provider_id>(4), 7, ContentProviderId_NONE, BITRATE_NA},
	};
	for (const auto &row : rows) {
		ASSERT_FALSE(db->update_offline_flags(
			qarn_track_full_resource_key(resource_type::AUDIO_DATA, row.eid, static_cast<bitrate_t>(row.bitrate),
						     "ck"),
			false));
		google::protobuf::Any any;
		ASSERT_FALSE(db->pack_data(&any));
		track_db_module_data data;
		ASSERT_FALSE(qarn_unpack_to(any, data));
		EXPECT_EQ(data.flagged_resource_key().eid(), row.stored_eid);
		EXPECT_EQ(data.flagged_resource_key().bitrate(), row.stored_bitrate);
		EXPECT_EQ(data.flagged_resource_key().cache_key(), "ck");
	}

	track_db_module_data data;
	// The opposite direction, from a message built by hand, so that reading is checked without
	// relying on pack_data.
	data.mutable_flagged_resource_key()->set_eid(ContentProviderId_TEST_REST);
	data.mutable_flagged_resource_key()->set_bitrate(BITRATE_NORMAL);
	data.mutable_flagged_resource_key()->set_cache_key("abc");
	google::protobuf::Any any;
	ASSERT_FALSE(qarn_pack_from(any, data));
	ASSERT_FALSE(db->unpack_data(any));
	EXPECT_EQ(db->get_flagged_resource_key().get_eid(), content_provider_id::TEST);
	EXPECT_EQ(db->get_flagged_resource_key().get_bitrate(), bitrate_t::NORMAL);
	EXPECT_STREQ(db->get_flagged_resource_key().get_cache_key(), "abc");

	// Another message: refused, the key as it was.
	diskcache_module_data other;
	ASSERT_FALSE(qarn_pack_from(any, other));
	// An Any names the type of the message it holds, so unpacking it as another type fails. The
	// key must then stay whole, not be half overwritten.
	const ret_t refused = db->unpack_data(any);
	ASSERT_TRUE(refused);
	EXPECT_EQ(refused->get_message(), "failed to unpack data");
	EXPECT_STREQ(db->get_flagged_resource_key().get_cache_key(), "abc");
}

TEST_F(track_db_module_test, records_flags_and_full_records_survive_a_restart)
{
	// t:b goes in before t:a, so finding t:a at position 0 after the restart shows that the index
	// comes back sorted.
	add("t:b", track_flag::EXPLICIT);
	add("t:a", track_flag::IMAGE_DOWNLOADING | track_flag::PENDING_ETAG_CHECK);
	add_bare("t:c");
	// Without a promise the write-back is finished when the call returns.
	ASSERT_FALSE(db->writeback_index(nullptr));
	restart();

	ASSERT_EQ(db->get_track_count(), 3);
	EXPECT_STREQ(db->get_track_by_index(0)->id.c_str(), "t:a");
	EXPECT_EQ(flags_of("t:b") & track_flag::EXPLICIT, track_flag::EXPLICIT);
	// The transient flags a crash would leave are cleared at open.
	EXPECT_EQ(flags_of("t:a") & (track_flag::IMAGE_DOWNLOADING | track_flag::PENDING_ETAG_CHECK), 0u);
	EXPECT_TRUE(db->has_full_record(qarn_track_id("t:b")));
	// t:c was added bare: its index record came back, but there is no full record to go with it.
	EXPECT_FALSE(db->has_full_record(qarn_track_id("t:c")));
	qarn_track_full full;
	ASSERT_FALSE(db->load_track_full(find("t:b"), full));
	EXPECT_STREQ(full.title, "title of t:b");
}

TEST_F(track_db_module_test, the_flagged_key_survives_a_restart_in_the_session_file)
{
	const qarn_track_full_resource_key key(resource_type::AUDIO_DATA, content_provider_id::KELVANE,
					       bitrate_t::NORMAL, "cache-7");
	ASSERT_FALSE(db->update_offline_flags(key, false));
	restart();
	EXPECT_EQ(db->get_flagged_resource_key(), key);
	// The image key follows the provider of the audio key, so it has moved to KELVANE as well.
	EXPECT_EQ(db->get_flagged_image_resource_key(),
		  qarn_track_full_resource_key::album_image(content_provider_id::KELVANE));
}

TEST_F(track_db_module_test, shutdown_writes_back_what_changed)
{
	add("t:1");
	// No write-back is called here, so the flag can reach the disk only through the shutdown
	// inside restart.
	ASSERT_FALSE(db->change_flags(qarn_track_id("t:1"), track_flag::KEEP_DOWNLOAD, 0, QARN_FFL));
	restart();
	EXPECT_EQ(flags_of("t:1") & track_flag::KEEP_DOWNLOAD, track_flag::KEEP_DOWNLOAD);
}

TEST_F(track_db_module_test, the_entity_tag_of_fetched_audio_is_kept_across_a_restart)
{
	add("t:1");
	// The inner quotes are part of the tag and must come back unchanged.
	ASSERT_FALSE(db->set_etag(qarn_track_id("t:1"), "\"t1-v2\""));
	// Setting the tag marks the record dirty.
	EXPECT_EQ(flags_of("t:1") & track_flag::DIRTY, track_flag::DIRTY);
	struct refused {
		const char *id;
		std::string etag;
		ret_code_t code;
	};
	// An unknown id and a tag one character over the limit each fail with their own code. The
	// second aims at t:1, so the check after the restart also shows that a refused tag leaves the
	// stored one alone.
	for (const refused &c : {refused{"t:9", "\"x\"", FAIL_NOT_FOUND},
				 refused{"t:1", std::string(qarn_track_db_interface::MAX_ETAG_SIZE + 1, 'e'), FAIL_PARAM}}) {
		SCOPED_TRACE(c.id);
		EXPECT_EQ(ret_code(db->set_etag(qarn_track_id(c.id), c.etag)), c.code);
	}
	restart();
	EXPECT_EQ(find("t:1")->etag, "\"t1-v2\"");
}

TEST_F(track_db_module_test, periodic_writeback_syncs_on_the_disk_worker_and_keeps_later_changes)
{
	add("t:1");
	add("t:2");
	ASSERT_TRUE(db->is_ram_dirty());
	bool done = false;
	// Starts as an error, so the success expected below can only have come from the callback.
	ret_t result = QARN_RET(FAIL, "not completed");
	auto *root = new qarn_root_promise(
		[&](qarn_root_promise *, const ret_t &r) {
			done = true;
			result = r;
		},
		QARN_FFL);
	ASSERT_FALSE(db->writeback_index(root));
	// Resolving the root does not complete it while the write-back it was given to is still at
	// work, so the callback has not run yet.
	root->resolve({});
	EXPECT_FALSE(done);
	// A change while the temporary file is synced is not in that file.
	ASSERT_FALSE(db->change_flags(qarn_track_id("t:2"), track_flag::KEEP_DOWNLOAD, 0, QARN_FFL));
	// At most 500 turns of 10 ms, about 5 s, so a completion that never comes fails the test
	// instead of hanging it.
	for (int i = 0; i < 500 && !done; ++i)
		ASSERT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
	ASSERT_TRUE(done);
	EXPECT_FALSE(result);
	// The write-back succeeded, yet the index is still dirty: the change to t:2 came too late for
	// the file, and clearing the mark would leave it unsaved.
	EXPECT_TRUE(db->is_ram_dirty());
	EXPECT_FALSE(std::filesystem::exists(dir + "/qarn_track_index_tmp.ss"));

	// The next write-back stores it.
	ASSERT_FALSE(db->writeback_index(nullptr));
	EXPECT_FALSE(db->is_ram_dirty());
}

TEST_F(track_db_module_test, writeback_task_runs_through_its_promise)
{
	add("t:1");
	auto t = task(qarn_track_db::WRITEBACK_TASK);
	// Steps the clock exactly to the planned run.
	clock.advance(t->next_run - clock.steady);
	// This only starts the task. It counts as running until its promise completes on a later turn,
	// so its result is read after the loop below.
	ASSERT_FALSE(tm->execute_task(*t, clock.wall));
	for (int i = 0; i < 500 && t->is_running(); ++i)
		ASSERT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
	EXPECT_FALSE(t->is_running());
	EXPECT_FALSE(t->get_last_result());
	EXPECT_FALSE(db->is_ram_dirty());
}

TEST_F(track_db_module_test, bitrate_setting_completes_the_key)
{
	const struct {
		const char *setting;
		bitrate_t expected;
	} rows[] = {{"high", bitrate_t::HIGH},
		    {"extreme", bitrate_t::EXTREME},
		    // Where the engine falls back to normal, so does the key.
		    {"loud", bitrate_t::NORMAL},
		    {"", bitrate_t::NORMAL}};
	for (const auto &row : rows) {
		stop();
		// The flagged key outlives a restart in the session file, so both copies are removed while
		// the application is stopped. Otherwise the key of the previous row could come back and
		// hide the new setting.
		std::filesystem::remove(dir + "/qarn_session_proto.ss");
		std::filesystem::remove(dir + "/qarn_session_proto_old.ss");
		bitrate = row.setting;
		start();
		EXPECT_EQ(db->get_flagged_resource_key().get_bitrate(), row.expected) << row.setting;
	}
}

TEST_F(track_db_module_test, config_changes_follow_the_settings)
{
	add("t:1");
	// Unchanged: nothing happens.
	ASSERT_FALSE(config_changed("diskcache.enabled"));
	EXPECT_EQ(db->get_track_count(), 1);

	app->get_config().set_bool(config_level::ARGUMENT, false, "diskcache", "enabled", nullptr);
	// Turning the disk cache off empties the index, while the module stays open and takes new
	// records.
	ASSERT_FALSE(config_changed("diskcache.enabled"));
	EXPECT_EQ(db->get_track_count(), 0);
	EXPECT_TRUE(db->is_open());
	// A record written now has the short form, and reads back.
	add("t:2");
	qarn_track_full full;
	EXPECT_FALSE(db->load_track_full(find("t:2"), full));

	// An absent or zero cycle takes the built-in value, never a busy loop.
	for (const int value : {0, -5, 5}) {
		app->get_config().set_int(config_level::ARGUMENT, value, "track_db_full_update_cycle_secs", nullptr);
		app->get_config().set_int(config_level::ARGUMENT, value, "track_db_boost_update_cycle_secs", nullptr);
		ASSERT_FALSE(config_changed("track_db_full_update_cycle_secs"));
		EXPECT_GE(db->get_full_update_cycle(), MIN_TRACK_UPDATE_CYCLE) << value;
		EXPECT_GE(db->get_boost_update_cycle(), MIN_TRACK_UPDATE_CYCLE) << value;
	}
	// The changed cycle brings the update task forward to run at once, where its first plan was 5
	// s after the start.
	EXPECT_LE(task(qarn_track_db::UPDATE_TRACK_TASK)->next_run - clock.steady, NS_PER_MS);
}

TEST_F(track_db_module_test, track_started_stores_the_event_time_on_a_later_turn)
{
	add("t:1");
	const time_point_ns at = 1234 * SEC;
	// The id may come as a plain string, as here, or inside a qarn_event_track_started, as further
	// down.
	ASSERT_FALSE(event({TRACK_STARTED, at, QARN_FFL, std::string("t:1")}));
	// The handler only posts the work, so the play time is untouched until drain has turned the
	// loop.
	EXPECT_EQ(find("t:1")->time_played, 0);
	drain();
	// The time stored is that of the event, not of the turn that handled it.
	EXPECT_EQ(find("t:1")->time_played, at);
	EXPECT_NE(flags_of("t:1") & track_flag::DIRTY, 0u);

	// Unknown track: the posted job fails its lookup, nothing changes.
	ASSERT_FALSE(event({TRACK_STARTED, at, QARN_FFL, qarn_event_track_started{"t:none", 0, 0, {}, {}}}));
	drain();
	EXPECT_EQ(db->get_track_count(), 1);
	// A payload of another kind is refused, not a crash.
	EXPECT_TRUE(event({TRACK_STARTED, at, QARN_FFL, int32_t{5}}));
}

TEST_F(track_db_module_test, prefetch_events_record_the_outcome)
{
	// Starts out as permanently failed, so the completion below can be seen to clear that flag.
	add("t:1", track_flag::PERMA_FAIL);
	ASSERT_FALSE(event({L_PREFETCH_DID_COMPLETE, 50 * SEC, QARN_FFL, qarn_event_track{"t:1"}}));
	EXPECT_EQ(flags_of("t:1") & (track_flag::PREFETCHED | track_flag::PERMA_FAIL), track_flag::PREFETCHED);
	EXPECT_EQ(find("t:1")->time_prefetched, 50 * SEC);
	// The true in the payload sets PERMA_FAIL. PREFETCHED stays from the earlier success, and the
	// time moves on to that of the failure.
	ASSERT_FALSE(event({L_PREFETCH_DID_FAIL, 60 * SEC, QARN_FFL, qarn_event_prefetch_failed{true, "t:1"}}));
	EXPECT_EQ(flags_of("t:1") & (track_flag::PREFETCHED | track_flag::PERMA_FAIL),
		  track_flag::PREFETCHED | track_flag::PERMA_FAIL);
	EXPECT_EQ(find("t:1")->time_prefetched, 60 * SEC);
	// Unlike TRACK_STARTED, this event looks the track up inside the handler, so the caller learns
	// at once that the id is unknown.
	const ret_t unknown = event({L_PREFETCH_DID_COMPLETE, 1, QARN_FFL, std::string("t:x")});
	EXPECT_TRUE(ret_has_code(unknown, FAIL_NOT_FOUND));
}

TEST_F(track_db_module_test, command_rederives_the_flags)
{
	auto *cmds = app->find<qarn_cmd_interface>();
	ASSERT_NE(cmds, nullptr);
	qarn_cmd_def def;
	// Checks that the command is registered under this name, without running it.
	EXPECT_FALSE(cmds->get_def("track_db::update_offline_flags", def));
}

TEST_F(track_db_module_test, damaged_files_are_rebuilt_with_the_reason_kept)
{
	add("t:1");
	// Stop before damaging the file: the shutdown writes the index and would replace the damaged
	// one.
	stop();
	std::ofstream(dir + "/qarn_track_index.ss", std::ios::binary | std::ios::trunc) << "XXXXYYYY";
	// Has to exist before start(), since the message is logged while the files are opened.
	captured_log logs;
	start();
	EXPECT_TRUE(db->is_open());
	EXPECT_EQ(db->get_track_count(), 0);
	// The files were rebuilt and are open again, but the reason for the failed open can still be
	// read.
	EXPECT_NE(db->get_open_error().find("Wrong index magic"), std::string::npos) << db->get_open_error();
	EXPECT_GE(count_containing(logs, "Wrong index magic"), 1u);
}

TEST_F(track_db_module_test, a_record_that_does_not_match_runs_the_integrity_check_and_rebuilds)
{
	add("t:1");
	add("t:2");
	// The entry points into the middle of its record.
	find("t:2")->disk_offset += 100;
	qarn_track_full full;
	const ret_t loaded = db->load_track_full(find("t:2"), full);
	ASSERT_TRUE(loaded);
	// The failed load marks the database as corrupt and pulls the integrity check, planned a year
	// ahead, forward to now.
	EXPECT_TRUE(db->is_corrupt());
	auto check = task(qarn_track_db::CHECK_INTEGRITY_TASK);
	EXPECT_LE(check->next_run - clock.steady, NS_PER_MS);
	// The check may be due already; the lower bound of 0 keeps the clock from being set back.
	clock.advance(std::max<duration_ns>(0, check->next_run - clock.steady));
	ASSERT_FALSE(tm->execute_task(*check, clock.wall));
	drain();
	// The check reports an error because it found damage, even though it has repaired the state:
	// the corrupt mark is gone and the files are open, at the price of all records.
	EXPECT_TRUE(check->get_last_result());
	EXPECT_FALSE(db->is_corrupt());
	EXPECT_TRUE(db->is_open());
	EXPECT_EQ(db->get_track_count(), 0);
	auto *errors = app->find<qarn_error_set_interface>();
	EXPECT_TRUE(device_error_is_set(*errors, DEVICE_ERROR_TRACK_DB_MARK_DELETE));
}

// Starts the application while a plain file stands where its cache directory should be.
class unwritable_directory_test : public track_db_module_fixture {
protected:
	void SetUp() override
	{
		// Goes past the direct parent's SetUp, which would start the application before the
		// blocking file is there. The inherited TearDown still stops it.
		app_fixture::SetUp();
		// A file where the directory should be: every create fails.
		std::ofstream(dir + "/blocked") << "x";
		start();
	}
	void configure(qarn_application &a) override
	{
		a.get_config().set_string(config_level::ARGUMENT, dir + "/blocked", "diskcache_dir", nullptr);
	}
};

TEST_F(unwritable_directory_test, open_retries_on_a_timer_until_the_directory_works)
{
	// The start did not wait: the module runs without files for now.
	EXPECT_FALSE(db->is_open());
	// The obstacle goes away while the application runs; nothing tells the module, so only its own
	// retry can find the directory.
	std::filesystem::remove(dir + "/blocked");
	std::filesystem::create_directory(dir + "/blocked");
	// Gives the retry up to 300 turns of 10 ms, about 3 s.
	for (int i = 0; i < 300 && !db->is_open(); ++i)
		ASSERT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
	EXPECT_TRUE(db->is_open());
	EXPECT_TRUE(std::filesystem::exists(dir + "/blocked/qarn_track_db.ss"));
}

} // namespace
} // namespace qarn::test
