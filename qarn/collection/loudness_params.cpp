#include "qarn/collection/loudness_params.h"

#include "qarn/config.h"

#include <cmath>

namespace qarn {

loudness_params::loudness_params(const qarn_config &config)
	: target_loudness(config.get_float("loudness", "target_loudness", nullptr)),
	  headroom(config.get_float("loudness", "headroom", nullptr)),
	  should_respect_max_peak(config.get_bool("loudness", "should_respect_max_peak", nullptr))
{
}

float loudness_params::gain_for(const loudness_info &info) const noexcept
{
	float gain_db = target_loudness - info.integrated_track;
	// Keep the peak after the gain headroom dB below full scale; a peak that
	// lands exactly there is left alone.
	if (should_respect_max_peak && gain_db + info.max_true_peak + headroom > 0.0F)
		gain_db = -info.max_true_peak - headroom;
	return std::pow(10.0F, gain_db / 20.0F);
}

} // namespace qarn
