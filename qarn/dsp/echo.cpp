/*
 * Adds a delayed, scaled copy of the output to each sample. One slot of a circular line is read,
 * mixed in and overwritten with the new output times the feedback, so it comes round again one
 * delay later. Settings fix the factors and the delay in seconds, while the line itself is sized
 * once the sample rate is known.
 */
#include "qarn/dsp/echo.h"

#include "qarn/dsp/sample_math.h"
#include "qarn/util/nlohmann_get.h"

#include <algorithm>

namespace qarn {

dsp_echo::dsp_echo(const nlohmann::json &params) : dsp_node_simple("echo")
{
	update_params(params);
}

void dsp_echo::update_params(const nlohmann::json &params)
{
	amount_ = to_fixed(nlohmann_get_with_default(params, 0.7, "amount"), 15);
	feedback_ = to_fixed(nlohmann_get_with_default(params, 0.7, "feedback"), 15);
	delay_seconds_ = std::clamp(nlohmann_get_with_default(params, 0.8, "delay"), 0.0, MAX_DELAY_SECONDS);
	// Zero makes size_line rebuild the line for the new delay even at an unchanged rate, which
	// also drops the current echo tail.
	line_rate_ = 0;
	size_line(format.sample_rate);
}

void dsp_echo::size_line(int32_t sample_rate)
{
	if (sample_rate == line_rate_)
		return;
	line_rate_ = sample_rate;
	delay_frames_ = static_cast<size_t>(delay_seconds_ * std::max(sample_rate, 0));
	delay_line_.assign(delay_frames_ * 2, 0);
	delay_index_ = 0;
}

ret_t dsp_echo::audio_flush(bool crossfade)
{
	std::fill(delay_line_.begin(), delay_line_.end(), 0);
	return dsp_node_simple::audio_flush(crossfade);
}

void dsp_echo::process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
				bool)
{
	size_line(format.sample_rate);
	// The index counts values, not frames: 0.8 s at 48000 Hz is 38400 frames, or 76800 values in
	// stereo. Mono uses just the first half of the line.
	const size_t length = delay_frames_ * static_cast<size_t>(format.channels);
	// The line holds two channels; without a delay or with another channel
	// count the echo has nowhere to go and the audio passes unchanged.
	if (length == 0 || format.channels > 2) {
		std::copy_n(src, count, dst);
		return;
	}
	// Going from stereo to mono at the same rate halves the length without resetting the index,
	// which may then lie beyond it.
	if (delay_index_ >= length)
		delay_index_ = 0;
	for (size_t i = 0; i < count; ++i) {
		const int32_t y = clamp_sample(src[i] + ((int64_t{delay_line_[delay_index_]} * amount_) >> 15));
		dst[i] = y;
		delay_line_[delay_index_] = static_cast<int32_t>((int64_t{y} * feedback_) >> 15);
		if (++delay_index_ == length)
			delay_index_ = 0;
	}
}

} // namespace qarn
