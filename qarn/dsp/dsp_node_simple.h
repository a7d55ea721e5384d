#pragma once

#include "qarn/dsp/dsp_buffered_node.h"

#include <span>

namespace qarn {

constexpr size_t DSP_RING_SAMPLES = 2048;

// A streaming node made of a per-run transform: it takes runs from its input,
// transforms them into its own ring and pushes the ring to the next node, as
// long as the next node keeps taking.
class dsp_node_simple : public dsp_buffered_node<dsp_ring<DSP_RING_SAMPLES>> {
public:
	using dsp_buffered_node::dsp_buffered_node;

	size_t process32(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *format) override;
	nlohmann::json to_json() const override;

	// A disabled node steps aside: it hands on what its ring holds, then lets
	// the input through untouched, markers included.
	virtual bool is_enabled() const { return true; }

	// Writes count transformed samples from src to dst (a whole number of
	// frames; they never overlap). format describes the samples: the node's
	// own format, taken at the latest boundary, or while the node stood
	// aside from the input that passed; new_track is set on the first run
	// after a boundary.
	virtual void process_simple32(int32_t *dst, const int32_t *src, size_t count,
				      const qarn_sample_format &format, bool new_track);

	// A node that left the chain's layout while it still held audio: it stays
	// disabled in the chain until its ring has drained, so nothing is lost.
	void retire() noexcept { retiring_ = true; }
	bool is_retiring() const noexcept { return retiring_; }
	// Nothing left to hand on, no boundary either.
	bool drained() const noexcept { return ring.empty() && !ring.has_marker(); }

private:
	// Takes the boundary at in's read position.
	void take_boundary(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *format);
	void transform(std::span<int32_t> dst, circ_buf_marked_pull_interface<int32_t> &in);

	bool new_track_ = false;
	bool retiring_ = false;
};

} // namespace qarn
