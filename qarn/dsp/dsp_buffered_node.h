#pragma once

#include "qarn/dsp/dsp_node.h"
#include "qarn/engine/circ_buf_marked_fixed.h"

namespace qarn {

// A node that keeps what it produced, and the next node has not taken yet, in
// a ring of its own: N samples in place (dsp_ring<N>) or a ring sized at
// run time. The ring's marker counts the samples before the boundary.
template <typename Ring>
class dsp_buffered_node : public dsp_node {
public:
	using dsp_node::dsp_node;

	ret_t audio_flush(bool crossfade) override
	{
		ring.clear();
		return dsp_node::audio_flush(crossfade);
	}

	uint32_t latency_samples() const override
	{
		return static_cast<uint32_t>(ring.capacity()) + dsp_node::latency_samples();
	}

	double latency_ms() const override { return samples_to_ms(ring.available(), format) + dsp_node::latency_ms(); }

	std::optional<dsp_boundary> boundary_ahead() const override
	{
		if (!ring.has_marker())
			return dsp_node::boundary_ahead();
		return dsp_boundary{samples_to_ms(ring.left_to_marker(), format) + dsp_node::latency_ms()};
	}

	// What is ahead of the ring's marker then waits for what the next nodes
	// hold; their boundaries are older.
	void ends_ahead(std::vector<double> &ends) const override
	{
		if (ring.has_marker())
			ends.push_back(samples_to_ms(ring.left_to_marker(), format) + dsp_node::newest_ms());
		dsp_node::ends_ahead(ends);
	}

	double newest_ms() const override { return samples_to_ms(ring.available(), format) + dsp_node::newest_ms(); }

	nlohmann::json to_json() const override
	{
		nlohmann::json out = dsp_node::to_json();
		out["buf_size"] = ring.capacity();
		out["buf_used"] = ring.available();
		out["left_to_marker"] = ring.left_to_marker();
		out["is_on_marker"] = ring.is_on_marker();
		out["has_marker"] = ring.has_marker();
		out["buf_time"] = samples_to_ms(ring.available(), format) / 1000.0;
		return out;
	}

	Ring ring;
};

template <size_t N>
using dsp_ring = circ_buf_marked_fixed<int32_t, N>;

} // namespace qarn
