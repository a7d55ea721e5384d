#pragma once

#include "qarn/collection/loudness_info.h"

namespace qarn {

class qarn_config;

// The loudness normalisation settings (configuration object "loudness").
// Built afresh for each track, so a changed setting applies to the next one.
struct loudness_params {
	float target_loudness = -15.0F; // LUFS
	float headroom = 1.0F;		 // dB
	bool should_respect_max_peak = false;

	loudness_params() = default;
	loudness_params(float target, float head, bool respect_peak) noexcept
		: target_loudness(target), headroom(head), should_respect_max_peak(respect_peak)
	{
	}
	// The merged view at this moment; an absent key reads as 0 or false.
	explicit loudness_params(const qarn_config &config);

	// The linear factor the track pipes apply to the track's samples. The one
	// place the track gain is computed.
	float gain_for(const loudness_info &info) const noexcept;
};

} // namespace qarn
