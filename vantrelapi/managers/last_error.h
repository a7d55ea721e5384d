#pragma once

// The player context's last error and the checks every exported entry
// makes first.
// Threads: any host thread; record() runs under the context's own mutex, so
// concurrent entries record one after the other.

#include "util/ret_value.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qarn {

class vantrel_last_error {
public:
	// Stores result as the last error (logging the one it replaces) and
	// gives the host's status: 0 for success, 1 for a failure, which is
	// logged with the entry's place. file and function may be null.
	int record(const ret_t &result, const char *file, const char *function, int line);

private:
	std::mutex mutex_;
	ret_t last_;
};

// 1 when the context exists and its start-up has completed, else 0 (a null
// context is logged).
int is_valid_vantrel_context(const void *context, const std::atomic<uint8_t> *started);
// 1 for a non-null library item, else 0 with a log record.
int is_valid_music_source(const void *item);
// 1 for a non-null options record, else 0.
inline int is_valid_vantrel_options(const void *options)
{
	return options != nullptr ? 1 : 0;
}

} // namespace qarn
