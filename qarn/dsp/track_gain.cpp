#include "qarn/dsp/track_gain.h"

#include <cmath>

namespace qarn {
namespace {

// std::lround's rounding (halves away from zero) without its library call:
// the product of a 32-bit sample and a bounded gain stays far inside 64
// bits, where truncation and the remainder are exact.
inline int64_t round_half_away(float x) noexcept
{
	int64_t whole = static_cast<int64_t>(x);
	const float rest = x - static_cast<float>(whole);
	if (rest >= 0.5f)
		++whole;
	else if (rest <= -0.5f)
		--whole;
	return whole;
}

} // namespace

void dsp_track_gain::process_simple32(int32_t *dst, const int32_t *src, size_t count,
				      const qarn_sample_format &format, bool)
{
	// The gain comes from the track's file header: a value that is not a
	// number, or one that would push a sample past 32 bits, must not reach
	// the integer conversion.
	gain_ = std::isfinite(format.gain) ? std::clamp(format.gain, -65536.0f, 65536.0f) : 0.0f;
	for (size_t i = 0; i < count; ++i)
		dst[i] = static_cast<int32_t>(round_half_away(static_cast<float>(src[i]) * gain_));
}

nlohmann::json dsp_track_gain::to_json() const
{
	nlohmann::json out = dsp_node::to_json();
	out["gain"] = gain_;
	return out;
}

} // namespace qarn
