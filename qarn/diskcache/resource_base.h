#pragma once

#include "qarn/diskcache/diskcache_name.h"
#include "qarn/diskcache/resource_file.h"
#include "qarn/diskcache/resource_header.h"
#include "qarn/diskcache/resource_request.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class qarn_application;
class qarn_diskcache_interface;
class qarn_metric_collector_interface;
class qarn_track_db_interface;

// The modules a resource works with, taken once from the application.
// track_db and metrics may be absent.
struct resource_context {
	qarn_application *app = nullptr;
	qarn_diskcache_interface *diskcache = nullptr;
	qarn_track_db_interface *track_db = nullptr;
	qarn_metric_collector_interface *metrics = nullptr;
};

// The disk cache's handle on one stream of cached data: at most one resource
// file open at a time, the file of the last request. The do_ operations are
// the bodies of the disk jobs; one thread at a time runs them (a loop's disk
// worker, or the owner of a qarn_resource_sync). Views on other threads read
// the header, the name and the counters, which are published atomically.
class qarn_resource_base {
public:
	qarn_resource_base(const resource_context &context, std::string name_text);
	virtual ~qarn_resource_base();
	qarn_resource_base(const qarn_resource_base &) = delete;
	qarn_resource_base &operator=(const qarn_resource_base &) = delete;

	// Makes the request's file the open one: reuses it when it is already
	// open, else closes the current one (reporting it when complete) and
	// opens the file. A broken or foreign file is deleted: FAIL_NOT_FOUND.
	// A missing file is not created here.
	ret_t do_diskcache_open(const resource_request &request);
	// Saves the map when anything was written, closes the file and, when
	// asked, checks the closed file for completeness.
	ret_t do_diskcache_close(bool check_complete);
	// Reports a resource whose every block is present to the track database.
	ret_t do_check_complete();
	// Copies the bytes of present blocks from the offset into the request's
	// buffer; bytes_read says how many (0 when none is there yet).
	ret_t do_diskcache_read(const resource_request &request, int32_t &bytes_read);
	// Stores the request's bytes, creating or replacing the file when it does
	// not hold this resource; bytes_written says how many were stored.
	ret_t do_diskcache_write(const resource_request &request, int32_t &bytes_written);

	bool is_open() const noexcept { return open_.load(); }
	std::shared_ptr<const resource_header> get_header() const { return header_.load(); }
	std::shared_ptr<const diskcache_name> get_name() const { return name_.load(); }
	bool is_read_only() const noexcept { return read_only_.load(); }
	int32_t get_percent_complete() const noexcept { return percent_complete_.load(); }
	const std::string &get_name_text() const noexcept { return name_text_; }

	// On the job thread: the open file's map and size on disk.
	const std::vector<uint8_t> &get_block_map() const noexcept { return map_; }
	int64_t get_file_size() const { return file_.get_size(); }

	// The name with its path, the header's members and the counters.
	json_ptr to_json() const;

protected:
	const resource_context context_;

private:
	// What a write does to the file's header: the header it must carry, and
	// whether the held block map still describes the file.
	struct header_plan {
		resource_header header;
		bool restart = false;
		bool keep_map = false;
		bool size_learned = false;
		bool changed = false;
		bool compatible = false;
	};

	// Write preparation and data write: the core of do_diskcache_write.
	ret_t write_core(const resource_request &request);
	header_plan plan_header(const resource_request &request) const;
	void log_write(const resource_request &request) const;
	// Replaces a file that holds another resource, or creates the missing one.
	ret_t open_for_write(const resource_request &request, const header_plan &plan);
	ret_t store_header(const header_plan &plan);
	ret_t store_data(const resource_request &request);
	// Step back from a broken file: logged, recorded, closed, deleted and
	// cleared from the track database. FAIL_NOT_FOUND with reason as cause.
	ret_t delete_broken_file(ret_t reason);
	// The file of the current name, or of the request's, in the cache directory.
	const std::string &current_path() const noexcept { return path_; }
	std::string request_path(const resource_request &request) const;
	std::string cache_directory() const;
	void post_clear_offline(const qarn_track_id &track_id, const qarn_track_full_resource_key &key,
				int32_t part);
	// The NOTICE record of a job that took longer than expected.
	void log_slow_job(const char *message, duration_ns took, const resource_request &request) const;
	void set_header(const resource_header &header);
	void set_name(const diskcache_name &name);

	const std::string name_text_;
	resource_file file_;
	std::vector<uint8_t> map_;
	track_entry entry_;
	// The path of the published name, kept with it for the per-block steps.
	std::string path_;
	std::atomic<std::shared_ptr<const resource_header>> header_;
	std::atomic<std::shared_ptr<const diskcache_name>> name_;
	std::atomic<bool> open_{false};
	std::atomic<bool> read_only_{false};
	std::atomic<int32_t> percent_complete_{0};
	std::atomic<int32_t> open_count_{0};
	std::atomic<int32_t> reads_{0};
	std::atomic<int32_t> writes_{0};
	std::atomic<int32_t> last_log_complete_{0};
	std::atomic<int32_t> entry_total_parts_{0};
};

} // namespace qarn
