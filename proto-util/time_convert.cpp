/*
 * Converts 64-bit nanosecond counts to and from protobuf's Timestamp and Duration, which split a
 * value into seconds and nanoseconds. The two writing functions differ only in how they split
 * negative values, while both reading functions go through saturating_ns, which clamps instead of
 * overflowing.
 */
#include "proto-util/time_convert.h"

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <limits>

namespace qarn {

namespace {

int64_t saturating_ns(int64_t seconds, int32_t nanos) noexcept
{
	constexpr int64_t max = std::numeric_limits<int64_t>::max();
	constexpr int64_t min = std::numeric_limits<int64_t>::min();
	int64_t ns;
	if (__builtin_mul_overflow(seconds, NS_PER_SEC, &ns))
		return seconds < 0 ? min : max;
	int64_t sum;
	if (__builtin_add_overflow(ns, static_cast<int64_t>(nanos), &sum))
		return nanos < 0 ? min : max;
	return sum;
}

} // namespace

void to_timestamp(time_point_ns t, google::protobuf::Timestamp &out) noexcept
{
	// Division truncates toward zero, so -1 first gives 0 seconds and -1 nanos; the borrow below
	// turns that into -1 and 999999999.
	int64_t seconds = t / NS_PER_SEC;
	int64_t nanos = t % NS_PER_SEC;
	if (nanos < 0) {
		nanos += NS_PER_SEC;
		--seconds;
	}
	out.set_seconds(seconds);
	out.set_nanos(static_cast<int32_t>(nanos));
}

time_point_ns from_timestamp(const google::protobuf::Timestamp &in) noexcept
{
	return saturating_ns(in.seconds(), in.nanos());
}

void to_duration(duration_ns d, google::protobuf::Duration &out) noexcept
{
	// No borrow here: -1500000000 is stored as -1 and -500000000.
	out.set_seconds(d / NS_PER_SEC);
	out.set_nanos(static_cast<int32_t>(d % NS_PER_SEC));
}

duration_ns from_duration(const google::protobuf::Duration &in) noexcept
{
	return saturating_ns(in.seconds(), in.nanos());
}

} // namespace qarn
