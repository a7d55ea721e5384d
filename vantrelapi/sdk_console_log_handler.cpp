#include "vantrelapi/sdk_console_log_handler.h"

#include "qarn/log/basic_log_ctx.h"
#include "qarn/log/log_secrets.h"
#include "qarn/log/log_tags.h"
#include "util/thread_name.h"
#include "util/thread_role.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <string_view>
#include <utility>

namespace qarn {
namespace {

std::string_view file_name(std::string_view path)
{
	const size_t cut = path.find_last_of("/\\");
	return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string source_place(const qarn_ffl &ffl)
{
	if (ffl.file == nullptr || *ffl.file == '\0')
		return {};
	return fmt::sprintf("%15.15s:%-4d", std::string(file_name(ffl.file)), static_cast<int>(ffl.line));
}

thread_local bool inside_log_callback = false;

// Restores what it found, not false: a callback may call an entry that
// hands lines over itself (a create that fails), and the outer callback is
// still inside once that returns.
class log_callback_scope {
public:
	log_callback_scope() noexcept : outer_(std::exchange(inside_log_callback, true)) {}
	~log_callback_scope() { inside_log_callback = outer_; }
	log_callback_scope(const log_callback_scope &) = delete;
	log_callback_scope &operator=(const log_callback_scope &) = delete;

private:
	const bool outer_;
};

void hand_to_host(vantrel_log_callback callback, void *user_data, const log_entry &entry)
{
	const std::string line = sdk_log_line(entry);
	const log_callback_scope inside;
	callback(line.c_str(), user_data);
}

} // namespace

bool in_host_log_callback() noexcept
{
	return inside_log_callback;
}

std::string sdk_log_line(const log_entry &entry)
{
	const std::string thread(std::string_view(entry.thread).substr(0, 12));
	return fmt::sprintf("%s %8s %12s %20s %s", format_time_of_day_utc(entry.time), thread,
			    log_tags().name_of(entry.tags), source_place(entry.ffl), entry.to_text());
}

void sdk_console_log_handler::log(const log_entry &entry, bool)
{
	if (callback_ != nullptr)
		hand_to_host(callback_, user_data_, entry);
}

void hand_queued_records_to_host(vantrel_log_callback callback, void *user_data, time_point_ns deadline)
{
	QARN_ASSERT_CONTRACT(!in_thread_role(thread_role::APPLICATION) && !in_thread_role(thread_role::PLAYBACK),
			     "records handed to the host on one of the player's threads");
	if (callback == nullptr)
		return;
	basic_log_ctx &queue = basic_log_ctx::instance();
	// Taken whole before the first line: what the callback writes (an entry
	// it calls) waits for the next taker and never lengthens this one. The
	// same filter and masking as the log module's own take-over.
	// Past the deadline the rest is only counted: a slow callback must not
	// hold its caller beyond that caller's own bound.
	uint64_t unhanded = 0;
	for (const std::unique_ptr<log_entry> &entry : queue.take_queued()) {
		if (!log_enabled(entry->tags, entry->severity))
			continue;
		if (unhanded > 0 || steady_now() >= deadline) {
			++unhanded;
			continue;
		}
		redact_log_entry(*entry);
		hand_to_host(callback, user_data, *entry);
	}
	// Made here, not logged: a record logged now would only join the queue.
	if (!log_enabled(LOG_CORVO, log_severity::WARN))
		return;
	if (const uint64_t dropped = queue.take_unreported_drops(); dropped > 0)
		hand_to_host(callback, user_data, lost_records_entry("Dropped ", dropped, basic_log_ctx::DROPPED_TEXT, QARN_FFL));
	if (unhanded > 0)
		hand_to_host(callback, user_data, lost_records_entry("Left ", unhanded, UNHANDED_TEXT, QARN_FFL));
}

} // namespace qarn
