// A power cut soon after the index changed: the player is killed (SIGKILL,
// no shutdown to write the index) a few seconds after tracks became
// offline or a download brought its entity tag, and the next start must
// know them. The write-back follows such a change within seconds, batched,
// on the task clock the test steps as the task's timer would.

#include "qarn/diskcache/diskcache.h"
#include "qarn/engine/cache_audio_header.h"
#include "qarn/request/request_tinyhttp.h"
#include "qarn/socket/diskio.h"
#include "qarn/track_db/track_update_check.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/qarn/socket/loop_test_util.h"
#include "tests/qarn/track_db_module/track_db_module_fixture.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace qarn::test {
namespace {

// Names of their own: the floor's tests are built as one unit.
const qarn_track_full_resource_key CUT_AUDIO(resource_type::AUDIO_DATA, content_provider_id::VADURID, bitrate_t::HIGH,
					     "ck1");
constexpr const char *CUT_TOKEN = "tok-5e0a21";
constexpr duration_ns CUT_STEP = NS_PER_SEC;

class track_db_power_cut_test : public track_db_module_fixture {
protected:
	static void SetUpTestSuite()
	{
		nlohmann::json tracks;
		for (const char *id : {"t:tagged", "t:file-current", "t:file-changed", "t:file-untagged"})
			tracks[id] = {{"audio", {{"pattern", 20000}}}, {"etag", TAG}};
		peer = new backend_peer(nlohmann::json{{"tokens", {CUT_TOKEN}}, {"tracks", tracks}});
	}
	static void TearDownTestSuite()
	{
		delete peer;
		peer = nullptr;
	}
	void SetUp() override
	{
		track_db_module_fixture::SetUp();
		peer->reset();
		ASSERT_FALSE(db->update_offline_flags(CUT_AUDIO, false));
	}

	// One second of the run (or the given part of one): the write-back runs
	// when it is due and its disk work has finished; how many ran is
	// counted.
	void tick(duration_ns step = CUT_STEP)
	{
		clock.advance(step);
		const std::shared_ptr<qarn_task> writeback = task(qarn_track_db::WRITEBACK_TASK);
		ASSERT_NE(writeback, nullptr);
		if (writeback->next_run > clock.steady)
			return;
		ASSERT_FALSE(tm->execute_task(*writeback, clock.wall));
		for (int i = 0; i < 20000 && writeback->is_running(); ++i)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
		ASSERT_FALSE(writeback->is_running());
		ASSERT_FALSE(writeback->last_result) << ret_to_string(writeback->last_result, false);
		++writebacks;
	}
	// A track is downloaded whole: the engine stores its one part.
	void cache(const std::string &id)
	{
		add_bare(id);
		qarn_track_full full;
		full.index_record = find(id);
		ASSERT_FALSE(db->save_track_full(full));
		db->sort_index();
		ASSERT_FALSE(db->set_offline(qarn_track_id(id), CUT_AUDIO, 0, 1, 5000, content_type_t::OGG_VORBIS));
	}

	// The first life, killed after `seconds`, doing what `life` says second
	// by second; the next start is the test's.
	void run_and_kill(int seconds, const std::function<void(int second)> &life)
	{
		run_killed([&] {
			ASSERT_FALSE(db->update_offline_flags(CUT_AUDIO, false));
			for (int second = 0; second < seconds; ++second) {
				life(second);
				tick();
			}
		});
		start();
	}

	// The update check of the track, as the player sends it back online, on
	// the loopback content service.
	track_update_report check_online(const std::string &id)
	{
		fake_auth auth;
		auth.token = CUT_TOKEN;
		request_context context;
		context.auth = &auth;
		qarn_config config;
		config.set_string(config_level::RUNTIME, peer->url("content"), "content_host", nullptr);
		config.set_string(config_level::RUNTIME, "high", "bitrate", nullptr);
		qarn_select &loop = app->get_loop();
		std::optional<track_update_report> report;
		track_update_checker checker(
			{*db, &auth, config,
			 [&](request_ptr request) -> request_handle_ptr {
				 return std::make_shared<request_tinyhttp>(context, loop, std::move(request));
			 },
			 [] { return time_point_ns{1000}; }, 10 * NS_PER_SEC, nullptr},
			[&](const track_update_report &r) { report = r; });
		EXPECT_FALSE(checker.check(qarn_track_id(id)));
		EXPECT_TRUE(run_until(loop, [&] { return report.has_value(); }, 20 * NS_PER_SEC));
		return report.value_or(track_update_report{});
	}
	// The first update check back online sends the stored tag, is answered
	// 304, and leaves the track as it is stored.
	void expect_first_check_not_modified(const std::string &id)
	{
		const track_update_report report = check_online(id);
		EXPECT_EQ(report.outcome, track_update_outcome::UP_TO_DATE) << track_update_outcome_name(report.outcome);
		ASSERT_EQ(peer->requests("content").size(), 1u);
		EXPECT_EQ(peer->requests("content")[0].header("if-none-match"), TAG);
		EXPECT_EQ(peer->requests("content")[0].status, 304);
		EXPECT_EQ(flags_of(id) & track_flag::OUTDATED, 0u);
	}
	// Known offline after the restart, with its stored part, and playable.
	void expect_playable_offline(const std::string &id)
	{
		qarn_track *track = find(id);
		ASSERT_NE(track, nullptr) << "not in the index";
		EXPECT_NE(track->flags & track_flag::OFFLINE, 0u) << track->flags_to_string();
		EXPECT_EQ(db->get_playability(*track), playability::PLAYABLE);
		qarn_track_full full;
		ASSERT_FALSE(db->load_track_full(track, full));
		EXPECT_EQ(full.resources.count(CUT_AUDIO), 1u);
	}

	static constexpr const char *TAG = "\"t:tagged-v1\"";
	static backend_peer *peer;
	int writebacks = 0;
};

backend_peer *track_db_power_cut_test::peer = nullptr;

// A fresh box caches its first tracks, one every two seconds, and loses
// its power 20 s in, long before the periodic write-back's minute: the next
// start knows every track cached up to the write-back's few seconds before
// the cut, offline.
TEST_F(track_db_power_cut_test, a_kill_in_a_fresh_boxs_first_seconds_keeps_the_tracks_cached_before_it)
{
	constexpr int KILL_AT = 20;
	const auto name = [](int second) { return "t:" + std::to_string(second); };
	run_and_kill(KILL_AT, [&](int second) {
		if (second % 2 == 0)
			cache(name(second));
	});
	const int kept_before = KILL_AT - static_cast<int>(qarn_track_db::WRITEBACK_SOON / CUT_STEP) - 1;
	for (int second = 0; second < kept_before; second += 2) {
		SCOPED_TRACE(name(second));
		ASSERT_NE(find(name(second)), nullptr) << "not in the index";
		EXPECT_NE(flags_of(name(second)) & track_flag::OFFLINE, 0u);
		// Its record, with the part the engine stored, is where the index
		// says.
		qarn_track_full full;
		ASSERT_FALSE(db->load_track_full(find(name(second)), full));
		EXPECT_EQ(full.resources.count(CUT_AUDIO), 1u);
	}
}

// A busy minute (a track cached every second, and its tag) costs a write
// per few seconds, not one per change; and a minute without a change none
// beyond the periodic one.
TEST_F(track_db_power_cut_test, the_writes_of_a_busy_minute_are_batched)
{
	for (int second = 0; second < 60; ++second) {
		const std::string id = "t:busy" + std::to_string(second);
		cache(id);
		ASSERT_FALSE(db->set_etag(qarn_track_id(id), "\"v1\""));
		tick();
	}
	const int soon = static_cast<int>(qarn_track_db::WRITEBACK_SOON / CUT_STEP);
	EXPECT_GE(writebacks, 60 / (soon + 2));
	EXPECT_LE(writebacks, 60 / soon + 1);
	writebacks = 0;
	for (int second = 0; second < 120; ++second) {
		// A play of a cached track reports it complete again: no change.
		ASSERT_FALSE(db->set_offline(qarn_track_id("t:busy0"), CUT_AUDIO, 0, 1, 5000, content_type_t::OGG_VORBIS));
		tick();
	}
	EXPECT_LE(writebacks, 2);
}

// A kill 10 s after a download keeps the tag the download brought, though
// the track was stored before (its index written at the last normal exit):
// the next update check sends the tag and the content service answers 304,
// the track stays as it is stored.
TEST_F(track_db_power_cut_test, a_kill_soon_after_a_download_keeps_its_tag_for_the_next_check)
{
	cache("t:tagged");
	run_and_kill(10, [&](int second) {
		if (second == 0) {
			ASSERT_FALSE(db->set_etag(qarn_track_id("t:tagged"), TAG));
		}
	});
	ASSERT_NE(find("t:tagged"), nullptr);
	EXPECT_EQ(find("t:tagged")->etag, TAG);

	expect_first_check_not_modified("t:tagged");
}

// A download completes (its last part stored, its tag brought) and the
// power goes half a second later: the completion was written at once, so
// the next start plays the track offline, and back online its check sends
// the tag and is answered 304.
TEST_F(track_db_power_cut_test, a_kill_half_a_second_after_a_download_completed_keeps_the_track)
{
	run_killed([&] {
		ASSERT_FALSE(db->update_offline_flags(CUT_AUDIO, false));
		cache("t:tagged");
		ASSERT_FALSE(db->set_etag(qarn_track_id("t:tagged"), TAG));
		tick(CUT_STEP / 2);
	});
	start();
	expect_playable_offline("t:tagged");
	ASSERT_NE(find("t:tagged"), nullptr);
	EXPECT_EQ(find("t:tagged")->etag, TAG);

	expect_first_check_not_modified("t:tagged");
}

// The tag came after the completion's write and the power went before its
// own: the whole track the disk holds without a tag still plays offline,
// and its first check takes the service's tag instead of outdating it.
TEST_F(track_db_power_cut_test, a_track_stored_whole_without_its_tag_is_kept_and_takes_the_next_checks)
{
	run_killed([&] {
		ASSERT_FALSE(db->update_offline_flags(CUT_AUDIO, false));
		cache("t:tagged");
		tick(CUT_STEP / 2);
		ASSERT_FALSE(db->set_etag(qarn_track_id("t:tagged"), TAG));
	});
	start();
	expect_playable_offline("t:tagged");
	ASSERT_NE(find("t:tagged"), nullptr);
	EXPECT_EQ(find("t:tagged")->etag, "");

	const track_update_report report = check_online("t:tagged");
	EXPECT_EQ(report.outcome, track_update_outcome::UP_TO_DATE) << track_update_outcome_name(report.outcome);
	EXPECT_EQ(flags_of("t:tagged") & track_flag::OUTDATED, 0u);
	EXPECT_EQ(find("t:tagged")->etag, TAG);
	// The next check sends it.
	const track_update_report again = check_online("t:tagged");
	EXPECT_EQ(again.outcome, track_update_outcome::UP_TO_DATE) << track_update_outcome_name(again.outcome);
	ASSERT_EQ(peer->requests("content").size(), 2u);
	EXPECT_EQ(peer->requests("content")[1].header("if-none-match"), TAG);
	EXPECT_EQ(peer->requests("content")[1].status, 304);
}

// With the disk cache, which holds the audio files the downloads wrote.
class track_db_power_cut_file_test : public track_db_power_cut_test {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = track_db_power_cut_test::module_table();
		qarn_register(table, diskcache_module_descriptor);
		return table;
	}

	// The engine's download of the track's one part through the disk cache:
	// the audio header, keeping the download's tag, then the audio.
	void store_audio(const std::string &id, const std::string &tag)
	{
		auto *cache = app->find<qarn_diskcache>();
		ASSERT_NE(cache, nullptr);
		diskcache_header header;
		header.content_type = content_type_t::OGG_VORBIS;
		header.payload_size = 4096;
		header.track_id = id;
		header.etag = tag;
		std::vector<uint8_t> bytes(2 * CACHE_AUDIO_HEADER_SIZE, 0x5a);
		cache_audio_header_bytes first{};
		ASSERT_FALSE(serialize_cache_audio_header(header, first));
		std::copy(first.begin(), first.end(), bytes.begin());
		track_entry entry;
		entry.track_id = qarn_track_id(id);
		entry.resource_key = CUT_AUDIO;
		entry.item_id = diskcache_part_name(0);
		entry.content_type = content_type_t::OGG_VORBIS;
		ASSERT_FALSE(cache->register_resource(entry.resource_id, &app->get_loop()));
		std::optional<ret_t> written;
		const auto size = static_cast<int32_t>(bytes.size());
		cache->diskcache_write_cache(entry, CACHE_AUDIO_HEADER_SIZE, size, 0, bytes.data(), size,
					     [&](const ret_t &result, int32_t) { written = result; });
		ASSERT_TRUE(run_until(app->get_loop(), [&] { return written.has_value(); }, 20 * NS_PER_SEC));
		ASSERT_FALSE(*written) << ret_to_string(*written);
		std::optional<ret_t> closed;
		cache->diskcache_close(entry.resource_id, [&](const ret_t &result) { closed = result; });
		ASSERT_TRUE(run_until(app->get_loop(), [&] { return closed.has_value(); }, 20 * NS_PER_SEC));
		ASSERT_FALSE(*closed) << ret_to_string(*closed);
		ASSERT_FALSE(cache->unregister_resource(entry.resource_id));
	}
};

// Downloads complete and the power goes before their tags' write: a record
// stored whole without its tag is checked with the one its audio file's
// header kept, so audio that changed on the service meanwhile is fetched
// anew and audio that did not is answered 304. Only a file that keeps no
// tag either (from before the header kept it) takes the service's.
TEST_F(track_db_power_cut_file_test, a_track_stored_whole_without_its_tag_is_checked_with_its_files)
{
	constexpr const char *OLD_TAG = "\"t:tagged-v0\"";
	const struct {
		const char *id;
		const char *file_tag;
		const char *sent;
		int status;
		track_update_outcome outcome;
		const char *stored_after;
	} cases[] = {
		{"t:file-current", TAG, TAG, 304, track_update_outcome::UP_TO_DATE, TAG},
		{"t:file-changed", OLD_TAG, OLD_TAG, 200, track_update_outcome::OUTDATED, OLD_TAG},
		{"t:file-untagged", "", "", 200, track_update_outcome::UP_TO_DATE, TAG},
	};
	// The files first: the loop their writes run on would run the
	// completions' write-back before the life's own step does.
	for (const auto &c : cases)
		store_audio(c.id, c.file_tag);
	run_killed([&] {
		ASSERT_FALSE(db->update_offline_flags(CUT_AUDIO, false));
		for (const auto &c : cases)
			cache(c.id);
		tick(CUT_STEP / 2);
		for (const auto &c : cases)
			ASSERT_FALSE(db->set_etag(qarn_track_id(c.id), TAG));
	});
	start();
	for (size_t i = 0; i < std::size(cases); ++i) {
		const auto &c = cases[i];
		SCOPED_TRACE(c.id);
		expect_playable_offline(c.id);
		ASSERT_NE(find(c.id), nullptr);
		EXPECT_EQ(find(c.id)->etag, "");

		const track_update_report report = check_online(c.id);
		EXPECT_EQ(report.outcome, c.outcome) << track_update_outcome_name(report.outcome);
		ASSERT_EQ(peer->requests("content").size(), i + 1);
		EXPECT_EQ(peer->requests("content")[i].header("if-none-match"), c.sent);
		EXPECT_EQ(peer->requests("content")[i].status, c.status);
		EXPECT_EQ((flags_of(c.id) & track_flag::OUTDATED) != 0, c.outcome == track_update_outcome::OUTDATED);
		EXPECT_EQ(find(c.id)->etag, c.stored_after);
	}
}

// A write-back that fails (here the database file it syncs first is gone,
// and a directory stands where the index would be renamed) keeps the
// back-off it earned: neither a durable change nor a completion brings its
// next run forward, and the run then takes them all.
TEST_F(track_db_power_cut_test, a_failing_write_back_keeps_its_back_off)
{
	cache("t:first");
	const std::shared_ptr<qarn_task> writeback = task(qarn_track_db::WRITEBACK_TASK);
	ASSERT_NE(writeback, nullptr);
	ASSERT_EQ(::unlink(db->get_db_path().c_str()), 0);
	ASSERT_EQ(::unlink(db->get_index_path().c_str()), 0);
	std::filesystem::create_directories(db->get_index_path() + "/x");
	clock.advance(CUT_STEP);
	ASSERT_FALSE(tm->execute_task(*writeback, clock.wall));
	for (int i = 0; i < 20000 && writeback->is_running(); ++i)
		EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	ASSERT_FALSE(writeback->is_running());
	ASSERT_TRUE(writeback->last_result);
	const time_point_ns backed_off = writeback->next_run;
	ASSERT_GT(backed_off, clock.steady + 30 * NS_PER_SEC);

	ASSERT_FALSE(db->set_etag(qarn_track_id("t:first"), TAG));
	EXPECT_EQ(writeback->next_run, backed_off);
	cache("t:second");
	EXPECT_EQ(writeback->next_run, backed_off);
	EXPECT_TRUE(db->is_ram_dirty());
}

// A shutdown while a write-back's work still waits for the disk worker:
// the shutdown's own write-back runs that one first, so the later change
// (the tag) is not overwritten by the earlier record when the worker gets
// to it.
TEST_F(track_db_power_cut_test, a_shutdown_during_a_write_back_keeps_the_later_change)
{
	cache("t:tagged");
	// The worker is held until the journal grows: the write-back's work
	// waits behind it, and whatever the shutdown writes goes first.
	const auto size_of = [](const std::string &path) {
		std::error_code missing;
		const uintmax_t size = std::filesystem::file_size(path, missing);
		return missing ? 0 : size;
	};
	const std::string journal = db->get_journal_path();
	const uintmax_t before = size_of(journal);
	app->get_loop().get_diskio().enqueue(
		[journal, before, size_of] {
			for (int i = 0; i < 20000 && size_of(journal) <= before; ++i)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			return ret_t{};
		},
		QARN_FFL, [](const ret_t &) {});
	{
		const std::shared_ptr<qarn_task> writeback = task(qarn_track_db::WRITEBACK_TASK);
		ASSERT_NE(writeback, nullptr);
		ASSERT_FALSE(tm->execute_task(*writeback, clock.wall));
	}
	ASSERT_FALSE(db->set_etag(qarn_track_id("t:tagged"), TAG));
	// The module's shutdown, then the rest of the application's.
	ASSERT_FALSE(db->qarn_shutdown(app.get()));
	restart();
	expect_playable_offline("t:tagged");
	ASSERT_NE(find("t:tagged"), nullptr);
	EXPECT_EQ(find("t:tagged")->etag, TAG);
}

} // namespace
} // namespace qarn::test
