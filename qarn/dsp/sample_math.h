#pragma once

// Conversions shared by the effect nodes. Settings reach them from the back
// end, so no value may turn into undefined integer conversions.

#include "qarn/engine/sample_format.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qarn {

// A sample computed in floating point, limited to -32767..32767 and
// truncated toward zero; a value that is not a number becomes 0.
template <typename Float>
inline int32_t float_to_sample(Float value)
{
	if (std::isnan(value))
		return 0;
	if (value > Float(32767))
		return 32767;
	if (value < Float(-32767))
		return -32767;
	return static_cast<int32_t>(value);
}

inline int32_t clamp_sample(int64_t value)
{
	return value > 32767 ? 32767 : value < -32767 ? -32767 : static_cast<int32_t>(value);
}

// A factor in fixed point with one = 2^bits (Q15: bits 15), truncated toward
// zero and saturated to what a 32-bit product with a sample can carry.
inline int32_t to_fixed(double factor, int bits)
{
	const double scaled = factor * static_cast<double>(int64_t{1} << bits);
	if (std::isnan(scaled))
		return 0;
	constexpr double limit = 65536.0 * 65536.0 / 2.0 - 1.0;
	if (scaled > limit)
		return INT32_MAX;
	if (scaled < -limit)
		return -INT32_MAX;
	return static_cast<int32_t>(scaled);
}

// 32-bit samples as 16-bit ones, saturated at the 16-bit limits: the host
// keeps only the low 16 bits of each, so a value beyond would wrap into a
// full-scale click of the other sign.
inline void narrow_samples(const int32_t *in, int16_t *out, size_t count) noexcept
{
	for (size_t i = 0; i < count; ++i)
		out[i] = static_cast<int16_t>(std::clamp<int32_t>(in[i], INT16_MIN, INT16_MAX));
}

// Runs frame(out, in) for every stereo frame of the run (two samples each);
// a run of any other channel count passes unchanged, since the effects
// written for stereo have no meaning for it.
template <typename Frame>
inline void for_stereo_frames(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
			      Frame &&frame)
{
	if (format.channels != 2) {
		std::copy_n(src, count, dst);
		return;
	}
	for (size_t i = 0; i + 1 < count; i += 2)
		frame(dst + i, src + i);
}

} // namespace qarn
