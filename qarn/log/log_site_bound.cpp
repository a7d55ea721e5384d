#include "qarn/log/log_site_bound.h"

#include "qarn/log/basic_log_ctx.h"
#include "qarn/log/log.h"

#include <limits>
#include <thread>

namespace qarn {
namespace {

constexpr time_point_ns NEVER = std::numeric_limits<time_point_ns>::max();

std::atomic<uint32_t> restarts{0};

// The end of the first interval held (log_held_counts): apart from its
// table, which so stays in zero-filled storage.
constinit std::atomic<time_point_ns> held_due{NEVER};

void tell_count(log_tag tags, log_severity severity, const qarn_ffl &ffl, uint64_t count, duration_ns took) noexcept
{
	try {
		log_builder::log_builder_fmt(tags, severity, ffl, "%u more records of %s:%d in %.1f s were not written",
					     count, path_basename(ffl.file), ffl.line, to_seconds(took));
	} catch (...) {
		// No memory for the count: it is lost with the records.
	}
}

void lower_to(std::atomic<time_point_ns> &value, time_point_ns to) noexcept
{
	time_point_ns now = value.load();
	while (to < now && !value.compare_exchange_weak(now, to)) {
	}
}

} // namespace

// The keys that hold records back now, each with the place and severity its
// count is told at, so that a key gone quiet is told without a record of
// its own. A fixed table: a key that finds it full is told by its own next
// record, as every key is when its interval is over.
// Threads: any lists and any tells, one teller at a time; no lock.
class log_held_counts {
public:
	static constexpr size_t CAPACITY = 256;

	// Listed by the record that the key holds back first in an interval,
	// and again by the first after a teller took its count.
	void list(log_bound_slot &slot, log_tag tags, log_severity severity, const qarn_ffl &ffl) noexcept
	{
		for (entry &e : entries_) {
			uint8_t state = FREE;
			if (!e.state.compare_exchange_strong(state, FILLING))
				continue;
			e.slot = &slot;
			e.tags = tags;
			e.severity = severity;
			e.ffl = ffl;
			e.state.store(HELD);
			// After the entry is held, so that a teller who takes the
			// time first then finds the entry.
			const time_point_ns started =
				slot.epoch_.load(std::memory_order_relaxed) & ~log_bound_slot::RESTART_BITS;
			lower_to(held_due, started + log_bound_slot::INTERVAL);
			return;
		}
	}

	// When now is past the first interval held, or for all: tells each
	// count whose interval is over (all: every count).
	void tell(time_point_ns now, bool all) noexcept
	{
		if (!all && now < held_due.load(std::memory_order_relaxed))
			return;
		if (all) {
			while (telling_.test_and_set(std::memory_order_acquire))
				std::this_thread::yield();
		} else if (telling_.test_and_set(std::memory_order_acquire)) {
			return;
		}
		held_due.store(NEVER);
		const time_point_ns restart = restarts.load(std::memory_order_relaxed) & log_bound_slot::RESTART_BITS;
		for (entry &e : entries_)
			if (e.state.load() == HELD)
				tell_entry(e, now, all, restart);
		telling_.clear(std::memory_order_release);
	}

	// Forgets every count held, telling none.
	void drop_all() noexcept
	{
		while (telling_.test_and_set(std::memory_order_acquire))
			std::this_thread::yield();
		for (entry &e : entries_) {
			uint8_t state = HELD;
			e.state.compare_exchange_strong(state, FREE);
		}
		held_due.store(NEVER);
		telling_.clear(std::memory_order_release);
	}

	static log_held_counts &instance() noexcept { return held; }

private:
	enum : uint8_t { FREE, FILLING, HELD };

	struct entry {
		std::atomic<uint8_t> state{FREE};
		log_bound_slot *slot = nullptr;
		log_tag tags = 0;
		log_severity severity = log_severity::DEBUG;
		qarn_ffl ffl;
	};

	void tell_entry(entry &e, time_point_ns now, bool all, time_point_ns restart) noexcept
	{
		log_bound_slot &slot = *e.slot;
		const time_point_ns epoch = slot.epoch_.load(std::memory_order_relaxed);
		const time_point_ns started = epoch & ~log_bound_slot::RESTART_BITS;
		// A restart's counts are not told (a test's, a new player's).
		const bool stale = (epoch & log_bound_slot::RESTART_BITS) != restart;
		if (!stale && !all && now >= started && now - started < log_bound_slot::INTERVAL) {
			lower_to(held_due, started + log_bound_slot::INTERVAL);
			return;
		}
		const log_tag tags = e.tags;
		const log_severity severity = e.severity;
		const qarn_ffl ffl = e.ffl;
		// Given back before the count is taken: a record held back
		// meanwhile lists the key again rather than go untold.
		e.state.store(FREE);
		if (stale)
			return;
		if (const uint64_t count = slot.take_held(); count > 0 && log_enabled(tags, severity))
			tell_count(tags, severity, ffl, count, now - started);
	}

	static log_held_counts held;

	std::array<entry, CAPACITY> entries_{};
	std::atomic_flag telling_;
};

constinit log_held_counts log_held_counts::held;

void restart_log_site_bounds() noexcept
{
	restarts.fetch_add(1, std::memory_order_relaxed);
	log_held_counts::instance().drop_all();
}

void tell_held_log_counts() noexcept
{
	log_held_counts::instance().tell(steady_now(), true);
}

void tell_due_log_counts() noexcept
{
	log_held_counts::instance().tell(steady_now(), false);
}

uint64_t log_caller_key(const qarn_ffl &ffl) noexcept
{
	uint64_t key = reinterpret_cast<uintptr_t>(ffl.file);
	key = key * 1000003 + reinterpret_cast<uintptr_t>(ffl.func);
	return key * 1000003 + static_cast<uint32_t>(ffl.line);
}

uint64_t log_bound_slot::take_held() noexcept
{
	uint64_t asked = asked_.load(std::memory_order_relaxed);
	while ((asked & COUNT_BITS) > MAX_RECORDS)
		if (asked_.compare_exchange_weak(asked, (asked & ~COUNT_BITS) | MAX_RECORDS, std::memory_order_relaxed))
			return (asked & COUNT_BITS) - MAX_RECORDS;
	return 0;
}

uint64_t log_bound_slot::count_one(uint64_t restart) noexcept
{
	const uint64_t before = asked_.fetch_add(1, std::memory_order_relaxed);
	if (before >> RESTART_SHIFT == restart)
		return before & COUNT_BITS;
	// The count is of before the restart: the first writer to see it
	// starts it afresh, its own record the first.
	uint64_t held = before + 1;
	while (held >> RESTART_SHIFT != restart)
		if (asked_.compare_exchange_weak(held, restart << RESTART_SHIFT | 1, std::memory_order_relaxed))
			return 0;
	return asked_.fetch_add(1, std::memory_order_relaxed) & COUNT_BITS;
}

bool log_bound_slot::admit(log_tag tags, log_severity severity, const qarn_ffl &ffl) noexcept
{
	// With no log module the default queue takes the records: bounded by
	// its bytes, it counts what it drops and tells it when a module comes.
	if (global_log_state.logger.load(std::memory_order_relaxed) == &basic_log_ctx::instance())
		return true;
	const time_point_ns now = steady_now() & ~RESTART_BITS;
	const auto restart = static_cast<time_point_ns>(restarts.load(std::memory_order_relaxed)) & RESTART_BITS;
	time_point_ns epoch = epoch_.load(std::memory_order_relaxed);
	const time_point_ns started = epoch & ~RESTART_BITS;
	const bool restarted = (epoch & RESTART_BITS) != restart;
	// A clock read that went back starts an interval too: the bound is
	// never held longer than one. After a restart, or at the first record,
	// the count below starts afresh as it is counted.
	if ((restarted || epoch == 0 || now < started || now - started >= INTERVAL) &&
	    epoch_.compare_exchange_strong(epoch, now | restart, std::memory_order_relaxed) && !restarted &&
	    epoch != 0) {
		const uint64_t asked = asked_.exchange(static_cast<uint64_t>(restart) << RESTART_SHIFT | 1,
						       std::memory_order_relaxed);
		if (const uint64_t count = asked & COUNT_BITS; count > MAX_RECORDS)
			tell_count(tags, severity, ffl, count - MAX_RECORDS, now - started);
		return true;
	}
	const uint64_t before = count_one(static_cast<uint64_t>(restart));
	if (before < MAX_RECORDS)
		return true;
	if (before == MAX_RECORDS)
		log_held_counts::instance().list(*this, tags, severity, ffl);
	return false;
}

} // namespace qarn
