#include "qarn/log/log_site_bound.h"

#include "qarn/log/basic_log_ctx.h"
#include "qarn/log/log.h"

namespace qarn {
namespace {

std::atomic<uint32_t> restarts{0};

} // namespace

void restart_log_site_bounds() noexcept
{
	restarts.fetch_add(1, std::memory_order_relaxed);
}

bool log_site_bound::admit(log_tag tags, log_severity severity, const qarn_ffl &ffl) noexcept
{
	// With no log module the default queue takes the records: bounded by
	// its bytes, it counts what it drops and tells it when a module comes.
	if (global_log_state.logger.load(std::memory_order_relaxed) == &basic_log_ctx::instance())
		return true;
	const time_point_ns now = steady_now();
	const uint32_t restart = restarts.load(std::memory_order_relaxed);
	const bool restarted = restart_.load(std::memory_order_relaxed) != restart;
	time_point_ns started = started_.load(std::memory_order_relaxed);
	// A clock read that went back starts an interval too: the bound is
	// never held longer than one.
	if ((restarted || started == 0 || now < started || now - started >= INTERVAL) &&
	    started_.compare_exchange_strong(started, now, std::memory_order_relaxed)) {
		restart_.store(restart, std::memory_order_relaxed);
		const uint32_t asked = asked_.exchange(1, std::memory_order_relaxed);
		if (!restarted && started != 0 && asked > MAX_RECORDS) {
			try {
				log_builder::log_builder_fmt(tags, severity, ffl, "%u more records of %s:%d in %.1f s were not written",
							     asked - MAX_RECORDS, path_basename(ffl.file), ffl.line,
							     to_seconds(now - started));
			} catch (...) {
				// No memory for the count: it is lost with the records.
			}
		}
		return true;
	}
	return asked_.fetch_add(1, std::memory_order_relaxed) < MAX_RECORDS;
}

} // namespace qarn
