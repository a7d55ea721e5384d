#include "util/clock.h"
#include "util/clock_advance.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace qarn {
namespace {

std::atomic<int64_t> clock_offset{0};
std::atomic<int64_t> steady_offset{0};
// The readings the clocks stand at while held; 0 while they follow the system.
std::atomic<int64_t> held_system{0};
std::atomic<int64_t> held_steady{0};
std::atomic<int64_t> held_work{0};
std::atomic<int64_t> last_tick{0};
std::atomic<clock_mover *> idle_mover{nullptr};
std::mutex listener_mutex;
std::vector<clock_move_listener *> listeners;

void tell_mover() noexcept
{
	if (clock_mover *mover = idle_mover.load())
		mover->on_player_idle();
}

int64_t system_clock_ns() noexcept
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::system_clock::now().time_since_epoch())
		.count();
}

int64_t steady_clock_ns() noexcept
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

// Stands in a held reading while hold_clocks takes the real one.
constexpr int64_t HOLDING = -1;

// The held reading, else the system's. A system reading is returned only
// when the clocks were still free after it was taken, and a reader waits
// out a hold under way, so hold_clocks, which takes its readings after it
// marked the clocks held, never holds them behind a moment some thread has
// already seen: a timer armed from such a moment would fire a move later
// than the tick that armed it, and the host would wait for it.
int64_t held_or_read(const std::atomic<int64_t> &held, int64_t (*read)() noexcept) noexcept
{
	int64_t h = held.load(std::memory_order_relaxed);
	if (h == 0) {
		const int64_t reading = read();
		std::atomic_thread_fence(std::memory_order_seq_cst);
		h = held.load(std::memory_order_relaxed);
		if (h == 0)
			return reading;
	}
	while (h == HOLDING) {
		std::this_thread::yield();
		h = held.load(std::memory_order_acquire);
	}
	return h;
}

} // namespace

time_point_ns qarn_now() noexcept
{
	return held_or_read(held_system, system_clock_ns) + clock_offset.load(std::memory_order_relaxed);
}

time_point_ns steady_now() noexcept
{
	return held_or_read(held_steady, steady_clock_ns) + steady_offset.load(std::memory_order_relaxed);
}

std::optional<duration_ns> seconds_to_ns(double seconds) noexcept
{
	// Beyond this the whole seconds alone overflow (and NaN fails it too).
	constexpr double LIMIT = 9223372037.0;
	if (!(std::fabs(seconds) < LIMIT))
		return std::nullopt;
	const double whole = std::trunc(seconds);
	duration_ns out = 0;
	if (__builtin_mul_overflow(static_cast<int64_t>(whole), NS_PER_SEC, &out) ||
	    __builtin_add_overflow(out, static_cast<int64_t>(std::llround((seconds - whole) * 1e9)), &out))
		return std::nullopt;
	return out;
}

duration_ns get_clock_offset() noexcept
{
	return clock_offset.load(std::memory_order_relaxed);
}

void set_clock_offset(duration_ns offset) noexcept
{
	clock_offset.exchange(offset, std::memory_order_relaxed);
}

void advance_clocks(duration_ns d) noexcept
{
	if (d <= 0)
		return;
	steady_offset.fetch_add(d, std::memory_order_relaxed);
	clock_offset.fetch_add(d, std::memory_order_relaxed);
	// Loops sleep until their earliest expiry in real time: one that a
	// move of the clocks made due is woken, held clocks or not.
	const std::lock_guard lock(listener_mutex);
	for (clock_move_listener *listener : listeners)
		listener->on_clocks_moved();
}

void add_clock_move_listener(clock_move_listener *listener)
{
	const std::lock_guard lock(listener_mutex);
	listeners.push_back(listener);
}

void remove_clock_move_listener(clock_move_listener *listener)
{
	const std::lock_guard lock(listener_mutex);
	std::erase(listeners, listener);
}

void hold_clocks() noexcept
{
	held_system.store(HOLDING);
	held_steady.store(HOLDING);
	// Readers that found the clocks free have taken their readings by now:
	// the held ones are no earlier than any of those.
	std::atomic_thread_fence(std::memory_order_seq_cst);
	held_system.store(system_clock_ns());
	held_steady.store(steady_clock_ns());
}

void release_clocks() noexcept
{
	held_system.store(0);
	held_steady.store(0);
}

bool clocks_held() noexcept
{
	return held_steady.load(std::memory_order_relaxed) != 0;
}

held_clock_work::held_clock_work() noexcept : counted_(clocks_held())
{
	if (counted_)
		held_work.fetch_add(1);
}

held_clock_work::~held_clock_work()
{
	if (counted_ && held_work.fetch_sub(1) == 1)
		tell_mover();
}

int64_t held_clock_work_count() noexcept
{
	return held_work.load();
}

void report_clock_tick() noexcept
{
	if (!clocks_held())
		return;
	last_tick.store(steady_now());
	if (held_work.load() == 0)
		tell_mover();
}

void set_clock_mover(clock_mover *mover) noexcept
{
	idle_mover.store(mover);
}

time_point_ns last_clock_tick() noexcept
{
	return last_tick.load();
}

duration_ns clock_offset_to(time_point_ns target) noexcept
{
	const int64_t held = held_system.load(std::memory_order_relaxed);
	return target - (held != 0 ? held : system_clock_ns());
}

time_point_ns steady_to_system_time(time_point_ns steady) noexcept
{
	if (steady == 0)
		return 0;
	return steady + (qarn_now() - steady_now());
}

time_point_ns system_to_steady_time(time_point_ns system) noexcept
{
	if (system == 0)
		return 0;
	return system + (steady_now() - qarn_now());
}

void qarn_sleep(duration_ns d) noexcept
{
	// The trace recorder is not part of this build; it would mark the sleep
	// with begin and end events around the wait.
	if (d <= 0)
		return;
	timespec request{static_cast<time_t>(d / NS_PER_SEC), static_cast<long>(d % NS_PER_SEC)};
	timespec remaining{};
	while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
		request = remaining;
}

} // namespace qarn
