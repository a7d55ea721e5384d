#pragma once

// The whole player, offline: the render host's tracks go into the disk
// cache, one collection of them plays through a collection channel, the
// real scheduler, timeline, playback module, engine and DSP chain, and the
// audio the host receives lands in the WAV file.

#include "tools/render/render_options.h"
#include "tools/render/render_report.h"
#include "tools/render/track_file.h"

#include <vector>

namespace qarn::render {

// The environment variable that holds the cache's vendor secret; without
// it, a run with a fresh temporary cache makes up a secret of its own.
inline constexpr const char *SECRET_VARIABLE = "VANTREL_RENDER_SECRET";

// Plays every track once, in the collection's order, and fills report.
[[nodiscard]] ret_t render(const render_options &options, const std::vector<track_file> &tracks,
			   std::vector<played_entry> &report);

} // namespace qarn::render
