#include "vantrelapi/sdk_console_log_handler.h"

#include "qarn/log/basic_log_ctx.h"
#include "qarn/log/log_secrets.h"
#include "qarn/log/log_tags.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <string_view>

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

void hand_to_host(vantrel_log_callback callback, void *user_data, const log_entry &entry)
{
	const std::string line = sdk_log_line(entry);
	inside_log_callback = true;
	callback(line.c_str(), user_data);
	inside_log_callback = false;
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

void hand_queued_records_to_host(vantrel_log_callback callback, void *user_data)
{
	if (callback == nullptr)
		return;
	// The same filter and masking as the log module's own take-over.
	basic_log_ctx::instance().drain([callback, user_data](std::unique_ptr<log_entry> entry) {
		if (!log_enabled(entry->tags, entry->severity))
			return;
		redact_log_entry(*entry);
		hand_to_host(callback, user_data, *entry);
	});
}

} // namespace qarn
