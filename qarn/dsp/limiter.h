#pragma once

#include "qarn/dsp/dsp_node_simple.h"

namespace qarn {

// Brings samples back into 16-bit range: a sample beyond full scale sets the
// gain to what brings it to full scale (never below 1/4096), and the gain
// then recovers by 20/4096 every 256 samples. At unity gain samples are
// copied.
class dsp_limiter final : public dsp_node_simple {
public:
	// Q12: 4096 is unity gain.
	static constexpr int32_t UNITY = 4096;

	dsp_limiter() : dsp_node_simple("limiter") {}

	void process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
			      bool new_track) override;
	nlohmann::json to_json() const override;

private:
	int32_t limit(int32_t sample);

	int32_t multiplier_ = UNITY;
	uint32_t counter_ = 0;
	int32_t overflow_count_ = 0;
};

} // namespace qarn
