#include "util/clock.h"
#include "util/clock_advance.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace qarn {
namespace {

std::atomic<int64_t> clock_offset{0};
std::atomic<int64_t> steady_offset{0};

int64_t system_clock_ns() noexcept
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::system_clock::now().time_since_epoch())
		.count();
}

} // namespace

time_point_ns qarn_now() noexcept
{
	return system_clock_ns() + clock_offset.load(std::memory_order_relaxed);
}

time_point_ns steady_now() noexcept
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::steady_clock::now().time_since_epoch())
		       .count() +
	       steady_offset.load(std::memory_order_relaxed);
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
}

duration_ns clock_offset_to(time_point_ns target) noexcept
{
	return target - system_clock_ns();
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
