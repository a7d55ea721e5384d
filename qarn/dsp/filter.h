/*
 * Declares a filter node for mono or stereo audio whose settings stay fixed between parameter
 * updates, while its per-channel state changes with every sample.
 */
#pragma once

#include "qarn/dsp/dsp_node_simple.h"

#include <array>

namespace qarn {

// State-variable filter (low-pass, high-pass, band-pass or notch) mixed with
// the dry signal.
class dsp_filter final : public dsp_node_simple {
public:
	// The values index the array of outputs in filter_sample, so both must keep the same order.
	enum filter_type : int32_t { LOWPASS = 0, HIGHPASS = 1, BANDPASS = 2, NOTCH = 3 };

	explicit dsp_filter(const nlohmann::json &params);

	void update_params(const nlohmann::json &params) override;
	ret_t audio_flush(bool crossfade) override;
	void process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
			      bool new_track) override;

private:
	// Just low and band carry over to the next sample; high and notch are computed anew each time.
	struct outputs {
		float low = 0.0f;
		float high = 0.0f;
		float band = 0.0f;
		float notch = 0.0f;
	};

	int32_t filter_sample(outputs &state, int32_t sample, float f, float q) const;

	float cutoff_ = 4000.0f;
	float resonance_ = 0.0f;
	float dry_ = 0.0f;
	float wet_ = 1.0f;
	filter_type type_ = LOWPASS;
	// Mono uses entry 0 alone; stereo has left in 0 and right in 1.
	std::array<outputs, 2> channels_{};
};

} // namespace qarn
