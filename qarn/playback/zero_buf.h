#pragma once

#include "qarn/engine/circ_buf_marked.h"

#include <cstddef>
#include <span>

namespace qarn {

// An empty marked pull buffer: a tick in which the engine delivered nothing
// still runs the DSP chain once over it, so its nodes (fades, silence, the
// output's pacing) move on.
template <typename T> class zero_buf final : public circ_buf_marked_pull_interface<T> {
public:
	size_t available() const noexcept override { return 0; }
	size_t left_to_marker() const noexcept override { return 0; }
	bool is_on_marker() const noexcept override { return false; }
	bool has_marker() const noexcept override { return false; }
	void clear_marker() noexcept override {}
	size_t pull(T *, size_t) override { return 0; }
	std::span<const T> pull_ptr() const noexcept override { return {}; }
	void pull_ptr_pulled(size_t) override {}
};

} // namespace qarn
