#pragma once

#include "qarn/dsp/dsp_node_simple.h"

namespace qarn {

// Diagnostic: replaces the first half second of every track (22050 frames)
// with a square wave of 128 frames a period, about 345 Hz at 44.1 kHz.
class dsp_track_beep final : public dsp_node_simple {
public:
	static constexpr int32_t BEEP_FRAMES = 22050;
	static constexpr int32_t BEEP_LEVEL = 10000;

	dsp_track_beep() : dsp_node_simple("track_beep") {}

	void process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
			      bool new_track) override;

private:
	int32_t beep_left_ = 0;
};

} // namespace qarn
