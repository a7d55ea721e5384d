#include "qarn/dsp/limiter.h"

#include <algorithm>

namespace qarn {
namespace {

constexpr int64_t FULL_SCALE_Q12 = int64_t{32767} << 12 | 0xFFF; // 0x7FFFFFF

// A sample so loud that no Q12 gain brings it to full scale would take the
// multiplier to 0, and the track would go silent from its gain: the
// smallest gain there is stands in, and the samples are clamped instead.
int32_t bounded(int64_t multiplier)
{
	return static_cast<int32_t>(std::max<int64_t>(multiplier, 1));
}

// One pass without an early exit, which the compiler runs on vector lanes.
bool all_within_16_bits(const int32_t *src, size_t count) noexcept
{
	uint32_t beyond = 0;
	for (size_t i = 0; i < count; ++i)
		beyond |= static_cast<uint32_t>(static_cast<uint32_t>(src[i]) + 32768u > 65535u);
	return beyond == 0;
}

} // namespace

void dsp_limiter::process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &,
				   bool)
{
	if (multiplier_ == UNITY && all_within_16_bits(src, count)) {
		std::copy_n(src, count, dst);
		counter_ += static_cast<uint32_t>(count);
		return;
	}
	size_t i = 0;
	if (multiplier_ == UNITY) {
		for (; i < count && src[i] >= -32768 && src[i] <= 32767; ++i)
			dst[i] = src[i];
		counter_ += static_cast<uint32_t>(i);
	}
	for (; i < count; ++i)
		dst[i] = limit(src[i]);
}

// Computed in 64 bits: a large track gain on a loud sample would wrap a
// 32-bit product into a sample of the wrong sign.
int32_t dsp_limiter::limit(int32_t sample)
{
	const int64_t product = int64_t{multiplier_} * sample;
	int64_t out = product >> 12;
	if (product > FULL_SCALE_Q12) {
		++overflow_count_;
		multiplier_ = bounded((int64_t{multiplier_} * (0x8000000 / out)) >> 12);
		out = 32767;
	} else if (out < -32768) {
		++overflow_count_;
		multiplier_ = bounded((int64_t{multiplier_} * (-0x8000000 / out)) >> 12);
		out = -32768;
	}
	++counter_;
	if (multiplier_ < UNITY && (counter_ & 0xFF) == 0)
		multiplier_ = std::min(multiplier_ + 20, UNITY);
	return static_cast<int32_t>(out);
}

nlohmann::json dsp_limiter::to_json() const
{
	nlohmann::json out = dsp_node::to_json();
	out["multiplier"] = static_cast<double>(multiplier_) / UNITY;
	out["fast_mode"] = multiplier_ == UNITY;
	out["overflow_count"] = overflow_count_;
	return out;
}

} // namespace qarn
