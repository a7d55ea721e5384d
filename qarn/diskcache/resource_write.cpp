/*
 * Stores one span of a resource. The request is checked, the file opened, and a header plan
 * decides whether the file can be used as it is, needs its header rewritten over the same block
 * map, or is deleted and created anew. Header and map are written before the data, and blocks are
 * marked in map_ only after their bytes were written, so a failed write marks none. The outer
 * method then passes the read-only state on to the whole cache.
 */
#include "qarn/diskcache/block_map.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/diskcache/resource_base.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/log/log.h"
#include "qarn/track/bitrate.h"
#include "util/file_ops.h"

#include <cstring>

namespace qarn {
namespace {

constexpr duration_ns EXPECTED_WRITE = 1500 * NS_PER_MS;

// Requests that must not reach the file: they would write outside the
// resource's bytes or mark blocks the map cannot hold.
ret_t check_write_request(const resource_request &request)
{
	// Comes first because the block number further down is found by dividing by this value.
	if (request.block_size < 1)
		return QARN_RET(FAIL_PARAM, "Invalid block_size: %d", request.block_size);
	if (request.offset < 0 || request.data_size < 0)
		return QARN_RET(FAIL_PARAM, "Invalid write at offset %d of %d bytes", request.offset,
				request.data_size);
	if (request.data == nullptr && request.data_size != 0)
		return QARN_RET(FAIL_PARAM, "write_data is missing");
	// A size of -1 means not known yet and passes; the end-of-file test below is then skipped.
	if (request.total_size < -1)
		return QARN_RET(FAIL_PARAM, "Invalid resource_size: %d", request.total_size);
	const int64_t map_size = map_size_for(request.total_size, request.block_size);
	if (map_size < MIN_MAP_SIZE || map_size > MAX_MAP_SIZE)
		return QARN_RET(FAIL, "Invalid map_size %d", map_size);
	// Widened before the addition, since two large int32_t values could overflow.
	const int64_t end = int64_t{request.offset} + request.data_size;
	if (request.total_size >= 0 && end > request.total_size)
		return QARN_RET(FAIL_PARAM,
				"Tried to write resource '%s' beyond end-of-file. block_size: %d offset: %d, data_size: "
				"%d, total_size: %d (passed by %d bytes)",
				request.entry.to_string(), request.block_size, request.offset, request.data_size,
				request.total_size, end - request.total_size);
	// An empty write has no last block: at offset 0, end - 1 would be -1.
	if (request.data_size > 0) {
		// One map byte covers eight blocks. With blocks of 100 and end 1700, the last byte, 1699,
		// lies in block 16 and needs map byte 2, so a map of 2 bytes would be too small.
		const int64_t last_block = (end - 1) / request.block_size;
		if ((last_block >> 3) >= map_size)
			return QARN_RET(FAIL, "Can not access block %d byte %d in map size %d", last_block,
					last_block >> 3, map_size);
	}
	return {};
}

// The header a file created by this request would carry. It is filled from the request alone, so
// that plan_header can compare it with the header now held.
resource_header expected_header(const resource_request &request)
{
	resource_header header;
	std::memcpy(header.magic, RESOURCE_MAGIC, sizeof(RESOURCE_MAGIC));
	header.version = RESOURCE_VERSION;
	header.resource_size = request.total_size;
	header.block_size = request.block_size;
	header.part_index = request.part;
	header.bitrate = static_cast<int32_t>(request.entry.resource_key.get_bitrate());
	header.resource_type = static_cast<int32_t>(request.entry.resource_key.get_type());
	set_header_text(header.cache_key, request.entry.resource_key.get_cache_key(), QARN_FFL);
	set_header_text(header.track_id, request.entry.track_id.view(), QARN_FFL);
	set_header_text(header.item_id, request.entry.item_id, QARN_FFL);
	header.map_size = static_cast<int32_t>(map_size_for(request.total_size, request.block_size));
	return header;
}

// A held map stays valid under a new header only while its blocks mean the
// same bytes: same format version and block size, a map of the reserved size.
bool keeps_map_layout(const resource_header &held, const resource_header &expected) noexcept
{
	// The expected map size plays no part in this test; plan_header carries the held one over
	// instead.
	return held.version == RESOURCE_VERSION && held.block_size == expected.block_size &&
	       held.map_size == RESERVED_MAP_SIZE;
}

} // namespace

ret_t qarn_resource_base::do_diskcache_write(const resource_request &request, int32_t &bytes_written)
{
	bytes_written = 0;
	// A refused request returns before set_read_only is reached, so bad parameters leave the
	// cache's read-only state as it was.
	if (ret_t refused = check_write_request(request))
		return refused;
	ret_t result = write_core(request);
	// The count is all or nothing: after a failure it stays 0, even if part of the data reached
	// the file.
	if (!result)
		bytes_written = request.data_size;
	// A full or failing device stops the whole cache for a while, as a file
	// that cannot be created does.
	const bool device_refused = ret_has_code(result, FAIL_WRITE_FILE);
	// This runs after a success too, when write_core has left read_only_ false, so the cache hears
	// of both outcomes. With no current path, the one the request would use is passed.
	if (context_.diskcache != nullptr)
		result = ret_chain(result, context_.diskcache->set_read_only(
						   read_only_ || device_refused,
						   current_path().empty() ? request_path(request) : current_path(), QARN_FFL));
	return result;
}

ret_t qarn_resource_base::write_core(const resource_request &request)
{
	ret_t opened = do_diskcache_open(request);
	// Neither this code nor FAIL_MISS_FILE stops a write: with no file open, open_for_write
	// creates one.
	if (ret_has_code(opened, FAIL_NOT_FOUND))
		opened.reset();
	// A file that exists but cannot be opened now (too many open files, an
	// I/O error) may be perfectly good: it is never replaced on that account.
	if (!is_open() && opened && !ret_has_code(opened, FAIL_MISS_FILE))
		return opened;
	// Stops before the plan is made, so that this request neither deletes nor overwrites a file
	// while writing is barred.
	if (read_only_)
		return ret_chain(opened, QARN_RET(FAIL_READ_ONLY, ""));

	const time_point_ns start = steady_now();
	const header_plan plan = plan_header(request);
	log_write(request);
	if (!plan.compatible || !is_open())
		if (ret_t refused = open_for_write(request, plan))
			return refused;
	read_only_ = false;
	open_ = true;

	// When the file already carries this header and nothing restarts, the write goes straight to
	// the data.
	if (plan.changed || plan.size_learned || plan.restart)
		if (ret_t refused = store_header(plan))
			return refused;
	if (ret_t refused = store_data(request))
		return refused;

	if (context_.metrics != nullptr)
		context_.metrics->get_metrics().families().diskcache_bytes_written.Increment(request.data_size);
	const time_point_ns now = steady_now();
	if (now - start > EXPECTED_WRITE)
		log_slow_job("Slow write operation", now - start, request);
	return {};
}

// Compares the held header with the expected one. For example, with equal block sizes and a
// reserved map, held size -1 and requested 5000 keeps the map and records the learned size; held
// 5000 and requested 6000 keeps nothing, so the plan is not compatible and the file is replaced.
qarn_resource_base::header_plan qarn_resource_base::plan_header(const resource_request &request) const
{
	const std::shared_ptr<const resource_header> held = get_header();
	header_plan plan;
	plan.header = expected_header(request);
	// With no file open there are no old blocks to drop, so a restart then leaves the plan
	// unaffected.
	plan.restart = request.entry.restart && is_open();
	// A request that does not know the size cannot keep the map by this route; it is compatible
	// only when the whole header is equal.
	if (!plan.restart && request.total_size >= 0 && keeps_map_layout(*held, plan.header)) {
		if (held->resource_size == -1) {
			plan.keep_map = plan.size_learned = true;
		} else if (held->resource_size > 0 && held->resource_size == request.total_size) {
			// Other fields, such as the bitrate or the item id, may still differ; the header is
			// then rewritten and the stored blocks stay.
			plan.keep_map = true;
		}
		// Has to happen before the comparison below: the header must describe the map actually
		// kept, and a difference in map size alone must not count as a change.
		if (plan.keep_map)
			plan.header.map_size = held->map_size;
	}
	plan.changed = !(*held == plan.header);
	plan.compatible = (!plan.changed || plan.keep_map) && !plan.restart;
	return plan;
}

void qarn_resource_base::log_write(const resource_request &request) const
{
	// Checked first so that the strings below are not built while debug logging is off.
	if (!log_enabled(LOG_DISKCACHE, log_severity::DEBUG))
		return;
	const int64_t blocks = request.total_size >= 0 ? NUM_BLOCKS(request.total_size, request.block_size) : -1;
	log_builder(LOG_DISKCACHE, log_severity::DEBUG, QARN_FFL)
		.append_cstr("FinishDiskCacheWrite ")
		.append_string(name_text_)
		.append_cstr(" track_id: '")
		.append_kv({"track_id", std::string(request.entry.track_id.view())})
		.append_cstr("' item_id: '")
		.append_kv({"item_id", request.entry.item_id})
		.append_cstr("' cache_key: '")
		.append_kv({"key", std::string(request.entry.resource_key.get_cache_key())})
		.append_cstr("' bitrate: '")
		.append_kv({"bitrate_str", bitrate_names().name_of(request.entry.resource_key.get_bitrate())})
		.append_cstr("' total_size: ")
		.append_kv({"total_size", request.total_size})
		.append_cstr(" offset: ")
		.append_kv({"offset", request.offset})
		.append_cstr(" (block: ")
		.append_kv({"block", (int64_t{request.offset} + request.data_size) / request.block_size})
		.append_cstr(" of ")
		.append_kv({"num_blocks", blocks})
		.append_cstr(")  data size: ")
		.append_kv({"data_size", request.data_size});
}

ret_t qarn_resource_base::open_for_write(const resource_request &request, const header_plan &plan)
{
	const diskcache_name requested(request.entry.track_id, request.entry.resource_key, request.part,
				       request.entry.item_id);
	// Built from the request, so it stays usable after the close below has cleared the resource's
	// own name.
	const std::string path = requested.path(cache_directory());
	if (!plan.compatible) {
		if (plan.restart)
			QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
				.append_cstr("Starting '")
				.append_string(path)
				.append_cstr("' over: a new download of it begins");
		else
			compare_headers(log_severity::NOTICE, *get_header(), plan.header, path);
		if (is_open())
			if (ret_t closed = do_diskcache_close(true))
				QARN_LOG_FAILURE(closed, LOG_CORVO, log_severity::ERROR);
		// A file already gone is as good as deleted. Any other failure ends the write here, before
		// the offline flag is cleared and a new file opened.
		ret_t unlinked = checked_unlink(path);
		if (unlinked && !ret_has_code(unlinked, FAIL_MISS_FILE))
			return unlinked;
		if (!unlinked)
			QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
				.append_cstr("Deleting file '")
				.append_string(path)
				.append_cstr("' and clearing the offline flag");
		// Also posted when there was no file to delete, as the flag may be set without one.
		post_clear_offline(request.entry.track_id, request.entry.resource_key, request.part);
	}
	// Closing forgot the name; the new file carries it again.
	set_name(requested);
	entry_ = request.entry;
	entry_total_parts_ = request.total_parts;
	// A failed creation sets read_only_, which do_diskcache_write passes on to the cache; while it
	// stays set, write_core refuses further writes.
	if (ret_t created = file_.open(path, qarn_file_mode::WRITE_PLUS)) {
		read_only_ = true;
		return ret_chain(created, QARN_RET(FAIL, "Unable to create file '%s'", path));
	}
	return {};
}

ret_t qarn_resource_base::store_header(const header_plan &plan)
{
	set_header(plan.header);
	if (ret_t saved = write_header(file_, plan.header))
		return ret_chain(saved, QARN_RET(FAIL, "Unable to save header data. '%s'", current_path()));
	++writes_;
	// A new map starts with no block marked. A kept one is written back unchanged, so blocks
	// stored earlier go on counting.
	if (!plan.keep_map)
		map_.assign(static_cast<size_t>(plan.header.map_size), 0);
	if (ret_t saved = write_map(file_, plan.header, map_)) {
		if (ret_t closed = do_diskcache_close(false))
			QARN_LOG_FAILURE(closed, LOG_CORVO, log_severity::ERROR);
		return ret_chain(saved, QARN_RET(FAIL, "Unable to save map data."));
	}
	++writes_;
	return {};
}

ret_t qarn_resource_base::store_data(const resource_request &request)
{
	const std::shared_ptr<const resource_header> header = get_header();
	// Offsets in a request count from the resource's first byte, which lies at data_offset() in
	// the file.
	ret_t written = file_.seek_to(int64_t{header->data_offset()} + request.offset);
	if (!written)
		written = file_.write(request.data, request.data_size);
	if (written)
		return ret_chain(written, QARN_RET(FAIL, "Failed to write data"));
	++writes_;

	// Only blocks this write stored whole are marked; the last block of a
	// known size is whole when the write reaches the resource's end.
	const int64_t block_size = header->block_size;
	const int64_t end = int64_t{request.offset} + request.data_size;
	const bool reaches_end = header->resource_size >= 0 && end >= header->resource_size;
	// Rounding the offset up skips a block whose beginning this write lacks. With blocks of 100,
	// offset 150 and 200 bytes, end is 350: block 2 is marked, and block 3 only if the resource
	// ends by 350. A block filled by two partial writes stays unmarked.
	for (int64_t block = (request.offset + block_size - 1) / block_size; block * block_size < end; ++block)
		if ((block + 1) * block_size <= end || reaches_end)
			set_block(map_, block);
	return {};
}

} // namespace qarn
