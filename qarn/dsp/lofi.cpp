#include "qarn/dsp/lofi.h"

#include "qarn/dsp/sample_math.h"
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
	for_stereo_frames(dst, src, count, format, [this](int32_t *out, const int32_t *in) {
		if (hold_counter_ <= 0) {
			held_left_ = in[0];
			held_right_ = in[1];
			hold_counter_ = downsample_;
		}
		out[0] = reduce(held_left_);
		out[1] = reduce(held_right_);
		--hold_counter_;
	});
}

} // namespace qarn
