#pragma once

#include "qarn/log/log_entry.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>
#include <memory>

namespace qarn {

// The queue between log sites and the thread "log", and at the same time the
// history of the most recent records for the local web interface.
class qarn_log_buffer_interface {
public:
	virtual ~qarn_log_buffer_interface() = default;

	// From then on push() refuses and pop() returns what is still unread,
	// then FAIL_SHUTTING_DOWN.
	virtual void shutdown() = 0;

	virtual int32_t get_unread_count() const = 0;
	virtual uint64_t get_size() const = 0;
	virtual uint32_t get_bytes() const = 0;

	// Takes the record (leaving the pointer empty) and returns true, or
	// returns false and leaves it with the caller. Never waits longer than
	// 50 ms.
	virtual bool push(std::unique_ptr<log_entry> &entry) = 0;

	// Copies the oldest unread record into entry; waits while there is none.
	[[nodiscard]] virtual ret_t pop(log_entry &entry) = 0;

	// Waits at most that long for a record to pop; true when one is unread
	// or the buffer shuts down, so that the next pop() does not wait.
	virtual bool wait_for_unread(duration_ns at_most) = 0;

	// A copy of the held record at index (0 is the newest); an empty record
	// for an index out of range.
	virtual log_entry get_entry(int64_t index) const = 0;

	// The unread records evicted to make room, since construction.
	virtual uint64_t get_dropped_count() const = 0;

	// The record of such a loss: "Dropped <count>" and this.
	static constexpr const char *DROPPED_TEXT = " log records before they were read: the log buffer was full";
};

} // namespace qarn
