#pragma once

#include "qarn/dsp/dsp_node_simple.h"

namespace qarn {

// When on, replaces both channels of every stereo frame with their average.
class dsp_mono final : public dsp_node_simple {
public:
	explicit dsp_mono(const nlohmann::json &params);

	void update_params(const nlohmann::json &params) override;
	bool is_enabled() const override { return on_; }
	void process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
			      bool new_track) override;

private:
	bool on_ = false;
};

} // namespace qarn
