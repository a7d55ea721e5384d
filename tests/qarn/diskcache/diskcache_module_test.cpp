#include "google/protobuf/any.pb.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/engine/cache_audio_header.h"
#include "qarn/event.h"
#include "tests/qarn/diskcache/cache_files.h"
#include "tests/qarn/diskcache/diskcache_fixture.h"
#include "tests/qarn/error_record.h"
#include "tests/support/log_search.h"
#include "util/json.h"

#include <prometheus/text_serializer.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qarn {
namespace {

constexpr int64_t MiB = DISKCACHE_MB;

class DiskcacheModuleTest : public test::diskcache_fixture {
protected:
	// Delivers a configuration change the way the session reports one.
	void change(const char *key)
	{
		ASSERT_FALSE(app->fire_event(qarn_event{CONFIG_CHANGED, qarn_now(), QARN_FFL, qarn_event_config_key{key}}));
		drain();
	}

	std::string metrics_text()
	{
		auto *collector = app->find<qarn_metric_collector_interface>();
		return collector->get_metrics().serialize();
	}
};

TEST_F(DiskcacheModuleTest, StartsWithItsDirectoriesSettingsAndTasks)
{
	start();
	for (const char letter : DISKCACHE_SUBDIRECTORIES)
		EXPECT_TRUE(std::filesystem::is_directory(cache_dir + "/" + letter)) << letter;
	EXPECT_FALSE(std::filesystem::exists(cache_dir + "/W"));
	EXPECT_EQ(cache->get_diskcache_dir(), cache_dir);
	EXPECT_EQ(cache->get_full_diskcache_dir(), cache_dir);
	EXPECT_EQ(cache->get_max_bytes(), 5120 * MiB);
	EXPECT_EQ(cache->get_min_remain_bytes(), 300 * MiB);
	EXPECT_EQ(cache->get_cache_buffer_bytes(), 128 * MiB);
	auto *tasks = app->find<qarn_task_manager_interface>();
	for (const char *name : {"diskcache::sample_metrics", "diskcache::check_diskcache_availability",
				 "diskcache::check_diskcache_size", "diskcache::check_diskcache_structure"})
		EXPECT_NE(tasks->get_task(name), nullptr) << name;
}

TEST_F(DiskcacheModuleTest, WatchedSettingsRederiveTheSizes)
{
	start();
	const int samples = disk.samples;
	change("volume");
	EXPECT_EQ(disk.samples, samples);
	app->get_config().set_int(config_level::RUNTIME, 1000, "diskcache_max_mb", nullptr);
	drain();
	EXPECT_EQ(cache->get_max_bytes(), 1000 * MiB);
	EXPECT_EQ(disk.samples, samples + 1);
	change("bitrate");
	EXPECT_EQ(disk.samples, samples + 2);

	app->get_config().set_bool(config_level::RUNTIME, false, "diskcache", "enabled", nullptr);
	drain();
	EXPECT_FALSE(cache->is_enabled());
	EXPECT_EQ(ret_code(cache->check_ok_to_write(0)), FAIL_UNAVAILABLE);
}

TEST_F(DiskcacheModuleTest, AdmissionRefusesWhenTheCacheOrTheDiskIsFull)
{
	start();
	EXPECT_FALSE(cache->check_ok_to_write(0));
	cache->set_cache_subtotals({{resource_type::AUDIO_DATA, 5120 * MiB}});
	ret_t refused = cache->check_ok_to_write(0);
	ASSERT_EQ(ret_code(refused), FAIL_DISKCACHE_FULL);
	EXPECT_EQ(refused->get_message(), "estimated size too big: 5368709120 >= 5368709120");

	cache->reset_registry();
	disk.info.available_bytes = 200 * MiB;
	ASSERT_FALSE(cache->update_disk_info(true));
	refused = cache->check_ok_to_write(0);
	ASSERT_EQ(ret_code(refused), FAIL_DISKCACHE_FULL);
	EXPECT_EQ(refused->get_message(), "available amount too small: 209715200 vs 314572800");

	// The write entry point says which request it refused, with the reason behind.
	const std::vector<uint8_t> block(4096);
	const test::io_outcome outcome = write(entry_of("track:full"), 4096, 0, block.data(), 4096);
	ASSERT_EQ(ret_code(outcome.result), FAIL);
	EXPECT_TRUE(ret_has_code(outcome.result, FAIL_DISKCACHE_FULL));
	EXPECT_EQ(outcome.bytes, -1);
}

TEST_F(DiskcacheModuleTest, EntryPointsRefuseWhatTheyCannotServe)
{
	start();
	const std::vector<uint8_t> block(4096);
	const track_entry entry = entry_of("track:refused");
	const auto refused_write = [&](const track_entry &e, int32_t total, int32_t offset, const void *data,
				       int32_t size) { return write(e, total, offset, data, size).result; };
	ret_t result = refused_write(entry, 4096, 0, block.data(), 4096);
	EXPECT_EQ(ret_code(result), FAIL_UNAVAILABLE);
	EXPECT_EQ(result->get_message(), "Diskcache for Resource 0 has not been registered");

	ASSERT_FALSE(cache->register_resource(0, &app->get_loop()));
	EXPECT_EQ(ret_code(cache->register_resource(0, &app->get_loop())), FAIL_ALREADY_EXISTS);
	EXPECT_EQ(ret_code(cache->register_resource(7, &app->get_loop())), FAIL_PARAM);

	// Exactly to the end is fine; one byte more is refused before any file work.
	EXPECT_FALSE(refused_write(entry, 8192, 4096, block.data(), 4096));
	result = refused_write(entry, 8192, 4097, block.data(), 4096);
	ASSERT_EQ(ret_code(result), FAIL_PARAM);
	EXPECT_NE(result->get_message().find("beyond end-of-file. block_size: 4096 offset: 4097, data_size: 4096, "
					     "total_size: 8192 (passed by 1 bytes)"),
		  std::string::npos);
	EXPECT_FALSE(refused_write(entry_of("track:open-ended"), -1, 1 << 20, block.data(), 4096))
		<< "an unknown size passes the check";
	EXPECT_EQ(ret_code(refused_write(entry, 8192, 0, nullptr, 4096)), FAIL_PARAM);
	EXPECT_EQ(ret_code(refused_write(entry, 8192, -4096, block.data(), 4096)), FAIL_PARAM);
	result = refused_write(entry, -1, 0, block.data(), -1);
	ASSERT_EQ(ret_code(result), FAIL);
	EXPECT_EQ(result->get_message(), "Negative size data. Ignoring disk cache write.");
	EXPECT_EQ(ret_code(refused_write(entry_of("track:x", 0, "../../etc"), 4096, 0, block.data(), 4096)),
		  FAIL_PARAM);
	EXPECT_FALSE(cache->is_read_only(qarn_now())) << "a refused name never makes the cache read-only";

	ASSERT_FALSE(cache->set_read_only(true, "test", QARN_FFL));
	result = refused_write(entry, 8192, 0, block.data(), 4096);
	ASSERT_EQ(ret_code(result), FAIL_READ_ONLY);
	EXPECT_EQ(result->get_message(), "Diskcache is currently in read-only mode");
	std::vector<uint8_t> back(8192);
	const test::io_outcome read_while_read_only = read(entry, 4096, back.data(), 4096);
	EXPECT_FALSE(read_while_read_only.result);
	EXPECT_EQ(read_while_read_only.bytes, 4096);

	app->get_config().set_bool(config_level::RUNTIME, false, "diskcache", "enabled", nullptr);
	drain();
	EXPECT_EQ(refused_write(entry, 8192, 0, block.data(), 4096)->get_message(),
		  "Diskcache is disabled, unable to handle write request");
	EXPECT_EQ(read(entry, 0, back.data(), 10).result->get_message(),
		  "Diskcache is disabled, unable to handle request");
	EXPECT_EQ(ret_code(close()), FAIL_UNAVAILABLE);
}

TEST_F(DiskcacheModuleTest, ReadOnlyModeEndsByItselfAndItsDeviceErrorLater)
{
	start();
	test::captured_log logs;
	ASSERT_FALSE(cache->set_read_only(true, "cache/C/file.sp", QARN_FFL));
	ASSERT_FALSE(cache->set_read_only(true, "again", QARN_FFL));
	drain();
	EXPECT_EQ(test::count_containing(logs, "Diskcache is now turned into read_only mode cause: cache/C/file.sp"), 1u);
	const qarn_error_t raised = test::error_record(*errors, DEVICE_ERROR_DISKCACHE_WRITE);
	EXPECT_FALSE(raised.resolved);
	EXPECT_EQ(raised.info.rfind("cause: cache/C/file.sp ffl: ", 0), 0u);

	const time_point_ns now = qarn_now();
	EXPECT_TRUE(cache->is_read_only(now + 59 * NS_PER_SEC));
	EXPECT_FALSE(cache->is_read_only(now + 61 * NS_PER_SEC));
	EXPECT_EQ(test::count_containing(logs, "Diskcache is now able to write files. cause: More than 60.0000 seconds "
					       "have passed since last set"),
		  1u);
	drain();
	EXPECT_TRUE(device_error_is_set(*errors, DEVICE_ERROR_DISKCACHE_WRITE)) << "the error is held 20 minutes";

	const duration_ns offset = get_clock_offset();
	set_clock_offset(offset + 10 * NS_PER_MINUTE);
	ASSERT_FALSE(cache->set_read_only(false, "write", QARN_FFL));
	drain();
	EXPECT_TRUE(device_error_is_set(*errors, DEVICE_ERROR_DISKCACHE_WRITE));
	set_clock_offset(offset + 21 * NS_PER_MINUTE);
	ASSERT_FALSE(cache->set_read_only(false, "write", QARN_FFL));
	set_clock_offset(offset);
	drain();
	EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_DISKCACHE_WRITE));
}

TEST_F(DiskcacheModuleTest, LowDiskRaisesAndClearsItsTwoDeviceErrors)
{
	start();
	disk.info.available_bytes = 200 * MiB;
	cache->set_cache_subtotals({{resource_type::AUDIO_DATA, 40 * MiB}});
	ASSERT_FALSE(cache->update_disk_info(true));
	ASSERT_FALSE(cache->check_availability());
	drain();
	for (const int32_t code : {DEVICE_ERROR_DISKCACHE_CRITICALLY_LOW, DEVICE_ERROR_DISKCACHE_LOW}) {
		const qarn_error_t error = test::error_record(*errors, code);
		EXPECT_FALSE(error.resolved) << code;
		EXPECT_EQ(error.info, "240 MiB available") << code;
	}
	EXPECT_TRUE(cache->is_disk_critically_low());

	// Above 256 MiB but below half of what the cache may use.
	disk.info.available_bytes = 500 * MiB;
	ASSERT_FALSE(cache->update_disk_info(true));
	ASSERT_FALSE(cache->check_availability());
	drain();
	EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_DISKCACHE_CRITICALLY_LOW));
	EXPECT_TRUE(device_error_is_set(*errors, DEVICE_ERROR_DISKCACHE_LOW));

	app->get_config().set_bool(config_level::RUNTIME, false, "diskcache", "enabled", nullptr);
	drain();
	ASSERT_FALSE(cache->check_availability());
	drain();
	EXPECT_FALSE(device_error_is_set(*errors, DEVICE_ERROR_DISKCACHE_LOW));

	disk.result = QARN_RET(FAIL, "statvfs failed");
	app->get_config().set_bool(config_level::RUNTIME, true, "diskcache", "enabled", nullptr);
	drain();
	EXPECT_EQ(ret_code(cache->update_disk_info(true)), FAIL);
}

TEST_F(DiskcacheModuleTest, EstimateSubtotalsMetricsAndPersistence)
{
	start();
	cache->set_cache_subtotals({{resource_type::AUDIO_DATA, 100}, {resource_type::ALBUM_IMAGE, 7}});
	cache->add_cache_size(resource_type::ALBUM_IMAGE, 3);
	EXPECT_EQ(cache->get_estimated_size(), 110);
	ASSERT_FALSE(cache->update_disk_info(true));
	ASSERT_FALSE(cache->sample_metrics());
	const std::string text = metrics_text();
	for (const char *line : {"corvo_diskcache_bytes{category=\"audio\"} 100", "corvo_diskcache_bytes{category=\"image\"} 10",
				 "corvo_diskcache_bytes{category=\"session\"} 0", "corvo_diskcache_bytes{category=\"unknown\"} 0",
				 "corvo_diskcache_available_bytes{bucket=\"unused\"} 10737418240",
				 "corvo_diskcache_available_bytes{bucket=\"used\"} 110"})
		EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

	google::protobuf::Any any;
	ASSERT_FALSE(cache->pack_data(&any));
	cache->reset_registry();
	EXPECT_EQ(cache->get_estimated_size(), 0);
	ASSERT_FALSE(cache->unpack_data(any));
	EXPECT_EQ(cache->get_estimated_size(), 110);
	google::protobuf::Any other;
	other.PackFrom(prefetch_module_data());
	EXPECT_EQ(ret_code(cache->unpack_data(other)), FAIL_BAD_DATA);
	EXPECT_EQ(cache->get_estimated_size(), 110);
}

TEST_F(DiskcacheModuleTest, DeleteLogKeepsTheConfiguredNumberWithoutCredentials)
{
	start();
	const auto add = [this](const std::string &name) {
		cache->record_deletion({name, "https://user:pw@host/track", "reason", qarn_now()});
	};
	app->get_config().set_int(config_level::RUNTIME, 3, "diskcache_delete_log_size", nullptr);
	for (const char *name : {"a", "b", "c", "d"})
		add(name);
	std::vector<delete_log_entry> entries = cache->get_delete_log();
	ASSERT_EQ(entries.size(), 3u);
	EXPECT_EQ(entries.front().filename, "b");
	EXPECT_EQ(entries.front().track, "https://host/track");
	app->get_config().set_int(config_level::RUNTIME, 1, "diskcache_delete_log_size", nullptr);
	add("e");
	entries = cache->get_delete_log();
	ASSERT_EQ(entries.size(), 1u);
	EXPECT_EQ(entries.front().filename, "e");
	app->get_config().set_int(config_level::RUNTIME, 0, "diskcache_delete_log_size", nullptr);
	add("f");
	EXPECT_TRUE(cache->get_delete_log().empty());
}

TEST_F(DiskcacheModuleTest, StatusViewShowsPolicyResourcesAndNoCredentials)
{
	start_with_slot();
	const std::vector<uint8_t> block(4096);
	const track_entry entry = entry_of("https://user:secret@host/t");
	ASSERT_FALSE(write(entry, 4096, 0, block.data(), 4096).result);
	const json_ptr view = cache->get_json();
	const std::string text = json_to_string(view);
	EXPECT_EQ(text.find("secret"), std::string::npos) << text;
	EXPECT_EQ(text.find("user:"), std::string::npos) << text;
	int files = 0;
	for (const auto &file : std::filesystem::recursive_directory_iterator(cache_dir))
		files += file.is_directory() ? 0 : 1;
	EXPECT_EQ(json_get_int(view.get(), "file_count", -1), files);
	EXPECT_EQ(json_get_int(view.get(), "cached_minutes", -1), 30);
	EXPECT_EQ(json_get_string(view.get(), "diskcache_max_mb"), "5.00GB");
	EXPECT_EQ(json_get_string(view.get(), "clean_job_target_bytes"), "4.88GB");
	EXPECT_TRUE(json_get_bool(view.get(), "enabled", false));
	json_object *resource = json_object_array_get_idx(json_get_object(view.get(), "resources"), 0);
	EXPECT_EQ(json_get_string(resource, "id"), "AUDIO_STREAM");
	EXPECT_EQ(json_get_string(resource, "track_id"), "https://host/t");
	EXPECT_EQ(json_get_int(resource, "resource_size", -1), 4096);
	EXPECT_EQ(json_get_int(resource, "writes", -1), 3);
	EXPECT_EQ(json_get_string(resource, "name"), "Resource 0");
	EXPECT_NE(json_get_object(view.get(), "disk_info_now"), nullptr);
}

TEST_F(DiskcacheModuleTest, FilesAreFoundListedOncePerSubdirectoryAndPurged)
{
	start_with_slot();
	const std::vector<uint8_t> block(4096);
	const track_entry entry = entry_of("track:purge");
	ASSERT_FALSE(write(entry, 8192, 0, block.data(), 4096).result);

	int32_t size = 0;
	EXPECT_TRUE(cache->find_open_resource(entry.track_id, &size));
	EXPECT_EQ(size, 8192);
	int32_t slot = -1;
	EXPECT_TRUE(cache->find_resource_by_path(path_of(entry), &slot));
	EXPECT_EQ(slot, 0);

	resource_listing_cache listing;
	EXPECT_TRUE(cache->has_resource_file(listing, entry.track_id, entry.resource_key, 0));
	EXPECT_FALSE(cache->has_resource_file(listing, entry.track_id, entry.resource_key, 1));
	const std::string listed = listing.directory;
	// A track of the same subdirectory is answered from the same listing.
	std::filesystem::remove(path_of(entry));
	EXPECT_TRUE(cache->has_resource_file(listing, entry.track_id, entry.resource_key, 0));
	EXPECT_EQ(listing.directory, listed);

	ASSERT_FALSE(write(entry, 8192, 0, block.data(), 4096).result);
	test::captured_log logs;
	cache->purge_cache_file(entry.track_id, entry.resource_key, 0);
	EXPECT_TRUE(run_until([&] { return !std::filesystem::exists(path_of(entry)); }));
	drain();
	EXPECT_FALSE(cache->is_path_open(path_of(entry)));
	EXPECT_EQ(test::count_containing(logs, "Purged invalid cache file '"), 1u);
	cache->purge_cache_file(entry.track_id, entry.resource_key, 0);
	EXPECT_EQ(test::count_containing(logs, "Purged invalid cache file '"), 2u) << "a missing file is no error";
	EXPECT_TRUE(logs.texts(LOG_CORVO, log_severity::ERROR).empty());
}

TEST_F(DiskcacheModuleTest, MetadataViewListsTheBlocksOfAFile)
{
	start_with_slot();
	const std::vector<uint8_t> block(4096);
	const track_entry entry = entry_of("track:meta");
	ASSERT_FALSE(write(entry, 10000, 0, block.data(), 4096).result);
	ASSERT_FALSE(close());
	const diskcache_name name(entry.track_id, entry.resource_key, 0, entry.item_id);
	const json_ptr json = cache->get_resource_metadata(entry.track_id, name, 1);
	EXPECT_EQ(json_get_string(json.get(), "block_list"), "X0-");
	EXPECT_EQ(json_get_int64(json.get(), "file_size", -1), 244 + 1 + 10000);
	EXPECT_EQ(json_get_int64(json.get(), "stat_size", -1), 244 + 1 + 4096);
	EXPECT_EQ(json_get_int(json.get(), "percent_complete", -1), 33);
	EXPECT_EQ(json_get_string(json.get(), "filename"), name.filename());

	const diskcache_name absent(qarn_track_id("track:none"), entry.resource_key, 0, "PART0000");
	EXPECT_EQ(json_get_string(cache->get_resource_metadata(absent.track_id, absent, 1).get(), "error"),
		  "failed to open diskcache metadata file for track_id: track:none");
}

TEST_F(DiskcacheModuleTest, TrackStatusListsEveryFileOfTheTrackInPartOrder)
{
	start_with_slot();
	const std::vector<uint8_t> block(4096);
	const track_entry entry = entry_of("track:status");
	ASSERT_FALSE(write(entry, 8192, 0, block.data(), 4096).result);
	ASSERT_FALSE(close());
	EXPECT_EQ(json_object_array_length(cache->track_status(entry.track_id).get()), 0u)
		<< "a track the database does not know shows nothing";

	// Its part 2 (the same file with that part in its header), another
	// track's file and a stray beside it.
	const diskcache_name second(entry.track_id, entry.resource_key, 2, diskcache_part_name(2));
	std::string bytes = test::read_bytes(path_of(entry));
	bytes[16] = 2;
	test::write_bytes(second.path(cache_dir), bytes);
	const track_entry other = entry_of("track:other");
	ASSERT_FALSE(write(other, 8192, 0, block.data(), 4096).result);
	ASSERT_FALSE(close());
	std::ofstream(cache_dir + "/A/stray.sp") << "x";

	const std::string known(entry.track_id.view());
	track_db->add(known);
	track_db->fulls[known].resources[entry.resource_key].total_parts = 3;
	test::captured_log logs;
	const json_ptr status = cache->track_status(entry.track_id);
	ASSERT_EQ(json_object_array_length(status.get()), 2u) << json_to_string(status);
	json_object *first = json_object_array_get_idx(status.get(), 0);
	EXPECT_EQ(json_get_string(first, "track_id"), "track:status");
	EXPECT_EQ(json_get_int(first, "total_parts", -1), 3);
	EXPECT_EQ(json_get_int(json_get_object(first, "part"), "part", -1), 0);
	EXPECT_EQ(json_get_string(first, "block_list"), "X0");
	json_object *last = json_object_array_get_idx(status.get(), 1);
	EXPECT_EQ(json_get_int(json_get_object(last, "part"), "part", -1), 2);
	EXPECT_EQ(test::count_containing(logs, "stray.sp"), 1u);
}

TEST_F(DiskcacheModuleTest, MetadataViewShowsAnIntactCacheAudioHeader)
{
	start_with_slot();
	diskcache_header header;
	header.encrypted = true;
	header.key_id = "k1";
	header.content_type = content_type_t::OGG_VORBIS;
	header.payload_size = 10000 - 4096;
	header.gain = 0.25f;
	header.track_id = "track:head";
	cache_audio_header_bytes stored{};
	ASSERT_FALSE(serialize_cache_audio_header(header, stored));
	cache_audio_header_bytes damaged = stored;
	damaged[100] ^= 1;
	const std::vector<uint8_t> silence(4096);

	struct file_case {
		const char *track;
		const uint8_t *first_block; // null: only the second block is stored
		bool shown;
	};
	for (const file_case &c : {file_case{"track:head", stored.data(), true},
				   file_case{"track:damaged", damaged.data(), false},
				   file_case{"track:silence", silence.data(), false},
				   file_case{"track:later", nullptr, false}}) {
		SCOPED_TRACE(c.track);
		const track_entry entry = entry_of(c.track);
		if (c.first_block != nullptr) {
			ASSERT_FALSE(write(entry, 10000, 0, c.first_block, 4096).result);
		} else {
			ASSERT_FALSE(write(entry, 10000, 4096, silence.data(), 4096).result);
		}
		ASSERT_FALSE(close());
		const diskcache_name name(entry.track_id, entry.resource_key, 0, entry.item_id);
		const json_ptr json = cache->get_resource_metadata(entry.track_id, name, 1);
		json_object *shown = json_get_object(json.get(), "rest_diskcache_header");
		ASSERT_EQ(shown != nullptr, c.shown) << json_to_string(json);
		if (!c.shown)
			continue;
		EXPECT_FALSE(json_get_bool(shown, "file_size_unknown", true));
		EXPECT_EQ(json_get_int(shown, "file_size", 0), 10000);
		EXPECT_EQ(json_get_string(shown, "content_type"), "ogg_vorbis");
		EXPECT_DOUBLE_EQ(json_get_double(shown, "gain", 0), 0.25);
		EXPECT_EQ(json_get_string(shown, "track_id"), "track:head");
		EXPECT_EQ(json_get_int(shown, "part", -1), 0);
	}
}

} // namespace
} // namespace qarn
