#pragma once

// The host's log callback as the log module's console handler: one line per
// record, and the hand-over of what is written while no log module runs.
// Threads: log() runs on the log thread only, one record at a time; the
// hand-over on a host thread, never a player's (asserted), with no lock held.

#include "qarn/log/log_handler_interface.h"
#include "util/clock.h"
#include "vantrelapi/vantrel.h"

#include <string>

namespace qarn {

class sdk_console_log_handler final : public qarn_log_handler_interface {
public:
	sdk_console_log_handler(vantrel_log_callback callback, void *user_data) noexcept
		: callback_(callback), user_data_(user_data)
	{
	}

	const char *get_name() const override { return "console"; }
	void log(const log_entry &entry, bool thread_running) override;
	json_ptr get_status() override { return {}; }

private:
	const vantrel_log_callback callback_;
	void *const user_data_;
};

// Whether the calling thread is inside the host's log callback: an entry
// that would wait for the log thread must refuse it there.
bool in_host_log_callback() noexcept;

// The last line of a hand-over that ran out of time: "Left <count>" and this.
inline constexpr const char *UNHANDED_TEXT = " log records unhanded: the time to hand them over ran out";

// Hands callback, on the calling thread, the records the default logger
// holds when it begins: those written while no log module runs, such as
// after the player's has gone, until the steady deadline; then a line
// that counts those the queue had no room for, and one that counts those
// the deadline left unhanded. The callback may call any entry but free: what
// that writes stays queued. Nothing without a callback.
void hand_queued_records_to_host(vantrel_log_callback callback, void *user_data, time_point_ns deadline);

// The line the host receives for entry: time of day (UTC), thread, tag,
// source place and message, without a line break.
std::string sdk_log_line(const log_entry &entry);

} // namespace qarn
