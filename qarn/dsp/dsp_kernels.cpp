/*
 * Maps node names to factories that build the matching DSP node, with a flag on each row for the
 * kinds that count as effects. A lookup scans the constexpr table by name and yields a pointer to
 * a row, whose factory then makes the node. Because the factories share one signature, small
 * adapters drop the context or the parameters that a node's constructor does not take.
 */
#include "qarn/dsp/dsp_kernels.h"

#include "qarn/dsp/compress.h"
#include "qarn/dsp/crossfade.h"
#include "qarn/dsp/echo.h"
#include "qarn/dsp/eq.h"
#include "qarn/dsp/filter.h"
#include "qarn/dsp/limiter.h"
#include "qarn/dsp/lofi.h"
#include "qarn/dsp/modem.h"
#include "qarn/dsp/mono.h"
#include "qarn/dsp/output.h"
#include "qarn/dsp/resample.h"
#include "qarn/dsp/reverb.h"
#include "qarn/dsp/silence.h"
#include "qarn/dsp/track_beep.h"
#include "qarn/dsp/track_gain.h"

#include <array>

namespace qarn {
namespace {

// The constructor gets the JSON unmodified, so defaults and clamping are up to the node, as in
// dsp_echo's update_params.
template <typename Node>
std::unique_ptr<dsp_node> make_dsp_with_params(const dsp_context &, const nlohmann::json &params)
{
	return std::make_unique<Node>(params);
}

template <typename Node>
std::unique_ptr<dsp_node> make_dsp_plain(const dsp_context &, const nlohmann::json &)
{
	return std::make_unique<Node>();
}

// Neither template fits here, since both drop the context that the output node is built from.
// Parameters given for the output are ignored.
std::unique_ptr<dsp_node> make_dsp_output(const dsp_context &context, const nlohmann::json &)
{
	return std::make_unique<dsp_audio_output>(context);
}

// In lookup order; the first match wins.
constexpr std::array dsp_kernel_table{
	dsp_kernel{"crossfade", make_dsp_with_params<dsp_crossfade>, false},
	dsp_kernel{"filter", make_dsp_with_params<dsp_filter>, true},
	dsp_kernel{"mono", make_dsp_with_params<dsp_mono>, false},
	dsp_kernel{"modem", dsp_modem::create, false},
	dsp_kernel{"resample", make_dsp_with_params<dsp_resample>, false},
	dsp_kernel{"lofi", make_dsp_with_params<dsp_lofi>, true},
	dsp_kernel{"limiter", make_dsp_plain<dsp_limiter>, false},
	dsp_kernel{"echo", make_dsp_with_params<dsp_echo>, true},
	dsp_kernel{"eq", make_dsp_with_params<dsp_eq>, false},
	dsp_kernel{"reverb", make_dsp_with_params<dsp_reverb>, true},
	dsp_kernel{"compress", make_dsp_with_params<dsp_compress>, false},
	dsp_kernel{"track_beep", make_dsp_plain<dsp_track_beep>, false},
	dsp_kernel{"track_gain", make_dsp_plain<dsp_track_gain>, false},
	dsp_kernel{"silence", make_dsp_with_params<dsp_silence>, false},
	dsp_kernel{"audio_output", make_dsp_output, false},
};

} // namespace

std::span<const dsp_kernel> dsp_kernels()
{
	return dsp_kernel_table;
}

const dsp_kernel *find_dsp_kernel(std::string_view name)
{
	// The match is exact, including case. The table has static storage, so the returned pointer
	// stays valid and the caller must not free it.
	for (const dsp_kernel &kernel : dsp_kernel_table)
		if (kernel.name == name)
			return &kernel;
	return nullptr;
}

} // namespace qarn
