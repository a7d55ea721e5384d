#pragma once

#include "qarn/dsp/dsp_node_simple.h"

#include <array>

namespace qarn {

// The first node: reads the decoder's 16-bit PCM (one or two channels, any
// rate the chain supports), converts the rate by four-point cubic
// (Catmull-Rom) interpolation in fixed point and always writes two channels
// at the configured rate.
class dsp_resample final : public dsp_buffered_node<dsp_ring<DSP_RING_SAMPLES>> {
public:
	// The channel count every later node sees.
	static constexpr int32_t OUTPUT_CHANNELS = 2;
	// Input rates the fixed-point step can carry against the lowest output rate.
	static constexpr int32_t MAX_INPUT_RATE = 384000;

	explicit dsp_resample(const nlohmann::json &params);

	ret_t audio_flush(bool crossfade) override;
	size_t process16(circ_buf_marked_pull_interface<int16_t> &in, const qarn_sample_format *format) override;
	nlohmann::json to_json() const override;

	// The output rate this node was made for; a new rate needs a new node.
	int32_t output_rate() const noexcept { return format.sample_rate; }

private:
	static constexpr int32_t PHASE_ONE = 1 << 24;

	// Takes the input's format at a boundary (or, for a chain built in the
	// middle of a track, at its first block).
	void take_input_format(const qarn_sample_format *in_format);
	bool input_supported() const noexcept;
	size_t copy_equal_rate(std::span<const int16_t> run);
	size_t convert(std::span<const int16_t> run);
	size_t drop(circ_buf_marked_pull_interface<int16_t> &in);

	qarn_sample_format input_format;
	int32_t phase = 0;
	std::array<int32_t, 4> history_left{};
	std::array<int32_t, 4> history_right{};
	int32_t marker_count = 0;
};

} // namespace qarn
