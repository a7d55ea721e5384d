#include "qarn/log/log_site_bound.h"

#include "qarn/log/basic_log_ctx.h"
#include "qarn/log/log.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace qarn {
namespace {

constexpr time_point_ns NEVER = std::numeric_limits<time_point_ns>::max();
// The keys whose counts the table of held counts lists at once.
constexpr size_t HELD_CAPACITY = 256;

std::atomic<uint32_t> restarts{0};
// The steady time of the last restart, below RESTART_BITS: a key last
// counted before it is stale even when its restart bits, which wrap, match.
std::atomic<time_point_ns> restarted_at{0};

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

// The records held back by keys that found the table of held counts full,
// told together in one record at the highest severity they held back.
struct unlisted_counts {
	std::atomic<uint64_t> records{0};
	std::atomic<uint64_t> keys{0};
	std::atomic<log_tag> tags{0};
	std::atomic<uint8_t> severity{0};
	std::atomic<time_point_ns> since{NEVER};
	std::atomic<time_point_ns> due{NEVER};

	void add(uint64_t count, log_tag tag, log_severity level, time_point_ns started) noexcept
	{
		tags.fetch_or(tag, std::memory_order_relaxed);
		auto value = static_cast<uint8_t>(level);
		uint8_t held = severity.load(std::memory_order_relaxed);
		while (held < value && !severity.compare_exchange_weak(held, value, std::memory_order_relaxed)) {
		}
		lower_to(since, started);
		if (records.fetch_add(count) == 0)
			lower_to(due, started + log_bound_slot::INTERVAL);
		lower_to(held_due, due.load());
	}

	void tell(time_point_ns now, bool all) noexcept
	{
		const time_point_ns at = due.load();
		if (at == NEVER || (!all && now < at)) {
			lower_to(held_due, at);
			return;
		}
		// Before the counts are taken: a key held back meanwhile sets it
		// again, or is told with these.
		due.store(NEVER);
		const uint64_t count = records.exchange(0);
		const uint64_t of = keys.exchange(0);
		const log_tag tag = tags.exchange(0);
		const auto level = static_cast<log_severity>(severity.exchange(0));
		const time_point_ns began = since.exchange(NEVER);
		if (count == 0 || !log_enabled(tag, level))
			return;
		try {
			log_builder::log_builder_fmt(
				tag, level, QARN_FFL,
				"%u more records of %u keys held back at once, past the %u the log lists, in %.1f s were not written",
				count, of, HELD_CAPACITY, to_seconds(now >= began ? now - began : 0));
		} catch (...) {
		}
	}

	void drop() noexcept
	{
		due.store(NEVER);
		records.store(0);
		keys.store(0);
		tags.store(0);
		severity.store(0);
		since.store(NEVER);
	}
};

constinit unlisted_counts unlisted;

} // namespace

// The keys that hold records back now, each with the place and severity its
// count is told at, so that a key gone quiet is told without a record of
// its own. A fixed table: what the keys that find it full hold back is
// counted together (unlisted) and told in one record.
// Threads: any lists and any tells, one teller at a time; no lock.
class log_held_counts {
public:
	static constexpr size_t CAPACITY = HELD_CAPACITY;

	// Listed by the record that the key holds back first in an interval,
	// and again by the first after a teller took its count. False when the
	// table is full.
	bool list(log_bound_slot &slot, log_tag tags, log_severity severity, const qarn_ffl &ffl) noexcept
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
			return true;
		}
		return false;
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
		const time_point_ns restart = log_bound_slot::current_restart();
		for (entry &e : entries_)
			if (e.state.load() == HELD)
				tell_entry(e, now, all, restart);
		unlisted.tell(now, all);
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
		unlisted.drop();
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
		const bool stale = log_bound_slot::stale_bits(epoch, restart) || log_bound_slot::stale_time(epoch, now);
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
	restarted_at.store(steady_now() & ~log_bound_slot::RESTART_BITS, std::memory_order_relaxed);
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

time_point_ns log_bound_slot::current_restart() noexcept
{
	return static_cast<time_point_ns>(restarts.load(std::memory_order_relaxed)) & RESTART_BITS;
}

bool log_bound_slot::stale_bits(time_point_ns epoch, time_point_ns restart) noexcept
{
	return (epoch & RESTART_BITS) != restart;
}

bool log_bound_slot::stale_time(time_point_ns epoch, time_point_ns now) noexcept
{
	const time_point_ns at = restarted_at.load(std::memory_order_relaxed);
	return epoch != 0 && (epoch & ~RESTART_BITS) < at && now >= at;
}

uint64_t log_name_key(std::string_view name) noexcept
{
	// FNV-1a over 64 bits.
	uint64_t key = 0xcbf29ce484222325ULL;
	for (const char c : name)
		key = (key ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
	return key;
}

log_bound_slot *find_keyed_slot(std::atomic<uint64_t> *keys, log_bound_slot *slots, size_t count,
				uint64_t key) noexcept
{
	// A key lies within PROBES slots of its hash, before the first free
	// slot there: a slot once keyed is never free again, only given to
	// another key.
	constexpr size_t PROBES = 16;
	const size_t probes = std::min(count, PROBES);
	const size_t mask = count - 1;
	const size_t start = static_cast<size_t>((key >> 32) ^ (key >> 3)) & mask;
	const time_point_ns now = steady_now() & ~log_bound_slot::RESTART_BITS;
	for (int attempt = 0; attempt < 2; ++attempt) {
		size_t candidate = count;
		for (size_t i = 0; i < probes; ++i) {
			const size_t at = (start + i) & mask;
			const uint64_t held = keys[at].load(std::memory_order_acquire);
			if (held == key)
				return &slots[at];
			if (held == 0) {
				if (candidate == count)
					candidate = at;
				break;
			}
			if (candidate == count && slots[at].idle(now))
				candidate = at;
		}
		if (candidate == count)
			return nullptr;
		uint64_t held = keys[candidate].load(std::memory_order_acquire);
		if (held == key)
			return &slots[candidate];
		if ((held == 0 || slots[candidate].idle(now)) &&
		    keys[candidate].compare_exchange_strong(held, key, std::memory_order_acq_rel))
			return &slots[candidate];
	}
	return nullptr;
}

bool log_bound_slot::idle(time_point_ns now) const noexcept
{
	const time_point_ns epoch = epoch_.load(std::memory_order_relaxed);
	if (epoch == 0 || stale_bits(epoch, current_restart()) || stale_time(epoch, now))
		return true;
	const time_point_ns started = epoch & ~RESTART_BITS;
	if (now >= started && now - started < INTERVAL)
		return false;
	const uint64_t asked = asked_.load(std::memory_order_relaxed);
	return (asked & UNLISTED) != 0 || (asked & COUNT_BITS) <= MAX_RECORDS;
}

void log_bound_slot::hold_unlisted(log_tag tags, log_severity severity) noexcept
{
	// The records of the key held back before the flag was set are in its
	// count; those after it each tell themselves.
	const uint64_t asked = asked_.fetch_or(UNLISTED, std::memory_order_relaxed);
	const uint64_t held = (asked & COUNT_BITS) > MAX_RECORDS ? (asked & COUNT_BITS) - MAX_RECORDS : 1;
	unlisted.keys.fetch_add(1, std::memory_order_relaxed);
	unlisted.add(held, tags, severity, epoch_.load(std::memory_order_relaxed) & ~RESTART_BITS);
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
		return before & ~(~uint64_t{0} << RESTART_SHIFT);
	// The count is of before the restart: the first writer to see it
	// starts it afresh, its own record the first.
	uint64_t held = before + 1;
	while (held >> RESTART_SHIFT != restart)
		if (asked_.compare_exchange_weak(held, restart << RESTART_SHIFT | 1, std::memory_order_relaxed))
			return 0;
	return asked_.fetch_add(1, std::memory_order_relaxed) & ~(~uint64_t{0} << RESTART_SHIFT);
}

bool log_bound_slot::admit(log_tag tags, log_severity severity, const qarn_ffl &ffl) noexcept
{
	// With no log module the default queue takes the records: bounded by
	// its bytes, it counts what it drops and tells it when a module comes.
	if (global_log_state.logger.load(std::memory_order_relaxed) == &basic_log_ctx::instance())
		return true;
	const time_point_ns now = steady_now() & ~RESTART_BITS;
	const time_point_ns restart = current_restart();
	time_point_ns epoch = epoch_.load(std::memory_order_relaxed);
	const time_point_ns started = epoch & ~RESTART_BITS;
	const bool restarted = stale_bits(epoch, restart);
	// Restart bits that wrapped round to the key's own: its count is of a
	// restart long before, begun afresh here.
	const bool wrapped = !restarted && stale_time(epoch, now);
	// A clock read that went back starts an interval too: the bound is
	// never held longer than one. After a restart, or at the first record,
	// the count below starts afresh as it is counted.
	if ((restarted || wrapped || epoch == 0 || now < started || now - started >= INTERVAL) &&
	    epoch_.compare_exchange_strong(epoch, now | restart, std::memory_order_relaxed) && !restarted &&
	    epoch != 0) {
		const uint64_t asked = asked_.exchange(static_cast<uint64_t>(restart) << RESTART_SHIFT | 1, std::memory_order_relaxed);
		// A key the table could not list has told its count with the others'.
		if (const uint64_t count = asked & COUNT_BITS;
		    !wrapped && (asked & UNLISTED) == 0 && count > MAX_RECORDS)
			tell_count(tags, severity, ffl, count - MAX_RECORDS, now - started);
		return true;
	}
	const uint64_t before = count_one(static_cast<uint64_t>(restart));
	const uint64_t count = before & COUNT_BITS;
	if (count < MAX_RECORDS)
		return true;
	if (count == MAX_RECORDS) {
		if (!log_held_counts::instance().list(*this, tags, severity, ffl))
			hold_unlisted(tags, severity);
	} else if ((before & UNLISTED) != 0) {
		unlisted.add(1, tags, severity, started);
	}
	return false;
}

} // namespace qarn
