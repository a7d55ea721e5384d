#pragma once

#include "qarn/dsp/dsp_node_simple.h"

namespace qarn {

// Feed-forward dynamic range compressor with threshold, ratio, attack,
// release and make-up gain, on the peak of each frame.
class dsp_compress final : public dsp_node_simple {
public:
	explicit dsp_compress(const nlohmann::json &params);

	void update_params(const nlohmann::json &params) override;
	bool is_enabled() const override { return on_; }
	void process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
			      bool new_track) override;
	nlohmann::json to_json() const override;

private:
	struct state {
		float threshold_db = 0.0f;
		float ratio = 0.0f;
		float makeup = 0.0f;
		float envelope_db = 1e-12f;
		float attack_coef = 0.0f;
		float release_coef = 0.0f;
		float out_gain = 0.0f;
	};

	// The smoothing factors follow the sample rate of the audio.
	void set_coefficients(int32_t sample_rate);
	float gain_for(float peak);

	bool on_ = false;
	float attack_ms_ = 0.0f;
	float release_ms_ = 0.0f;
	int32_t coef_rate_ = 0;
	state state_;
};

} // namespace qarn
