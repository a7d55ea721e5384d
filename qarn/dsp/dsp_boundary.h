#pragma once

namespace qarn {

// The newest track boundary the DSP chain holds, as the output will meet it.
struct dsp_boundary {
	// The time the chain holds ahead of the outgoing track's end: what is
	// left to hear of that track.
	double before_ms = 0.0;
	// How long the two tracks play together there; 0 without a fade. The
	// incoming track is heard from the start of the overlap on.
	double overlap_ms = 0.0;
};

} // namespace qarn
