#include "qarn/dsp/track_gain.h"

#include <algorithm>
#include <cmath>

namespace qarn {
namespace {

// The largest float below 2^31: a product within it rounds on 32 bits.
constexpr float INT32_EDGE = 2147483520.0f;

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

// The same rounding on 32 bits, without branches, so that the loop runs on
// vector lanes. False when a product lay beyond 32 bits: its sample in dst
// is then wrong and the run needs the 64-bit path.
bool gain_within_int32(int32_t *__restrict dst, const int32_t *__restrict src, size_t count, float gain) noexcept
{
	int32_t beyond = 0;
	for (size_t i = 0; i < count; ++i) {
		const float product = static_cast<float>(src[i]) * gain;
		// Tested on the product itself, not on the bounded value: the
		// compiler then folds the bounds into the conversion's selects.
		beyond |= static_cast<int32_t>(!(product >= -INT32_EDGE && product <= INT32_EDGE));
		const float bounded = std::clamp(product, -INT32_EDGE, INT32_EDGE);
		const int32_t whole = static_cast<int32_t>(bounded);
		const float rest = bounded - static_cast<float>(whole);
		dst[i] = whole + static_cast<int32_t>(rest >= 0.5f) - static_cast<int32_t>(rest <= -0.5f);
	}
	return beyond == 0;
}

} // namespace

void dsp_track_gain::process_simple32(int32_t *dst, const int32_t *src, size_t count,
				      const qarn_sample_format &format, bool)
{
	// The gain comes from the track's file header: a value that is not a
	// number, or one that would push a sample past 32 bits, must not reach
	// the integer conversion.
	gain_ = std::isfinite(format.gain) ? std::clamp(format.gain, -65536.0f, 65536.0f) : 0.0f;
	if (gain_within_int32(dst, src, count, gain_))
		return;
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
