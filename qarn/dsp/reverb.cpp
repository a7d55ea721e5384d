/*
 * Adds a decaying tail to stereo audio, with one bank of recirculating delay lines per channel.
 * The constructor lays out the banks, process_simple32 sends each channel's samples through its
 * own bank, and the line positions and filter states carry over between blocks until audio_flush
 * clears them.
 */
#include "qarn/dsp/reverb.h"

#include "qarn/dsp/sample_math.h"
#include "qarn/util/nlohmann_get.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace qarn {

dsp_reverb::dsp_reverb(const nlohmann::json &params)
	: dsp_node_simple("reverb"),
	  banks_{make_bank({1693, 1827, 1965, 2043, 2175, 2357}, 12100, 6000.0),
		 make_bank({1713, 1787, 2048, 2001, 2276, 2272}, 12200, 6005.0)}
{
	update_params(params);
}

dsp_reverb::comb_bank dsp_reverb::make_bank(const std::array<size_t, LINES> &lengths, int32_t damping, double decay)
{
	comb_bank bank;
	bank.damping = damping;
	// The lines lie back to back in one buffer, 12060 cells for the first bank, each line finding
	// its part by start.
	bank.buffer.assign(std::accumulate(lengths.begin(), lengths.end(), size_t{0}), 0);
	size_t start = 0;
	for (size_t i = 0; i < LINES; ++i) {
		// Feedback falls with length, so that, damping aside, every line's echo halves in about
		// decay samples.
		comb_line &line = bank.lines[i];
		line.start = start;
		line.length = lengths[i];
		// 2^(-length / decay) in Q14.
		line.feedback = static_cast<int32_t>(std::exp(-(std::numbers::ln2 / decay) * static_cast<double>(lengths[i])) * 16384.0);
		start += lengths[i];
	}
	return bank;
}

void dsp_reverb::clear_bank(comb_bank &bank)
{
	std::fill(bank.buffer.begin(), bank.buffer.end(), 0);
	for (comb_line &line : bank.lines) {
		line.position = 0;
		line.lowpass = 0;
	}
}

void dsp_reverb::update_params(const nlohmann::json &params)
{
	// Truncated to Q15: the default 0.8 becomes 26214.
	dry_ = to_fixed(nlohmann_get_with_default(params, 0.8, "dry"), 15);
	wet_ = to_fixed(nlohmann_get_with_default(params, 0.4, "wet"), 15);
}

ret_t dsp_reverb::audio_flush(bool crossfade)
{
	// Otherwise the tail of the audio before the flush would sound into what follows.
	for (comb_bank &bank : banks_)
		clear_bank(bank);
	return dsp_node_simple::audio_flush(crossfade);
}

// Sums and products in 64 bits: loud sustained input would overflow 32.
int32_t dsp_reverb::reverb_sample(comb_bank &bank, int32_t sample) const
{
	int64_t sum = 0;
	for (comb_line &line : bank.lines) {
		int32_t &cell = bank.buffer[line.start + line.position];
		// Read before the cell is overwritten: it holds what was stored one line length ago.
		const int32_t g = cell;
		sum += g;
		// Moves the lowpass state by damping / 16384 of its distance to the delayed value, so high
		// frequencies fade faster.
		line.lowpass += static_cast<int32_t>((int64_t{bank.damping} * (int64_t{g} - line.lowpass)) >> 14);
		// The feedback stays below one, so the lines stay bounded.
		cell = static_cast<int32_t>(sample + ((int64_t{line.feedback} * line.lowpass) >> 14));
		if (++line.position == line.length)
			line.position = 0;
	}
	// The six lines are summed without scaling, so the mix can exceed 16 bits and is limited here.
	return clamp_sample((int64_t{wet_} * sum + int64_t{dry_} * sample) >> 15);
}

void dsp_reverb::process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
				  bool)
{
	for_stereo_frames(dst, src, count, format, [this](int32_t *out, const int32_t *in) {
		out[0] = reverb_sample(banks_[0], in[0]);
		out[1] = reverb_sample(banks_[1], in[1]);
	});
}

} // namespace qarn
