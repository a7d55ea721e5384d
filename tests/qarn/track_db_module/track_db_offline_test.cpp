#include "qarn/diskcache_cleaner/clean_module.h"
#include "tests/qarn/track_db_module/track_db_module_fixture.h"

#include "tests/support/captured_log.h"
#include "tests/support/log_search.h"

namespace qarn::test {
namespace {

const qarn_track_full_resource_key AUDIO(resource_type::AUDIO_DATA, content_provider_id::VADURID, bitrate_t::HIGH,
					 "ck1");
const qarn_track_full_resource_key IMAGE = qarn_track_full_resource_key::album_image(content_provider_id::VADURID);

class track_db_offline_test : public track_db_module_fixture {
protected:
	void SetUp() override
	{
		track_db_module_fixture::SetUp();
		ASSERT_FALSE(db->update_offline_flags(AUDIO, false));
		listen();
	}
	// Every part of a rendition stored.
	void store_all(const std::string &id, const qarn_track_full_resource_key &key, int32_t parts,
		       content_type_t type = content_type_t::OGG_VORBIS)
	{
		for (int32_t p = 0; p < parts; ++p)
			ASSERT_FALSE(db->set_offline(qarn_track_id(id), key, p, parts, 5000, type)) << p;
	}
	qarn_track_full full_of(const std::string &id)
	{
		qarn_track_full full;
		EXPECT_FALSE(db->load_track_full(find(id), full));
		return full;
	}
	size_t fired_count(const std::string &entry)
	{
		drain();
		return static_cast<size_t>(std::count(fired.begin(), fired.end(), entry));
	}
};

TEST_F(track_db_offline_test, change_flags_clears_what_both_name_and_skips_no_change)
{
	add("t:1", track_flag::KEEP_DOWNLOAD);
	ASSERT_FALSE(db->writeback_index(nullptr));
	captured_log logs;
	ASSERT_FALSE(db->change_flags(qarn_track_id("t:1"), track_flag::KEEP_DOWNLOAD, 0, QARN_FFL));
	EXPECT_EQ(flags_of("t:1") & track_flag::DIRTY, 0u);
	EXPECT_FALSE(db->is_ram_dirty());
	EXPECT_EQ(count_containing(logs, "Changing flag"), 0u);

	ASSERT_FALSE(db->change_flags(qarn_track_id("t:1"), track_flag::EXPLICIT | track_flag::KEEP_DOWNLOAD,
				      track_flag::KEEP_DOWNLOAD, QARN_FFL));
	EXPECT_EQ(flags_of("t:1"), track_flag::EXPLICIT | track_flag::DIRTY);
	EXPECT_TRUE(db->is_ram_dirty());
	EXPECT_EQ(count_containing(logs, "Changing flag to track: 't:1'"), 1u);
	EXPECT_TRUE(ret_has_code(db->change_flags(qarn_track_id("t:x"), 1, 0, QARN_FFL), FAIL_NOT_FOUND));
}

TEST_F(track_db_offline_test, a_complete_flagged_rendition_makes_the_track_offline_once)
{
	add("t:1");
	store_all("t:1", AUDIO, 2);
	EXPECT_NE(flags_of("t:1") & track_flag::OFFLINE, 0u);
	EXPECT_EQ(fired_count("TRACK_CACHE_STATUS_UPDATED t:1"), 1u);
	EXPECT_EQ(find("t:1")->offline_size_kib, 10000 / 1024);
	// Nothing changed: nothing fired.
	ASSERT_FALSE(db->update_offline_flags(AUDIO, true));
	EXPECT_EQ(fired_count("TRACK_CACHE_STATUS_UPDATED t:1"), 1u);

	// Losing a part clears PREFETCHED and OUTDATED with OFFLINE.
	ASSERT_FALSE(db->change_flags(qarn_track_id("t:1"), track_flag::PREFETCHED | track_flag::OUTDATED, 0, QARN_FFL));
	ASSERT_FALSE(db->clear_offline(qarn_track_id("t:1"), AUDIO, 1));
	EXPECT_EQ(flags_of("t:1") & (track_flag::OFFLINE | track_flag::PREFETCHED | track_flag::OUTDATED), 0u);
	EXPECT_EQ(fired_count("TRACK_CACHE_STATUS_UPDATED t:1"), 2u);
	EXPECT_EQ(full_of("t:1").resources.count(AUDIO), 1u);
	// The last part takes the key with it.
	ASSERT_FALSE(db->clear_offline(qarn_track_id("t:1"), AUDIO, 0));
	EXPECT_EQ(full_of("t:1").resources.count(AUDIO), 0u);
	// Under a key the record does not hold: nothing to clear.
	EXPECT_FALSE(db->clear_offline(qarn_track_id("t:1"), AUDIO, 0));
}

TEST_F(track_db_offline_test, the_album_image_sets_its_flag_and_only_the_gain_fires)
{
	add("t:1");
	store_all("t:1", IMAGE, 1, content_type_t::IMAGE_JPEG);
	EXPECT_NE(flags_of("t:1") & track_flag::IMAGE_DOWNLOADED, 0u);
	EXPECT_EQ(fired_count("ALBUM_IMAGE_FETCHED t:1"), 1u);
	ASSERT_FALSE(db->clear_offline(qarn_track_id("t:1"), IMAGE, 0));
	EXPECT_EQ(flags_of("t:1") & track_flag::IMAGE_DOWNLOADED, 0u);
	EXPECT_EQ(fired_count("ALBUM_IMAGE_FETCHED t:1"), 1u);
	EXPECT_EQ(fired_count("TRACK_CACHE_STATUS_UPDATED t:1"), 0u);
}

TEST_F(track_db_offline_test, part_numbers_from_outside_are_bounded)
{
	add("t:1");
	const struct {
		int32_t part;
		int32_t total;
		ret_code_t code;
		const char *message;
	} rows[] = {
		{31, 32, T_OK, nullptr},
		{0, 33, FAIL_BAD_INDEX, "ONLY SUPPORTS 32 parts, trying to offline part 33"},
		{3, 3, FAIL, "This part does not exist: 3/3"},
		{-1, 3, FAIL, "This part does not exist: -1/3"},
		{0, -4, FAIL, "This part does not exist: 0/-4"},
	};
	for (const auto &row : rows) {
		const ret_t ret = db->set_offline(qarn_track_id("t:1"), AUDIO, row.part, row.total, 100,
						  content_type_t::OGG_VORBIS);
		if (row.code == T_OK) {
			EXPECT_FALSE(ret) << row.part;
			continue;
		}
		ASSERT_TRUE(ret) << row.part;
		EXPECT_EQ(ret->get_code(), row.code);
		EXPECT_EQ(ret->get_message(), row.message);
	}
	EXPECT_TRUE(ret_has_code(db->clear_offline(qarn_track_id("t:1"), AUDIO, 32), FAIL_BAD_INDEX));
	EXPECT_TRUE(ret_has_code(db->clear_offline(qarn_track_id("t:1"), AUDIO, -1), FAIL_BAD_INDEX));
	EXPECT_TRUE(ret_has_code(
		db->update_offline_content_type(qarn_track_id("t:1"), AUDIO, -1, content_type_t::MP3), FAIL_BAD_INDEX));
	// A track without a full record cannot be stored.
	add_bare("t:bare");
	const ret_t bare = db->set_offline(qarn_track_id("t:bare"), AUDIO, 0, 1, 100, content_type_t::OGG_VORBIS);
	ASSERT_TRUE(bare);
	EXPECT_EQ(bare->get_message(), "ERROR: Setting non-existent track offline: 't:bare'");
}

TEST_F(track_db_offline_test, odd_reports_are_logged_and_recorded)
{
	add("t:1");
	captured_log logs;
	ASSERT_FALSE(db->set_offline(qarn_track_id("t:1"), AUDIO, 1, 2, 999, content_type_t::OGG_VORBIS));
	ASSERT_FALSE(db->set_offline(qarn_track_id("t:1"), AUDIO, 0, 2, 10, content_type_t::OGG_VORBIS));
	EXPECT_EQ(count_containing(logs, "Suspicious resource size in part 1 of 't:1': 999"), 1u);
	EXPECT_EQ(count_containing(logs, "Suspicious resource size"), 1u);

	const qarn_track_full_resource_key other(resource_type::AUDIO_DATA, content_provider_id::VADURID,
						 bitrate_t::LOW, "ck2");
	add("t:2");
	ASSERT_FALSE(db->set_offline(qarn_track_id("t:2"), other, 0, 1, 5000, content_type_t::OGG_VORBIS));
	EXPECT_EQ(count_containing(logs, "set_offline with inconsistent resource key on track 't:2'"), 1u);
	EXPECT_EQ(full_of("t:2").resources.count(other), 1u);
	EXPECT_EQ(flags_of("t:2") & track_flag::OFFLINE, 0u);
}

TEST_F(track_db_offline_test, content_types_change_only_to_a_known_new_type)
{
	add("t:1");
	store_all("t:1", AUDIO, 1);
	for (const content_type_t type : {content_type_t::UNKNOWN, content_type_t::OGG_VORBIS}) {
		ASSERT_FALSE(db->update_offline_content_type(qarn_track_id("t:1"), AUDIO, 0, type));
		EXPECT_EQ(full_of("t:1").resources.at(AUDIO).part_content_type[0], content_type_t::OGG_VORBIS);
	}
	ASSERT_FALSE(db->update_offline_content_type(qarn_track_id("t:1"), AUDIO, 0, content_type_t::MP3));
	EXPECT_EQ(full_of("t:1").resources.at(AUDIO).part_content_type[0], content_type_t::MP3);
	// A reader that could not tell the type never overwrites the stored one.
	ASSERT_FALSE(db->set_offline(qarn_track_id("t:1"), AUDIO, 0, 1, 5000, content_type_t::UNKNOWN));
	EXPECT_EQ(full_of("t:1").resources.at(AUDIO).part_content_type[0], content_type_t::MP3);
}

TEST_F(track_db_offline_test, a_key_change_rederives_every_track_and_skips_those_without_records)
{
	add("t:a");
	add_bare("t:b", track_flag::OFFLINE);
	add("t:c");
	store_all("t:a", AUDIO, 1);
	store_all("t:c", AUDIO, 1);
	ASSERT_NE(flags_of("t:c") & track_flag::OFFLINE, 0u);

	// Unchanged and not forced: nothing at all.
	ASSERT_FALSE(db->update_offline_flags(AUDIO, false));

	const qarn_track_full_resource_key next(resource_type::AUDIO_DATA, content_provider_id::KELVANE,
						bitrate_t::HIGH, "ck1");
	ASSERT_FALSE(db->update_offline_flags(next, false));
	EXPECT_EQ(db->get_flagged_image_resource_key(), qarn_track_full_resource_key::album_image(content_provider_id::KELVANE));
	// The record-less entry in between did not stop the pass.
	EXPECT_EQ(flags_of("t:a") & track_flag::OFFLINE, 0u);
	EXPECT_EQ(flags_of("t:c") & track_flag::OFFLINE, 0u);
	EXPECT_NE(flags_of("t:b") & track_flag::OFFLINE, 0u);
	EXPECT_LE(task(qarn_track_db::WRITEBACK_TASK)->next_run - clock.steady, NS_PER_MS);

	// Back to the first key, through the command's path (forced).
	ASSERT_FALSE(db->update_offline_flags(AUDIO, true));
	EXPECT_NE(flags_of("t:a") & track_flag::OFFLINE, 0u);

	// A key without a cache key or bitrate changes no flag.
	ASSERT_FALSE(db->update_offline_flags(
		qarn_track_full_resource_key(resource_type::AUDIO_DATA, content_provider_id::VADURID, bitrate_t::HIGH, ""),
		false));
	EXPECT_NE(flags_of("t:a") & track_flag::OFFLINE, 0u);
	EXPECT_TRUE(ret_has_code(db->update_offline_flags(qarn_track_full_resource_key(resource_type::AUDIO_DATA,
										       content_provider_id::VADURID,
										       bitrate_t::NA, "ck1"),
							  false),
				 FAIL_UNAVAILABLE));
}

TEST_F(track_db_offline_test, engine_cache_key_and_provider_events_move_the_key)
{
	add("t:1");
	store_all("t:1", AUDIO, 1);
	ASSERT_FALSE(db->qarn_event_handler(app.get(), {ENGINE_GOT_CACHE_KEY, qarn_now(), QARN_FFL,
							qarn_event_cache_key{"ck9"}}));
	EXPECT_STREQ(db->get_flagged_resource_key().get_cache_key(), "ck9");
	EXPECT_EQ(flags_of("t:1") & track_flag::OFFLINE, 0u);
	ASSERT_FALSE(db->qarn_event_handler(app.get(), {CONTENT_PROVIDER_CHANGED, qarn_now(), QARN_FFL, {}}));
	EXPECT_EQ(db->get_flagged_resource_key().get_eid(), content_provider_id::VADURID);
}

// A zone without a bitrate setting: the engine fetches and caches its tracks
// in normal quality, and the database flags them cached under that key, or
// offline the scheduler would find none of them.
TEST_F(track_db_module_fixture, without_a_bitrate_setting_the_cached_rendition_is_the_engines)
{
	ASSERT_EQ(app->get_config().get_string("bitrate", nullptr), "");
	ASSERT_FALSE(db->qarn_event_handler(app.get(), {ENGINE_GOT_CACHE_KEY, qarn_now(), QARN_FFL,
							qarn_event_cache_key{"ck1"}}));
	EXPECT_EQ(db->get_flagged_resource_key().get_bitrate(), bitrate_t::NORMAL);
	add("t:1");
	const qarn_track_full_resource_key engines(resource_type::AUDIO_DATA,
						   db->get_flagged_resource_key().get_eid(),
						   stored_bitrate(bitrate_t::NA), "ck1");
	ASSERT_FALSE(db->set_offline(qarn_track_id("t:1"), engines, 0, 1, 5000, content_type_t::OGG_VORBIS));
	EXPECT_TRUE(find("t:1")->is_cached());
}

// With the cleaner beside the database.
class track_db_cleaner_test : public track_db_offline_test {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = track_db_module_fixture::module_table();
		qarn_register(table, clean_module_descriptor);
		return table;
	}
	duration_ns until_next_clean() { return task(qarn_clean_mod::TASK_NAME)->get_next_run() - clock.steady; }
	void engine_reports(const char *key_id)
	{
		ASSERT_FALSE(db->qarn_event_handler(app.get(), {ENGINE_GOT_CACHE_KEY, qarn_now(), QARN_FFL,
								qarn_event_cache_key{key_id}}));
		drain();
	}
};

TEST_F(track_db_cleaner_test, a_new_cache_key_has_the_files_of_the_old_one_cleaned_soon)
{
	// The cleaner's first round is a minute after the start; the key the
	// database already flags changes nothing.
	EXPECT_GT(until_next_clean(), 30 * NS_PER_SEC);
	engine_reports("ck1");
	EXPECT_GT(until_next_clean(), 30 * NS_PER_SEC);
	// A new key (the device's secret made anew) leaves the old key's files
	// stray: the cleaner comes within seconds.
	engine_reports("ck2");
	EXPECT_STREQ(db->get_flagged_resource_key().get_cache_key(), "ck2");
	EXPECT_LE(until_next_clean(), 10 * NS_PER_SEC);
}

TEST_F(track_db_offline_test, per_track_updates_mark_what_changed)
{
	add("t:1", track_flag::PERMA_FAIL);
	ASSERT_FALSE(db->writeback_index(nullptr));
	ASSERT_FALSE(db->mark_prefetch_track_success(qarn_track_id("t:1"), 100));
	EXPECT_EQ(flags_of("t:1"), track_flag::PREFETCHED | track_flag::DIRTY);
	EXPECT_EQ(find("t:1")->time_prefetched, 100);

	ASSERT_FALSE(db->writeback_index(nullptr));
	// The same again: nothing changes.
	ASSERT_FALSE(db->mark_prefetch_track_success(qarn_track_id("t:1"), 100));
	ASSERT_FALSE(db->mark_prefetch_track_fail(qarn_track_id("t:1"), 100, false));
	EXPECT_FALSE(db->is_ram_dirty());
	ASSERT_FALSE(db->mark_prefetch_track_fail(qarn_track_id("t:1"), 200, true));
	EXPECT_EQ(flags_of("t:1") & (track_flag::PERMA_FAIL | track_flag::PREFETCHED),
		  track_flag::PERMA_FAIL | track_flag::PREFETCHED);
	EXPECT_EQ(find("t:1")->time_prefetched, 200);

	// Both steps fail for an unknown track: both failures in the chain.
	const ret_t unknown = db->mark_prefetch_track_success(qarn_track_id("t:x"), 1);
	EXPECT_EQ(ret_chain_length(unknown), 2u);

	ASSERT_FALSE(db->writeback_index(nullptr));
	ASSERT_FALSE(db->sync_track(qarn_track_id("t:1")));
	EXPECT_NE(flags_of("t:1") & track_flag::SYNC_DIRTY, 0u);
	EXPECT_FALSE(db->is_ram_dirty());
	EXPECT_EQ(db->select_tracks_for_update().ids.front().view(), "t:1");
	ASSERT_FALSE(db->mark_synced(qarn_track_id("t:1"), qarn_now()));
	EXPECT_EQ(flags_of("t:1") & track_flag::SYNC_DIRTY, 0u);
	EXPECT_TRUE(db->is_ram_dirty());
	EXPECT_FALSE(db->request_mark_delete());
}

TEST_F(track_db_offline_test, duration_differences_are_logged_by_size)
{
	const struct {
		int32_t diff;
		size_t notices;
		size_t warnings;
	} rows[] = {{0, 0, 0}, {20000, 0, 0}, {20001, 1, 0}, {30001, 0, 1}};
	for (const auto &row : rows) {
		add("t:1", 0, 100000);
		captured_log logs;
		ASSERT_FALSE(db->update_track_duration(qarn_track_id("t:1"), 100000 + row.diff));
		EXPECT_EQ(find("t:1")->duration_ms, 100000 + row.diff);
		size_t notices = 0, warnings = 0;
		for (const auto &record : logs.records()) {
			if (record.text.find("Considerable track duration diff") == std::string::npos)
				continue;
			notices += record.severity == log_severity::NOTICE ? 1 : 0;
			warnings += record.severity == log_severity::WARN ? 1 : 0;
		}
		EXPECT_EQ(notices, row.notices) << row.diff;
		EXPECT_EQ(warnings, row.warnings) << row.diff;
		find("t:1")->duration_ms = 100000;
	}
}

// Every open of a cached track reports it complete again: a play never
// puts off the index's write-back already asked for, so what became
// offline reaches the disk within the write-back's minute however often
// tracks play.
class track_db_offline_play_test : public track_db_offline_test {
protected:
	static constexpr duration_ns STEP = 10 * NS_PER_SEC;

	// One step of an offline play: STEP later, a cached track opens (its
	// completeness check sets it offline again), and the write-back runs
	// when it is due, as its timer would start it.
	void play_step(const std::string &playing)
	{
		clock.advance(STEP);
		ASSERT_FALSE(db->set_offline(qarn_track_id(playing), AUDIO, 0, 1, 5000, content_type_t::OGG_VORBIS));
		const std::shared_ptr<qarn_task> writeback = task(qarn_track_db::WRITEBACK_TASK);
		ASSERT_NE(writeback, nullptr);
		wait_for_writeback(*writeback);
		if (writeback->next_run > clock.steady)
			return;
		ASSERT_FALSE(tm->execute_task(*writeback, clock.wall));
		wait_for_writeback(*writeback);
		ASSERT_FALSE(writeback->last_result) << ret_to_string(writeback->last_result, false);
	}
	void wait_for_writeback(qarn_task &writeback)
	{
		for (int i = 0; i < 20000 && writeback.is_running(); ++i)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
		ASSERT_FALSE(writeback.is_running());
	}
};

TEST_F(track_db_offline_play_test, plays_never_put_the_writeback_off)
{
	add("t:played");
	store_all("t:played", AUDIO, 1);
	const std::shared_ptr<qarn_task> writeback = task(qarn_track_db::WRITEBACK_TASK);
	const time_point_ns due = writeback->next_run;
	ASSERT_LE(due - clock.steady, 60 * NS_PER_SEC);
	for (int i = 0; i < 4; ++i) {
		clock.advance(STEP);
		ASSERT_FALSE(db->set_offline(qarn_track_id("t:played"), AUDIO, 0, 1, 5000, content_type_t::OGG_VORBIS));
		EXPECT_EQ(writeback->next_run, due) << i;
	}
}

// The player is killed at some moment of an offline play, with no
// shutdown to write the index: the next start finds offline every track
// that became so a write-back's minute or more before the kill, those the
// index held before the run and those it took in during the play.
TEST_F(track_db_offline_play_test, a_kill_during_an_offline_play_keeps_what_became_offline_a_minute_before)
{
	// When each track became offline, in steps from the start of the run;
	// those named "new" were not in the index before it (each round has
	// its own).
	const std::vector<std::pair<std::string, int>> tracks = {
		{"t:a", 0}, {"t:b", 1}, {"t:new1", 2}, {"t:c", 5}, {"t:d", 12}, {"t:new2", 14}};
	const auto is_new = [](const std::string &id) { return id.starts_with("t:new"); };
	for (const auto &[id, step] : tracks)
		if (!is_new(id))
			add(id);
	stop();
	const int kill_after_steps[] = {7, 13, 19, 40};
	for (const int kill_at : kill_after_steps) {
		SCOPED_TRACE(kill_at);
		std::vector<std::pair<std::string, int>> cached = tracks;
		for (auto &[id, step] : cached)
			if (is_new(id))
				id += "@" + std::to_string(kill_at);
		run_killed([&] {
			ASSERT_FALSE(db->update_offline_flags(AUDIO, false));
			for (int step = 0; step <= kill_at; ++step) {
				for (const auto &[id, at] : cached) {
					if (at != step)
						continue;
					if (is_new(id))
						add(id);
					store_all(id, AUDIO, 1);
				}
				if (step > 0)
					play_step("t:a");
			}
		});
		start();
		for (const auto &[id, step] : cached) {
			if ((kill_at - step) * STEP < 60 * NS_PER_SEC)
				continue;
			ASSERT_NE(find(id), nullptr) << id << " is not in the index";
			EXPECT_NE(flags_of(id) & track_flag::OFFLINE, 0u) << id;
		}
		// The next round starts from the index before any was offline.
		for (const auto &[id, step] : cached)
			if (find(id) != nullptr) {
				ASSERT_FALSE(db->clear_offline(qarn_track_id(id), AUDIO, 0));
			}
		stop();
	}
	start();
}

} // namespace
} // namespace qarn::test
