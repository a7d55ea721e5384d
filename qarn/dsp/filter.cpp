/*
 * Runs each sample through a recursive filter that yields low, high, band and notch outputs
 * together, then mixes the chosen one with the unfiltered input. Settings pick the output and the
 * mix. The state in channels_ persists between runs and is cleared by a flush or by any parameter
 * update.
 */
#include "qarn/dsp/filter.h"

#include "qarn/dsp/sample_math.h"
#include "qarn/util/nlohmann_get.h"

#include <algorithm>

namespace qarn {

dsp_filter::dsp_filter(const nlohmann::json &params) : dsp_node_simple("filter")
{
	update_params(params);
}

void dsp_filter::update_params(const nlohmann::json &params)
{
	cutoff_ = nlohmann_get_with_default(params, 4000.0f, "cutoff");
	resonance_ = nlohmann_get_with_default(params, 0.0f, "resonance");
	dry_ = nlohmann_get_with_default(params, 0.0f, "dry");
	wet_ = nlohmann_get_with_default(params, 1.0f, "wet");
	const std::string type = nlohmann_get_with_default(params, std::string{}, "type");
	// A missing or unknown type falls back to low-pass.
	type_ = type == "highpass" ? HIGHPASS : type == "bandpass" ? BANDPASS : type == "notch" ? NOTCH : LOWPASS;
	channels_ = {};
}

ret_t dsp_filter::audio_flush(bool crossfade)
{
	channels_ = {};
	return dsp_node_simple::audio_flush(crossfade);
}

int32_t dsp_filter::filter_sample(outputs &state, int32_t sample, float f, float q) const
{
	const float x = static_cast<float>(sample) * (1.0f / 32768.0f);
	// The order matters: low uses the band value of the previous sample, high uses the new low,
	// and band uses the new high.
	state.low += f * state.band;
	state.high = x - state.low - q * state.band;
	state.band += f * state.high;
	state.notch = state.low + state.high;
	const float outputs_by_type[] = {state.low, state.high, state.band, state.notch};
	return float_to_sample((dry_ * x + wet_ * outputs_by_type[type_]) * 32768.0f);
}

void dsp_filter::process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
				  bool)
{
	if (format.sample_rate <= 0 || (format.channels != 1 && format.channels != 2)) {
		std::copy_n(src, count, dst);
		return;
	}
	// The step is relative to the rate, so a cutoff of 4000 at 48000 Hz gives about 0.083.
	const float f = cutoff_ / static_cast<float>(format.sample_rate);
	// This is the damping: resonance 0 gives 1, while 0.9 leaves 0.1 and lets the filter ring
	// longer.
	const float q = 1.0f - resonance_;
	if (format.channels == 2) {
		for (size_t i = 0; i + 1 < count; i += 2) {
			dst[i] = filter_sample(channels_[0], src[i], f, q);
			dst[i + 1] = filter_sample(channels_[1], src[i + 1], f, q);
		}
		return;
	}
	for (size_t i = 0; i < count; ++i)
		dst[i] = filter_sample(channels_[0], src[i], f, q);
}

} // namespace qarn
