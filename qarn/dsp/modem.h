#pragma once

#include "qarn/dsp/dsp_node_simple.h"

namespace qarn {

// The data-over-sound modem's place in the chain, between the compressor and
// the silence node. Until its encoder is built it modulates nothing and
// steps aside, so the audio passes through untouched.
class dsp_modem final : public dsp_node_simple {
public:
	explicit dsp_modem(const nlohmann::json &) : dsp_node_simple("modem") {}

	bool is_enabled() const override { return false; }
};

} // namespace qarn
