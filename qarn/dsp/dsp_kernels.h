#pragma once

#include "qarn/dsp/dsp_node.h"

#include <memory>
#include <span>
#include <string_view>

namespace qarn {

using dsp_factory = std::unique_ptr<dsp_node> (*)(const dsp_context &context, const nlohmann::json &params);

// A node kind the chain can be built of, by the name its settings use.
struct dsp_kernel {
	std::string_view name;
	dsp_factory factory;
	// May be named as a member of the "dsp" setting: the effects, which can
	// stand anywhere in the middle of the chain.
	bool effect;
};

std::span<const dsp_kernel> dsp_kernels();

// Null for a name no kernel has.
const dsp_kernel *find_dsp_kernel(std::string_view name);

} // namespace qarn
