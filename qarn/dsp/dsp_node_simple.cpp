#include "qarn/dsp/dsp_node_simple.h"

#include "qarn/log/log.h"
#include "util/panic.h"

#include <fmt/format.h>

namespace qarn {

size_t dsp_node_simple::process32(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *in_format)
{
	if (retiring_ || !is_enabled()) {
		if (!drained())
			return next->process32(ring, &format);
		const size_t passed = next->process32(in, in_format);
		// Stepping aside, the node sees no boundary; it keeps the format of
		// what passes, so that switched on mid-track it runs with the format
		// of the track playing. Before a boundary still waiting in the input
		// the format given is already the next track's.
		if (in_format != nullptr && !in.has_marker())
			format = *in_format;
		return passed;
	}
	size_t taken = 0;
	for (;;) {
		if (in.is_on_marker() && !ring.has_marker())
			take_boundary(in, in_format);
		// The run never passes in's marker, so a boundary waiting behind a
		// boundary still in the ring stays where it is.
		const size_t n = std::min(ring.free_space(), in.pull_ptr().size());
		if (n > 0) {
			const auto [first, second] = ring.reserve(n);
			transform(first, in);
			transform(second, in);
			taken += n;
		}
		if (next->process32(ring, &format) == 0)
			return taken;
	}
}

void dsp_node_simple::take_boundary(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *in_format)
{
	QARN_LOG(LOG_AUDIO, log_severity::INFO)
		.append_cstr("DSP node ")
		.append_kv({"node", name})
		.append_cstr(" got marker ");
	if (in_format == nullptr)
		QARN_PANIC("Null sample format when on marker");
	if (in_format->channels < 1 || in_format->sample_rate < 1)
		qarn_panic(QARN_FFL, fmt::format("Bad sample format when on marker: {}x{}", in_format->channels,
						 in_format->sample_rate));
	// The samples already held belong to the old track.
	ring.put_marker();
	in.clear_marker();
	format = *in_format;
	new_track_ = true;
}

void dsp_node_simple::transform(std::span<int32_t> dst, circ_buf_marked_pull_interface<int32_t> &in)
{
	if (dst.empty())
		return;
	process_simple32(dst.data(), in.pull_ptr().data(), dst.size(), format, new_track_);
	new_track_ = false;
	in.pull_ptr_pulled(dst.size());
}

nlohmann::json dsp_node_simple::to_json() const
{
	nlohmann::json out = dsp_buffered_node::to_json();
	out["is_enabled"] = is_enabled();
	return out;
}

void dsp_node_simple::process_simple32(int32_t *, const int32_t *, size_t, const qarn_sample_format &, bool)
{
	qarn_panic(QARN_FFL, "dsp_node_simple " + name + " does not support INT32");
}

} // namespace qarn
