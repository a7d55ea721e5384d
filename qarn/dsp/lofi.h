#pragma once

#include "qarn/dsp/dsp_node_simple.h"

namespace qarn {

// Sample-and-hold downsampling and bit reduction.
class dsp_lofi final : public dsp_node_simple {
public:
	explicit dsp_lofi(const nlohmann::json &params);

	void update_params(const nlohmann::json &params) override;
	void process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
			      bool new_track) override;

private:
	int32_t reduce(int32_t sample) const;

	int32_t downsample_ = 2;
	// Low bits cleared: 16 minus the bits kept.
	int32_t shift_ = 10;
	int32_t hold_counter_ = 0;
	int32_t held_left_ = 0;
	int32_t held_right_ = 0;
};

} // namespace qarn
