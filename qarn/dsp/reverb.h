#pragma once

#include "qarn/dsp/dsp_node_simple.h"

#include <array>
#include <vector>

namespace qarn {

// Six parallel damped comb filters per channel, mixed with the dry signal.
class dsp_reverb final : public dsp_node_simple {
public:
	static constexpr size_t LINES = 6;

	explicit dsp_reverb(const nlohmann::json &params);

	void update_params(const nlohmann::json &params) override;
	ret_t audio_flush(bool crossfade) override;
	void process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
			      bool new_track) override;

private:
	struct comb_line {
		size_t start = 0; // of the line in the bank's buffer
		size_t length = 0;
		size_t position = 0;
		int32_t feedback = 0; // Q14
		int32_t lowpass = 0;
	};
	struct comb_bank {
		std::vector<int32_t> buffer;
		std::array<comb_line, LINES> lines{};
		int32_t damping = 0; // Q14
	};

	static comb_bank make_bank(const std::array<size_t, LINES> &lengths, int32_t damping, double decay);
	static void clear_bank(comb_bank &bank);
	int32_t reverb_sample(comb_bank &bank, int32_t sample) const;

	int32_t dry_ = 0; // Q15
	int32_t wet_ = 0; // Q15
	std::array<comb_bank, 2> banks_;
};

} // namespace qarn
