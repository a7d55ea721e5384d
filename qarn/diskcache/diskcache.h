#pragma once

#include "qarn/diskcache/delete_log.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/diskcache/resource_kinds.h"
#include "qarn/diskcache/size_policy.h"
#include "qarn/qarn_task_manager.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace qarn {

class qarn_error_set_interface;
class qarn_metric_collector_interface;
class qarn_prefetch_interface;
class qarn_resource;
class qarn_track_db_interface;
struct resource_context;

// The disk cache module, "diskcache": the cache directory, the size policy
// drawn from the settings and the disk, the estimate of what the cache
// holds, read-only mode, the registry of open resources and the engine's
// entry points. Lifecycle, configuration and tasks run on the application
// loop; the entry points on their resources' loops; the queries anywhere.
class qarn_diskcache final : public qarn_diskcache_interface {
public:
	explicit qarn_diskcache(qarn_application *app);
	~qarn_diskcache() override;

	ret_t qarn_init(qarn_application *app) override;
	ret_t qarn_shutdown(qarn_application *app) override;
	ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	ret_t qarn_reset(qarn_application *app) override;
	ret_t pack_data(google::protobuf::Any *any) override;
	ret_t unpack_data(const google::protobuf::Any &any) override;
	json_ptr get_json() override;

	void diskcache_write_cache(const track_entry &entry, int32_t block_size, int32_t total_size, int32_t offset,
				   const void *data, int32_t data_size, diskcache_io_completion completion) override;
	void diskcache_read_cache(const track_entry &entry, int32_t block_size, int32_t offset, void *read_data,
				  int32_t data_size, diskcache_io_completion completion) override;
	void diskcache_close(int32_t resource_id, diskcache_close_completion completion) override;

	ret_t register_resource(int32_t id, qarn_select *loop) override;
	ret_t unregister_resource(int32_t id) override;
	std::string get_diskcache_dir() override;
	std::string get_full_diskcache_dir() override;
	ret_t check_ok_to_write(int64_t amount) override;
	ret_t compute_size(int32_t *file_count, int64_t *total_bytes) override;
	int64_t get_estimated_size() override { return estimated_size_.load(); }
	void add_cache_size(resource_type type, int64_t delta) override;
	ret_t update_disk_info(bool force) override;
	int64_t get_max_bytes() override;
	int64_t get_min_remain_bytes() override;
	int64_t get_cache_buffer_bytes() override;
	int64_t get_effective_max_bytes() override;
	int64_t get_clean_job_target_bytes() override;
	bool is_timeline_or_burst_prefetch_allowed() override;
	bool is_trickle_prefetch_allowed() override;
	bool is_disk_critically_low() override;
	ret_t set_read_only(bool read_only, const std::string &cause, qarn_ffl ffl) override;
	bool is_read_only(time_point_ns now) override;
	bool is_enabled() override { return enabled_.load(); }
	bool find_open_resource(const qarn_track_id &track_id, int32_t *resource_size) override;
	bool find_resource_by_path(const std::string &path, int32_t *index) override;
	bool is_path_open(const std::string &path) override { return find_resource_by_path(path, nullptr); }
	void set_cache_subtotals(const cache_subtotals &subtotals) override;
	void reset_registry() override;
	void set_wiping(bool wiping) override;
	std::vector<delete_log_entry> get_delete_log() override { return delete_log_.entries(); }
	void record_deletion(const delete_log_entry &entry) override;
	ret_t create_cache_directories() override;
	bool has_resource_file(resource_listing_cache &cache, const qarn_track_id &track_id,
			       const qarn_track_full_resource_key &key, int32_t part) override;
	void purge_cache_file(const qarn_track_id &track_id, const qarn_track_full_resource_key &key,
			      int32_t part) override;
	std::string stored_audio_etag(const qarn_track_id &track_id, const qarn_track_full_resource_key &key) override;

	// The header, block list and size on disk of one resource file, read
	// through a synchronous resource on the caller's thread.
	json_ptr get_resource_metadata(const qarn_track_id &track_id, const diskcache_name &name,
				       int32_t total_parts);
	// Every cache file of the track, a JSON array of objects ordered by
	// "part_index": "part" (the name's view), "track_id", "total_parts" (of
	// the name's key in the track's full record, 0 when not there) and the
	// members of get_resource_metadata. Empty when the track database does
	// not know the track or the cache cannot be listed. For diagnostic
	// views: it lists the whole cache.
	json_ptr track_status(const qarn_track_id &track_id);

	// What the resources the cache makes work with: the peers qarn_init took.
	resource_context get_resource_context();
	// Replaces where the disk figures come from; before qarn_init.
	void set_disk_info_source(disk_info_source source) { disk_info_source_ = std::move(source); }
	size_settings get_size_settings();
	disk_sample get_disk_sample();

	// The bodies of the periodic tasks.
	ret_t sample_metrics();
	ret_t check_availability();

private:
	ret_t update_from_config();
	ret_t update_data_values_from_config(bool &changed);
	void set_estimated_size(int64_t value);
	size_limits current_limits();
	std::shared_ptr<qarn_resource> resource_at(int32_t id);
	// FAIL_UNAVAILABLE for an empty slot.
	ret_t registered_resource(int32_t id, std::shared_ptr<qarn_resource> &resource);
	void register_tasks();
	void add_size_members(json_object *json);

	qarn_application *app_;
	qarn_error_set_interface *error_set_ = nullptr;
	qarn_track_db_interface *track_db_ = nullptr;
	qarn_prefetch_interface *prefetch_ = nullptr;
	qarn_metric_collector_interface *metric_collector_ = nullptr;
	qarn_task_manager_interface *task_manager_ = nullptr;
	disk_info_source disk_info_source_;

	std::atomic<int64_t> estimated_size_{0};
	std::atomic<time_point_ns> read_only_since_{0};
	std::atomic<time_point_ns> read_only_reported_since_{0};
	std::atomic<bool> enabled_{false};

	// The directories, size settings, disk sample, subtotals and registry
	// slots, shared by the application loop, the playback thread and the
	// disk workers.
	std::mutex mutex_;
	std::string diskcache_dir_;
	std::string full_diskcache_dir_;
	size_settings settings_;
	disk_sample sample_;
	cache_subtotals subtotals_;
	std::array<std::shared_ptr<qarn_resource>, RESOURCE_SLOT_COUNT> resources_;

	delete_log delete_log_;
	std::array<qarn_task_def, 4> tasks_;
};

extern const qarn_module_descriptor diskcache_module_descriptor;

} // namespace qarn
