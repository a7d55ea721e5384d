#pragma once

// One node between a source ring and a sink that records what it is handed,
// for the behaviour of single nodes on exact samples.

#include "qarn/dsp/dsp_node.h"
#include "qarn/engine/circ_buf_marked_fixed.h"

#include <memory>
#include <vector>

namespace qarn::test {

// The end of a test chain: takes up to `room` samples per call (all by
// default) and keeps them with the format it saw at each boundary.
class sink_node final : public dsp_node {
public:
	sink_node() : dsp_node("sink") {}

	size_t process32(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *in_format) override
	{
		if (in.is_on_marker()) {
			boundaries.push_back({samples.size(), *in_format});
			in.clear_marker();
		}
		size_t taken = 0;
		for (std::span<const int32_t> run = in.pull_ptr(); !run.empty() && room > 0; run = in.pull_ptr()) {
			const size_t n = std::min(run.size(), room);
			samples.insert(samples.end(), run.begin(), run.begin() + static_cast<ptrdiff_t>(n));
			in.pull_ptr_pulled(n);
			room -= n;
			taken += n;
		}
		last_format = in_format != nullptr ? *in_format : qarn_sample_format{};
		return taken;
	}

	struct boundary {
		size_t at;
		qarn_sample_format format;
	};
	std::vector<int32_t> samples;
	std::vector<boundary> boundaries;
	qarn_sample_format last_format;
	size_t room = SIZE_MAX;
};

struct node_bench {
	explicit node_bench(std::unique_ptr<dsp_node> n) : node(std::move(n)) { node->next = &sink; }

	// Pushes samples (a boundary first when format is given) and runs the node.
	void feed(const std::vector<int32_t> &values, const qarn_sample_format *boundary_format = nullptr)
	{
		if (boundary_format != nullptr) {
			input.put_marker();
			input_format = *boundary_format;
		}
		input.push(values.data(), values.size());
		node->process32(input, &input_format);
	}

	std::unique_ptr<dsp_node> node;
	sink_node sink;
	circ_buf_marked_fixed<int32_t, 1 << 16> input;
	qarn_sample_format input_format;
};

} // namespace qarn::test
