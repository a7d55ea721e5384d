/*
 * Scales each mono or stereo frame by a gain worked out from its peak. The level above the
 * threshold, in dB, is smoothed into an envelope that carries over from frame to frame and block
 * to block. Parameters and sample rate set the smoothing factors, which must be ready before the
 * first gain is computed.
 */
#include "qarn/dsp/compress.h"

#include "qarn/dsp/sample_math.h"
#include "qarn/log/log.h"
#include "qarn/util/nlohmann_get.h"

#include <cmath>

namespace qarn {
namespace {

constexpr float DB_PER_NEPER = 8.685889f;  // 20 / ln 10
constexpr float NEPER_PER_DB = 0.115129255f; // ln 10 / 20
constexpr float ENVELOPE_FLOOR = 1e-12f;
constexpr int32_t RATE_BEFORE_AUDIO = 44100;

} // namespace

dsp_compress::dsp_compress(const nlohmann::json &params) : dsp_node_simple("compress")
{
	update_params(params);
}

void dsp_compress::update_params(const nlohmann::json &params)
{
	on_ = nlohmann_get_with_default(params, false, "on");
	attack_ms_ = nlohmann_get_with_default(params, 10.0f, "attack");
	release_ms_ = nlohmann_get_with_default(params, 1000.0f, "release");
	// Also clears the envelope and both smoothing factors, so set_coefficients has to follow, once
	// the new times are stored.
	state_ = state{};
	state_.ratio = nlohmann_get_with_default(params, 0.25f, "ratio");
	state_.threshold_db = nlohmann_get_with_default(params, -30.0f, "threshold");
	state_.makeup = std::pow(10.0f, nlohmann_get_with_default(params, 12.0f, "makeup_gain") / 20.0f);
	set_coefficients(format.sample_rate > 0 ? format.sample_rate : RATE_BEFORE_AUDIO);
	QARN_LOG(LOG_AUDIO, log_severity::INFO)
		.append_cstr("Dynamic audio compression enabled: ")
		.append_kv({"attack_ms", attack_ms_})
		.append_cstr(" ")
		.append_kv({"release_ms", release_ms_})
		.append_cstr(" ")
		.append_kv({"ratio", state_.ratio})
		.append_cstr(" ")
		.append_kv({"threshold_db", state_.threshold_db});
}

void dsp_compress::set_coefficients(int32_t sample_rate)
{
	coef_rate_ = sample_rate;
	const float rate = static_cast<float>(sample_rate);
	// The share of the old envelope kept per frame: 10 ms at 44100 Hz is 441 frames, so
	// exp(-1/441), about 0.9977.
	state_.attack_coef = std::exp(-1000.0f / (attack_ms_ * rate));
	state_.release_coef = std::exp(-1000.0f / (release_ms_ * rate));
}

float dsp_compress::gain_for(float peak)
{
	// The floor keeps the logarithm finite for a silent frame.
	float over = std::log(peak + ENVELOPE_FLOOR) * DB_PER_NEPER - state_.threshold_db;
	over = over < 0.0f ? ENVELOPE_FLOOR : over + ENVELOPE_FLOOR;
	const float coef = state_.envelope_db < over ? state_.attack_coef : state_.release_coef;
	state_.envelope_db = over + coef * (state_.envelope_db - over);
	// Ratio is the output rise per dB over the threshold. With 0.25, a settled envelope of 30 dB
	// gives -22.5 dB; 12 dB of make-up leaves -10.5, a factor near 0.3.
	return state_.makeup * std::exp((state_.envelope_db - ENVELOPE_FLOOR) * (state_.ratio - 1.0f) * NEPER_PER_DB);
}

void dsp_compress::process_simple32(int32_t *dst, const int32_t *src, size_t count,
				    const qarn_sample_format &format, bool)
{
	// A rate change replaces the factors but keeps the envelope.
	if (format.sample_rate > 0 && format.sample_rate != coef_rate_)
		set_coefficients(format.sample_rate);
	if (format.channels != 1 && format.channels != 2) {
		std::copy_n(src, count, dst);
		return;
	}
	if (count == 0) {
		state_.out_gain = 1.0f;
		return;
	}
	const size_t channels = static_cast<size_t>(format.channels);
	for (size_t i = 0; i + channels <= count; i += channels) {
		float peak = std::fabs(static_cast<float>(src[i]) / 32768.0f);
		// The louder channel sets one gain for both, which preserves the stereo balance.
		if (channels == 2)
			peak = std::max(peak, std::fabs(static_cast<float>(src[i + 1]) / 32768.0f));
		const float g = gain_for(peak);
		for (size_t c = 0; c < channels; ++c)
			dst[i + c] = float_to_sample(static_cast<float>(src[i + c]) / 32768.0f * g * 32768.0f);
		state_.out_gain = g;
	}
}

nlohmann::json dsp_compress::to_json() const
{
	nlohmann::json out = dsp_node::to_json();
	out["is_enabled"] = on_;
	out["envelope_db"] = state_.envelope_db;
	out["out_gain"] = state_.out_gain;
	return out;
}

} // namespace qarn
