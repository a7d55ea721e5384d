/*
 * Serves one read job: opens the resource, clips the requested range to the bytes present without
 * a gap, and copies those into the caller's buffer. Success with fewer bytes than asked, even 0,
 * is a normal result and means the rest is not stored. Once the file is open, failed and empty
 * reads alike pass through the same logging, metrics and slow-job check before returning.
 */
#include "qarn/diskcache/block_map.h"
#include "qarn/diskcache/resource_base.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/log/log.h"
#include "qarn/slow_timer.h"
#include "util/panic.h"

#include <algorithm>

namespace qarn {
namespace {

constexpr duration_ns EXPECTED_READ_OPEN = 400 * NS_PER_MS;
constexpr duration_ns EXPECTED_READ = 500 * NS_PER_MS;

// The bytes from offset up to the first missing block. An offset inside a
// block counts only the rest of that block, so every byte counted lies in
// a block that was stored whole.
int64_t present_bytes_from(std::span<const uint8_t> map, int32_t block_size, int64_t offset, int64_t wanted)
{
	// With blocks of 100, blocks 0 and 1 stored and 2 missing, offset 150 and 200 wanted: end is
	// 350, the scan goes from block 1 to 2, and 200 - 150 gives 50. If the first block is missing
	// the result is 0 or negative, which the caller must clamp.
	const int64_t end = offset + wanted;
	int64_t block = offset / block_size;
	while (block * block_size < end && HAS_BLOCK(map, block))
		++block;
	return std::min(block * block_size, end) - offset;
}

} // namespace

ret_t qarn_resource_base::do_diskcache_read(const resource_request &request, int32_t &bytes_read)
{
	bytes_read = 0;
	const time_point_ns start = steady_now();
	ret_t opened;
	{
		const qarn_timer timer(QARN_FFL, EXPECTED_READ_OPEN, "diskcache loading job");
		opened = do_diskcache_open(request);
	}
	// Whatever kept the file closed, the caller gets FAIL_NOT_FOUND and bytes_read stays 0.
	if (!is_open()) {
		if (ret_has_code(opened, FAIL_MISS_FILE))
			QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
				.append_cstr("Missing file while open: ")
				.append_ret(opened);
		return QARN_RET(FAIL_NOT_FOUND, "Missing file while open");
	}
	// The file is there; what failed was reporting it complete.
	QARN_LOG_FAILURE(opened, LOG_DISKCACHE, log_severity::WARN);

	const std::shared_ptr<const resource_header> header = get_header();
	if (header->block_size < 1)
		qarn_panic(QARN_FFL, "Unknown block_size #4");

	ret_t result;
	int64_t count = 0;
	// A request for no bytes or with a negative offset copies nothing and still succeeds.
	if (request.data_size > 0 && request.offset >= 0) {
		count = present_bytes_from(map_, header->block_size, request.offset, request.data_size);
		// The last block may be stored but only partly used: for size 250, offset 200 and 100
		// wanted, the map allows 100 and this leaves 50. An offset past the end goes negative
		// here.
		if (header->resource_size >= 0)
			count = std::min<int64_t>(count, int64_t{header->resource_size} - request.offset);
	}
	if (count > 0) {
		const qarn_timer timer(QARN_FFL, EXPECTED_READ, "Diskcache read bytes");
		result = file_.seek_to(int64_t{header->data_offset()} + request.offset);
		if (!result)
			result = file_.read(request.data, static_cast<int32_t>(count));
		// A ret_t tests true when it holds a failure; count is then zeroed so that bytes_read
		// never claims bytes of a failed seek or read.
		if (result) {
			result = ret_chain(result, QARN_RET(FAIL, "FinishDiskCacheRead track_id: %s",
							     request.entry.track_id.c_str()));
			count = 0;
		}
	}
	bytes_read = static_cast<int32_t>(std::max<int64_t>(count, 0));
	if (bytes_read != 0)
		++reads_;

	QARN_LOG(LOG_DISKCACHE, log_severity::DEBUG)
		.append_cstr("FinishDiskCacheRead ")
		.append_string(name_text_)
		.append_cstr(" track_id: '")
		.append_kv({"track_id", std::string(request.entry.track_id.view())})
		.append_cstr("' item_id: '")
		.append_kv({"item_id", request.entry.item_id})
		.append_cstr("' offset: ")
		.append_kv({"offset", request.offset})
		.append_cstr(" data_size: ")
		.append_kv({"data_size", request.data_size})
		.append_cstr(" bytes_read: ")
		.append_kv({"bytes", bytes_read});
	if (context_.metrics != nullptr)
		context_.metrics->get_metrics().families().diskcache_bytes_read.Increment(bytes_read);

	const time_point_ns now = steady_now();
	if (now - start > EXPECTED_READ)
		log_slow_job("Slow read operation", now - start, request);
	return result;
}

} // namespace qarn
