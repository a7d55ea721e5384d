#pragma once

#include "qarn/diskcache/delete_log.h"
#include "qarn/diskcache/diskcache_name.h"
#include "qarn/diskcache/track_entry.h"
#include "qarn/module.h"
#include "util/clock.h"
#include "util/ffl.h"

#include <absl/functional/any_invocable.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qarn {

class qarn_select;

// Receives a read's or write's outcome and the bytes read or stored (-1
// when the request never reached a disk job).
using diskcache_io_completion = absl::AnyInvocable<void(const ret_t &result, int32_t bytes)>;
using diskcache_close_completion = absl::AnyInvocable<void(const ret_t &result)>;

// The cache access of the engine's pipes and of album images. Called on the
// thread of the loop the entry's resource was registered with; every
// completion runs once, on that loop, or at once inside the call when the
// request is refused. Buffers stay the caller's until the completion ran.
class qarn_diskcache_callbacks {
public:
	virtual ~qarn_diskcache_callbacks() = default;

	// Stores data_size bytes at offset of the entry's resource. total_size
	// is the whole resource's size, or -1 while it is not known; a block
	// counts as stored only when one write covers it whole, except the
	// last, shorter block of a resource written with its known size.
	virtual void diskcache_write_cache(const track_entry &entry, int32_t block_size, int32_t total_size,
					   int32_t offset, const void *data, int32_t data_size,
					   diskcache_io_completion completion) = 0;
	// Reads at most data_size bytes from offset: only bytes of stored
	// blocks, so fewer (even 0) means "not there yet", not a failure.
	virtual void diskcache_read_cache(const track_entry &entry, int32_t block_size, int32_t offset,
					  void *read_data, int32_t data_size, diskcache_io_completion completion) = 0;
	// Closes the slot's open file; a complete resource is then reported
	// to the track database.
	virtual void diskcache_close(int32_t resource_id, diskcache_close_completion completion) = 0;
};

// The file names of one cache subdirectory, kept by a caller of
// has_resource_file between calls.
struct resource_listing_cache {
	std::string directory;
	std::vector<diskcache_name> names;
	int32_t counter = 0;
};

// Bytes per resource type.
using cache_subtotals = std::map<resource_type, int64_t>;

// The disk cache module (id 11) as the engine, the track database, the
// cleaner, the prefetcher and the album images reach it. The size policy
// queries are safe from any thread.
class qarn_diskcache_interface : public qarn_module_instance, public qarn_diskcache_callbacks {
public:
	static constexpr module_id module_slot = MODULE_DISKCACHE;
	using qarn_module_instance::qarn_module_instance;

	// The resource slots: one open resource per user, whose disk work runs
	// on the given loop's worker. FAIL_ALREADY_EXISTS for a taken slot.
	virtual ret_t register_resource(int32_t id, qarn_select *loop) = 0;
	// Closes what the slot's resource holds open and frees the slot.
	virtual ret_t unregister_resource(int32_t id) = 0;

	// The cache directory as configured (resource paths use this form) and
	// as an absolute path.
	virtual std::string get_diskcache_dir() = 0;
	virtual std::string get_full_diskcache_dir() = 0;

	// Whether amount more bytes may be written: FAIL_UNAVAILABLE while
	// disabled, FAIL_DISKCACHE_FULL when the cache or the disk is too full.
	virtual ret_t check_ok_to_write(int64_t amount) = 0;
	// Walks the cache directory: the number of files and their bytes.
	virtual ret_t compute_size(int32_t *file_count, int64_t *total_bytes) = 0;
	virtual int64_t get_estimated_size() = 0;
	// A part stored or removed: moves the estimate and the type's subtotal.
	virtual void add_cache_size(resource_type type, int64_t delta) = 0;
	// Samples the disk figures when forced or when the last sample is old.
	virtual ret_t update_disk_info(bool force) = 0;

	virtual int64_t get_max_bytes() = 0;
	virtual int64_t get_min_remain_bytes() = 0;
	virtual int64_t get_cache_buffer_bytes() = 0;
	virtual int64_t get_effective_max_bytes() = 0;
	// The size the cleaner cleans down to.
	virtual int64_t get_clean_job_target_bytes() = 0;
	virtual bool is_timeline_or_burst_prefetch_allowed() = 0;
	virtual bool is_trickle_prefetch_allowed() = 0;
	virtual bool is_disk_critically_low() = 0;

	// Switches the whole cache into or out of read-only mode; cause and
	// place say why. Returns the failure of raising or clearing the device
	// error, if any.
	virtual ret_t set_read_only(bool read_only, const std::string &cause, qarn_ffl ffl) = 0;
	// Read-only mode ends by itself 60 s after it began.
	virtual bool is_read_only(time_point_ns now) = 0;
	virtual bool is_enabled() = 0;

	// Whether a registered resource has a file of that track open; its
	// resource size then goes to *resource_size.
	virtual bool find_open_resource(const qarn_track_id &track_id, int32_t *resource_size) = 0;
	// Paths in the get_diskcache_dir form. index (may be null) receives the slot.
	virtual bool find_resource_by_path(const std::string &path, int32_t *index) = 0;
	virtual bool is_path_open(const std::string &path) = 0;

	// The cleaner's measurement: replaces the subtotals, the estimate becomes
	// their sum.
	virtual void set_cache_subtotals(const cache_subtotals &subtotals) = 0;
	// Empties the subtotals and zeroes the estimate.
	virtual void reset_registry() = 0;
	// True turns the cache off while it is wiped; false follows the
	// setting diskcache.enabled again.
	virtual void set_wiping(bool wiping) = 0;
	virtual std::vector<delete_log_entry> get_delete_log() = 0;
	// Keeps the last diskcache_delete_log_size removals. Any thread.
	virtual void record_deletion(const delete_log_entry &entry) = 0;
	// The cache directory and its subdirectories.
	virtual ret_t create_cache_directories() = 0;

	// Whether a file of that part exists; lists a subdirectory only when the
	// track lies in another one than the cache's last listing.
	virtual bool has_resource_file(resource_listing_cache &cache, const qarn_track_id &track_id,
				       const qarn_track_full_resource_key &key, int32_t part) = 0;
	// Removes the part's file, closing it first where a resource has it open.
	virtual void purge_cache_file(const qarn_track_id &track_id, const qarn_track_full_resource_key &key,
				      int32_t part) = 0;
	// The entity tag the audio header of the rendition's first part keeps
	// from its download, read on the caller's thread; empty when the file,
	// its header or a tag in it is missing (files from before the tag).
	virtual std::string stored_audio_etag(const qarn_track_id &track_id,
					      const qarn_track_full_resource_key &key) = 0;
};

} // namespace qarn
