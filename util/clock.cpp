#include "util/clock.h"
#include "util/clock_advance.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>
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
std::mutex tick_mutex;
std::condition_variable tick_reported;
std::mutex listener_mutex;
std::vector<clock_move_listener *> listeners;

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

} // namespace

time_point_ns qarn_now() noexcept
{
	const int64_t held = held_system.load(std::memory_order_relaxed);
	return (held != 0 ? held : system_clock_ns()) + clock_offset.load(std::memory_order_relaxed);
}

time_point_ns steady_now() noexcept
{
	const int64_t held = held_steady.load(std::memory_order_relaxed);
	return (held != 0 ? held : steady_clock_ns()) + steady_offset.load(std::memory_order_relaxed);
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
	if (!clocks_held())
		return;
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
	held_steady.store(steady_clock_ns());
	held_system.store(system_clock_ns());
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
	if (counted_)
		held_work.fetch_sub(1);
}

int64_t held_clock_work_count() noexcept
{
	return held_work.load();
}

void report_clock_tick() noexcept
{
	if (!clocks_held())
		return;
	{
		const std::lock_guard lock(tick_mutex);
		last_tick.store(steady_now());
	}
	tick_reported.notify_all();
}

bool wait_clock_tick(time_point_ns at, duration_ns real_limit)
{
	std::unique_lock lock(tick_mutex);
	return tick_reported.wait_for(lock, std::chrono::nanoseconds(real_limit),
				      [at] { return last_tick.load() >= at; });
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
