#pragma once

#include "qarn/engine/circ_buf_marked.h"
#include "util/panic.h"

#include <algorithm>
#include <cstring>

namespace qarn {

// A flat block of samples seen through the marked pull interface: the whole
// block is readable and the marker, when set, lies at its start. The engine
// hands each decoded block to the playback module this way.
template <typename T>
class fixed_buf final : public circ_buf_marked_pull_interface<T> {
public:
	fixed_buf(const T *data, size_t count, bool marker) noexcept : data_(data), count_(count), marker_(marker) {}

	size_t available() const noexcept override { return count_; }
	size_t left_to_marker() const noexcept override { return count_; }
	bool is_on_marker() const noexcept override { return marker_; }
	bool has_marker() const noexcept override { return marker_; }
	void clear_marker() noexcept override { marker_ = false; }

	size_t pull(T *dst, size_t n) override
	{
		n = std::min(n, count_);
		if (n == 0)
			return 0;
		std::memcpy(dst, data_, n * sizeof(T));
		pull_ptr_pulled(n);
		return n;
	}

	std::span<const T> pull_ptr() const noexcept override { return {data_, count_}; }

	void pull_ptr_pulled(size_t n) override
	{
		if (n > count_)
			QARN_PANIC("Pulled more bytes than exists on buffer");
		data_ += n;
		count_ -= n;
		taken_ += n;
	}

	// Values taken since the view was made.
	size_t taken() const noexcept { return taken_; }

private:
	const T *data_;
	size_t count_;
	bool marker_;
	size_t taken_ = 0;
};

} // namespace qarn
