/*
 * Splits each channel into three bands and adds them up again with separate gains. Changed
 * settings or a new track lead to init_eq, which sets the gains and derives the filter
 * coefficients from the sample rate; each run then feeds its samples one by one through filter.
 * The filter states live in bands_, one entry per stereo channel, and carry over from run to run,
 * so samples must arrive in playing order.
 */
#include "qarn/dsp/eq.h"

#include "qarn/log/log.h"
#include "qarn/util/nlohmann_get.h"

#include <algorithm>
#include <numbers>

namespace qarn {
namespace {

// Keeps the stages away from denormal numbers on silence.
constexpr double ANTI_DENORMAL = 1.0 / 4294967295.0;

} // namespace

dsp_eq::dsp_eq(const nlohmann::json &params) : dsp_node_simple("eq")
{
	update_params(params);
}

void dsp_eq::update_params(const nlohmann::json &params)
{
	const bool on = nlohmann_get_with_default(params, false, "on");
	const double lg = nlohmann_get_with_default(params, int32_t{1}, "lg");
	const double mg = nlohmann_get_with_default(params, int32_t{1}, "mg");
	const double hg = nlohmann_get_with_default(params, int32_t{1}, "hg");
	// The module hands every node its parameters at each setup; filters
	// started afresh without a change would only make a transient.
	if (initialised_ && on == on_ && lg == lg_ && mg == mg_ && hg == hg_)
		return;
	initialised_ = true;
	// The members still hold the old settings here, so the log has to come before the assignments.
	// A change of gains alone is not logged at this point.
	if (on != on_)
		QARN_LOG(LOG_AUDIO, log_severity::INFO)
			.append_cstr("EQ changed from ")
			.append_kv({"onoff", on_})
			.append_cstr(" ")
			.append_kv({"from_lg", lg_})
			.append_cstr(" ")
			.append_kv({"from_mg", mg_})
			.append_cstr(" ")
			.append_kv({"from_hg", hg_})
			.append_cstr(" to ")
			.append_kv({"onoff2", on})
			.append_cstr(" ")
			.append_kv({"to_lg", lg})
			.append_cstr(" ")
			.append_kv({"to_mg", mg})
			.append_cstr(" ")
			.append_kv({"to_hg", hg});
	on_ = on;
	lg_ = lg;
	mg_ = mg;
	hg_ = hg;
	rate_ = 0; // a settings change starts the filters afresh
	init_eq(format.sample_rate);
}

void dsp_eq::init_eq(int32_t sample_rate)
{
	QARN_LOG(LOG_AUDIO, log_severity::INFO)
		.append_cstr("EQ init ")
		.append_kv({"lg", lg_})
		.append_cstr(" ")
		.append_kv({"mg", mg_})
		.append_cstr(" ")
		.append_kv({"hg", hg_});
	const bool new_rate = sample_rate != rate_;
	rate_ = sample_rate;
	for (band_state &band : bands_) {
		// This replaces the whole struct, coefficients and gains included, so it has to come
		// before they are set below.
		if (new_rate)
			band = band_state{};
		if (sample_rate > 0) {
			// Each stage moves towards its input by this fraction per sample. At 48000 Hz it is
			// about 0.115 for 880 Hz and about 0.643 for 5000 Hz.
			band.low_coef = 2.0 * std::sin(std::numbers::pi * LOW_CROSSOVER_HZ / sample_rate);
			band.high_coef = 2.0 * std::sin(std::numbers::pi * HIGH_CROSSOVER_HZ / sample_rate);
		}
		band.gain_low = lg_;
		band.gain_mid = mg_;
		band.gain_high = hg_;
	}
}

int32_t dsp_eq::filter(band_state &band, int32_t sample)
{
	const double x = sample;
	band.high_stage[0] += band.high_coef * (x - band.high_stage[0]) + ANTI_DENORMAL;
	band.low_stage[0] += band.low_coef * (x - band.low_stage[0]) + ANTI_DENORMAL;
	// Going upwards, each stage follows the value its predecessor has just taken for this same
	// sample.
	for (size_t k = 1; k < 4; ++k) {
		band.high_stage[k] += band.high_coef * (band.high_stage[k - 1] - band.high_stage[k]);
		band.low_stage[k] += band.low_coef * (band.low_stage[k - 1] - band.low_stage[k]);
	}
	// The input from three samples ago, read before the shift overwrites it. The high and middle
	// bands are formed against this delayed value, not against x.
	const double delayed = band.history[2];
	band.history[2] = band.history[1];
	band.history[1] = band.history[0];
	band.history[0] = x;
	const double low = band.low_stage[3];
	const double high = delayed - band.high_stage[3];
	// The middle band is whatever the other two leave over. With all gains at 1 the sum is
	// therefore the delayed input again, apart from rounding.
	const double mid = delayed - (low + high);
	const double y = band.gain_low * low + band.gain_mid * mid + band.gain_high * high;
	// The bound is wider than 16 bits, so a boosted sample can leave here beyond full scale, up to
	// 50000 either way. The cast drops the fraction towards zero.
	return static_cast<int32_t>(std::clamp(y, -50000.0, 50000.0));
}

void dsp_eq::process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
			      bool new_track)
{
	if (new_track || format.sample_rate != rate_)
		init_eq(format.sample_rate);
	if (rate_ <= 0) {
		// No rate, no crossovers: the audio passes unchanged.
		std::copy_n(src, count, dst);
		return;
	}
	if (format.channels == 2) {
		// Left and right keep separate states, since a shared one would mix the channels. The loop
		// relies on count being a whole number of frames.
		for (size_t i = 0; i + 1 < count; i += 2) {
			dst[i] = filter(bands_[0], src[i]);
			dst[i + 1] = filter(bands_[1], src[i + 1]);
		}
		return;
	}
	for (size_t i = 0; i < count; ++i)
		dst[i] = filter(bands_[0], src[i]);
}

} // namespace qarn
