#pragma once

#include "qarn/diskcache/track_entry.h"
#include "util/clock.h"
#include "util/json_ptr.h"

#include <cstdint>

namespace qarn {

// What an open, read or write job of a resource is given; the job owns it.
// The buffer behind data stays the caller's and must live until the job's
// completion has run.
struct resource_request {
	// The whole resource in bytes; -1 while the size is not known (writes).
	int32_t total_size = 0;
	// The bytes to write, or the buffer to read into (data_size bytes).
	void *data = nullptr;
	// Steady-clock time at which the request was made.
	time_point_ns request_time = 0;
	// Block size of a file the write creates; reads use the file's own.
	int32_t block_size = 0;
	// Resource byte at which reading or writing starts.
	int32_t offset = 0;
	int32_t total_parts = 0;
	int32_t part = 0;
	int32_t data_size = 0;
	track_entry entry;
};

// Shared by a read or write job and its completion: what the job did.
struct job_context {
	// Bytes copied into the caller's buffer; -1 until the job ran.
	int32_t bytes_read = -1;
	// Bytes stored; -1 until the job ran.
	int32_t bytes_written = -1;
};

// {"entry": the entry's JSON, "offset", "data_size"}.
json_ptr to_json(const resource_request &request);

} // namespace qarn
