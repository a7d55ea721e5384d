#include "qarn/dsp/lofi.h"

#include "qarn/util/nlohmann_get.h"

#include <algorithm>

namespace qarn {

dsp_lofi::dsp_lofi(const nlohmann::json &params) : dsp_node_simple("lofi")
{
	update_params(params);
}

void dsp_lofi::update_params(const nlohmann::json &params)
{
	// At most one frame in a million is held; at least every frame.
	downsample_ = std::clamp(nlohmann_get_with_default(params, int32_t{2}, "downsample"), 1, 1000000);
	shift_ = 16 - std::clamp(nlohmann_get_with_default(params, int32_t{6}, "bits"), -64, 64);
	hold_counter_ = 0;
}

// More bits than a sample has keeps nothing: silence.
int32_t dsp_lofi::reduce(int32_t sample) const
{
	if (shift_ < 0 || shift_ >= 32)
		return 0;
	return (sample >> shift_) << shift_;
}

void dsp_lofi::process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
				bool)
{
	if (format.channels != 2) {
		std::copy_n(src, count, dst);
		return;
	}
	for (size_t i = 0; i + 1 < count; i += 2) {
		if (hold_counter_ <= 0) {
			held_left_ = src[i];
			held_right_ = src[i + 1];
			hold_counter_ = downsample_;
		}
		dst[i] = reduce(held_left_);
		dst[i + 1] = reduce(held_right_);
		--hold_counter_;
	}
}

} // namespace qarn
