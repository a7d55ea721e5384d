#pragma once

#include "util/ret_value.h"

#include "util/nlohmann_json.h"

#include <string>
#include <vector>

namespace qarn {

class qarn_config;

constexpr size_t DSP_MAX_NODES = 15;

// One node of the chain the configuration asks for.
struct dsp_entry {
	std::string name;
	nlohmann::json params;
};

struct dsp_chain_plan {
	std::vector<dsp_entry> entries;
	// The "dsp" setting the plan was made from (null when absent).
	nlohmann::json dsp_value;
};

// Builds the chain the configuration asks for, in order: resample,
// track_beep, track_gain and limiter, crossfade, the effects of the "dsp"
// object by key, mono, eq, compress, modem, silence, audio_output. Many of
// these settings come from the back end, so every value the nodes rely on is
// checked first: FAIL_BAD_DATA names the first that the chain cannot run.
[[nodiscard]] ret_t plan_dsp_chain(const qarn_config &config, double crossfade_length_factor, dsp_chain_plan &out);

} // namespace qarn
