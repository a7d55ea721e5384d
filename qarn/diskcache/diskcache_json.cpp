/*
 * Builds the module's diagnostic JSON from the size policy, the subtotals, the registered
 * resources, the disk and the delete log. get_json puts the view together and add_size_members
 * adds the figures derived from settings and disk sample. State guarded by the mutex is copied
 * first and formatted afterwards. A failed directory walk or disk query is logged and costs only
 * its own members.
 */
#include "qarn/diskcache/diskcache.h"
#include "qarn/diskcache/resource.h"
#include "qarn/log/log.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/json.h"
#include "util/time.h"

namespace qarn {
namespace {

void add_json(json_object *json, const char *key, json_ptr value)
{
	// json-c takes over the reference, so the pointer must let go of it or the value would be
	// freed twice.
	json_object_object_add(json, key, value.release());
}

void add_byte_size(json_object *json, const char *key, int64_t bytes)
{
	add_json(json, key, json_new_byte_size(bytes));
}

json_ptr disk_info_to_json(const disk_info &info)
{
	json_ptr json = json_make_object();
	add_json(json.get(), "free_bytes", json_ptr{json_object_new_int64(static_cast<int64_t>(info.free_bytes))});
	add_json(json.get(), "total_bytes", json_ptr{json_object_new_int64(static_cast<int64_t>(info.total_bytes))});
	add_json(json.get(), "available_bytes",
		 json_ptr{json_object_new_int64(static_cast<int64_t>(info.available_bytes))});
	return json;
}

json_ptr time_text(time_point_ns t)
{
	return json_ptr{json_object_new_string(format_time_iso8601(t).c_str())};
}

} // namespace

void qarn_diskcache::add_size_members(json_object *json)
{
	// Settings, sample and estimate are each read once, so the limits and the flags below agree
	// with the figures shown beside them.
	const size_settings settings = get_size_settings();
	const disk_sample sample = get_disk_sample();
	const size_limits limits = derive_size_limits(settings, sample);
	const int64_t estimated = estimated_size_.load();
	add_byte_size(json, "diskcache_estimated_size", estimated);
	// The value passed is in bytes, whatever the member's name ends in.
	add_byte_size(json, "diskcache_max_mb", settings.max_bytes);
	// Without a track database the member is left out. Part minutes are dropped: 3599 seconds show
	// as 59.
	if (track_db_ != nullptr)
		add_json(json, "cached_minutes",
			 json_ptr{json_object_new_int64(static_cast<int64_t>(track_db_->offline_duration_secs() / 60))});
	add_byte_size(json, "diskcache_min_remain", settings.remain_bytes);
	add_byte_size(json, "diskcache_cache_buffer", settings.buffer_bytes);
	add_byte_size(json, "disk_info_synced_data_estimated_size", sample.synced_estimated_size);
	add_json(json, "disk_info", disk_info_to_json(sample.info));
	add_byte_size(json, "effective_max_bytes", limits.effective_max_bytes);
	add_byte_size(json, "clean_job_target_bytes", limits.clean_job_target_bytes);
	add_byte_size(json, "total_available_bytes_on_disk", sample.total_available());
	// Falls below zero when the estimate exceeds what the sample says is available.
	add_byte_size(json, "free_available_bytes_on_disk", sample.total_available() - estimated);
	add_byte_size(json, "allowed_disk_space", limits.allowed_disk_space);
	add_byte_size(json, "overtransaction_limit", limits.overtransaction_limit);
	add_byte_size(json, "trickle_limit", limits.trickle_limit);
	// The limit itself is already too much: an estimate equal to it gives false.
	json_add_bool(json, "is_timeline_or_burst_prefetch_allowed", estimated < limits.overtransaction_limit);
	json_add_bool(json, "is_trickle_prefetch_allowed", estimated < limits.trickle_limit);
	add_json(json, "ok_to_write", ret_to_json(check_ok_to_write(0)));
	// Despite its name this holds the result of the check, so a success means there is still room
	// for the buffer.
	add_json(json, "too_full_to_write_with_buffer", ret_to_json(check_ok_to_write(settings.buffer_bytes)));
}

json_ptr qarn_diskcache::get_json()
{
	json_ptr json = json_make_object();
	int32_t file_count = 0;
	int64_t total_bytes = 0;
	// Walks the cache directory on the caller's thread, so the cost of this view grows with the
	// number of files.
	if (ret_t walked = compute_size(&file_count, &total_bytes)) {
		QARN_LOG_FAILURE(walked, LOG_CORVO, log_severity::ERROR);
	} else {
		add_byte_size(json.get(), "disk_used_mb", total_bytes);
		json_add_int(json.get(), "file_count", file_count);
	}
	add_size_members(json.get());
	json_add_bool(json.get(), "read_only", is_read_only(qarn_now()));
	const time_point_ns since = read_only_since_.load();
	add_json(json.get(), "read_only_since", time_text(since));
	add_json(json.get(), "read_only_since_utc", time_text(since));
	add_json(json.get(), "read_only_reported_since", time_text(read_only_reported_since_.load()));

	cache_subtotals subtotals;
	{
		// The lock must end before the resources are listed, because resource_at takes the same
		// mutex, which is not recursive.
		const std::lock_guard lock(mutex_);
		subtotals = subtotals_;
	}
	json_ptr totals = json_make_object();
	int64_t sum = 0;
	for (const auto &[type, bytes] : subtotals) {
		add_byte_size(totals.get(), resource_type_names().name_of(type).c_str(), bytes);
		// Summed from the copied subtotals, so it matches the members above it. The estimate is
		// kept separately and can differ.
		sum += bytes;
	}
	json_ptr subtotal_view = json_make_object();
	add_json(subtotal_view.get(), "subtotals", std::move(totals));
	add_byte_size(subtotal_view.get(), "_sum", sum);
	add_json(json.get(), "subtotals", std::move(subtotal_view));

	json_ptr resources{json_object_new_array()};
	// Empty slots are skipped, so a position in the array is not a slot id.
	for (int32_t id = 0; id < RESOURCE_SLOT_COUNT; ++id)
		if (const std::shared_ptr<qarn_resource> resource = resource_at(id))
			json_object_array_add(resources.get(), resource->to_json().release());
	add_json(json.get(), "resources", std::move(resources));

	json_add_bool(json.get(), "enabled", is_enabled());
	json_add_string(json.get(), "diskcache_dir", get_diskcache_dir());
	json_add_string(json.get(), "full_diskcache_dir", get_full_diskcache_dir());
	disk_info now;
	// Asks the source afresh, while disk_info above shows the stored sample; the two can differ by
	// what changed since it was taken.
	if (ret_t failed = disk_info_source_(get_full_diskcache_dir(), now)) {
		QARN_LOG_FAILURE(failed, LOG_CORVO, log_severity::ERROR);
		json_ptr missing = json_make_object();
		json_add_string(missing.get(), "error", "disk info missing");
		add_json(json.get(), "disk_info_now", std::move(missing));
	} else {
		add_json(json.get(), "disk_info_now", disk_info_to_json(now));
	}
	add_json(json.get(), "delete_log", to_json(delete_log_.entries()));
	return json;
}

} // namespace qarn
