#pragma once

#include "qarn/dsp/dsp_node_simple.h"

namespace qarn {

// Multiplies every sample by the gain that comes with the track, so tracks
// of different loudness play at an even level. Nothing is clamped here: the
// limiter follows.
class dsp_track_gain final : public dsp_node_simple {
public:
	dsp_track_gain() : dsp_node_simple("track_gain") {}

	void process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
			      bool new_track) override;
	nlohmann::json to_json() const override;

private:
	float gain_ = 0.0f;
};

} // namespace qarn
