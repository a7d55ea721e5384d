#pragma once

#include "qarn/dsp/dsp_node_simple.h"

#include <vector>

namespace qarn {

// A single delay line with feedback: each channel hears itself "delay"
// seconds later, scaled by amount × feedback per repeat.
class dsp_echo final : public dsp_node_simple {
public:
	// Longest delay the setting may ask for; the line is allocated for it.
	static constexpr double MAX_DELAY_SECONDS = 5.0;

	explicit dsp_echo(const nlohmann::json &params);

	void update_params(const nlohmann::json &params) override;
	ret_t audio_flush(bool crossfade) override;
	void process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
			      bool new_track) override;

private:
	// Sizes the line for the rate of the audio; allocates only when the rate
	// or the delay changes, never per run.
	void size_line(int32_t sample_rate);

	int32_t amount_ = 0;   // Q15
	int32_t feedback_ = 0; // Q15
	double delay_seconds_ = 0.0;
	int32_t line_rate_ = 0;
	size_t delay_frames_ = 0;
	std::vector<int32_t> delay_line_;
	size_t delay_index_ = 0;
};

} // namespace qarn
