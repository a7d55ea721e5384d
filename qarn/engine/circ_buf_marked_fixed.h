#pragma once

#include "qarn/engine/circ_buf_marked.h"
#include "util/panic.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <type_traits>

namespace qarn {

// A ring with both sides over storage that holds its values: N in place
// (circ_buf_marked_fixed) or a number chosen at run time on the heap
// (circ_buf_marked_heap). The marker is kept as its distance from the read
// position.
template <typename T, typename Storage>
class circ_buf_marked_ring : public circ_buf_marked_pull_interface<T>, public circ_buf_marked_push_interface<T> {
public:
	size_t capacity() const noexcept { return data_.size(); }

	size_t available() const noexcept override { return fill_; }
	size_t left_to_marker() const noexcept override { return has_marker_ ? marker_ : fill_; }
	bool is_on_marker() const noexcept override { return has_marker_ && marker_ == 0; }
	bool has_marker() const noexcept override { return has_marker_; }
	void clear_marker() noexcept override { has_marker_ = false; }
	bool empty() const noexcept { return fill_ == 0; }
	bool full() const noexcept { return fill_ == capacity(); }

	size_t pull(T *dst, size_t n) override
	{
		size_t done = 0;
		n = std::min(n, left_to_marker());
		while (done < n) {
			const std::span<const T> run = pull_ptr();
			const size_t k = std::min(run.size(), n - done);
			std::memcpy(dst + done, run.data(), k * sizeof(T));
			pull_ptr_pulled(k);
			done += k;
		}
		return done;
	}

	std::span<const T> pull_ptr() const noexcept override
	{
		return {data_.data() + read_, std::min(capacity() - read_, left_to_marker())};
	}

	void pull_ptr_pulled(size_t n) override
	{
		if (n > fill_)
			QARN_PANIC("Pulled more bytes than exists on buffer");
		if (n == 0)
			return;
		read_ = (read_ + n) % capacity();
		fill_ -= n;
		if (has_marker_)
			marker_ -= std::min(marker_, n);
		if (fill_ == 0)
			read_ = 0;
	}

	size_t free_space() const noexcept override { return capacity() - fill_; }

	size_t push(const T *src, size_t n) override
	{
		if (n == 0)
			return 0;
		const auto [first, second] = reserve(std::min(n, free_space()));
		std::memcpy(first.data(), src, first.size() * sizeof(T));
		std::memcpy(second.data(), src + first.size(), second.size() * sizeof(T));
		return first.size() + second.size();
	}

	std::span<T> push_ptr() noexcept override
	{
		const size_t write = write_pos();
		return {data_.data() + write, std::min(capacity() - write, capacity() - fill_)};
	}

	void push_ptr_pushed(size_t n) override
	{
		if (n > free_space())
			QARN_PANIC("Pushed more bytes than exists on buffer");
		fill_ += n;
	}

	std::pair<std::span<T>, std::span<T>> reserve(size_t n) override
	{
		if (n > free_space())
			QARN_PANIC("Pushed more bytes than exists on buffer");
		const size_t write = write_pos();
		const size_t first = std::min(n, capacity() - write);
		fill_ += n;
		return {std::span<T>{data_.data() + write, first}, std::span<T>{data_.data(), n - first}};
	}

	bool put_marker() noexcept override
	{
		if (has_marker_)
			return false;
		has_marker_ = true;
		marker_ = fill_;
		return true;
	}

	// Empty, read position 0, no marker.
	void clear() noexcept
	{
		read_ = 0;
		fill_ = 0;
		has_marker_ = false;
		marker_ = 0;
	}

	// Forgets the newest n values, so a skip can cut what was buffered
	// ahead; a marker among them moves to the new end.
	void drop_newest(size_t n) noexcept
	{
		fill_ -= std::min(n, fill_);
		if (has_marker_ && marker_ > fill_)
			marker_ = fill_;
		if (fill_ == 0)
			read_ = 0;
	}

protected:
	size_t write_pos() const noexcept { return capacity() == 0 ? 0 : (read_ + fill_) % capacity(); }

	Storage data_{};
	size_t read_ = 0;
	size_t fill_ = 0;
	size_t marker_ = 0;
	bool has_marker_ = false;
};

template <typename T, size_t N>
class circ_buf_marked_fixed final : public circ_buf_marked_ring<T, std::array<T, N>> {};

// Heap room for values that are written before they are read: left
// uninitialised, so a large ring costs no zeroing and its pages are touched
// only as they fill.
template <typename T>
struct uninitialized_room {
	std::unique_ptr<T[]> values;
	size_t count = 0;

	T *data() noexcept { return values.get(); }
	const T *data() const noexcept { return values.get(); }
	size_t size() const noexcept { return count; }
};

// Holds nothing until it is given room, which it keeps until released.
template <typename T>
class circ_buf_marked_heap final : public circ_buf_marked_ring<T, uninitialized_room<T>> {
	static_assert(std::is_trivially_default_constructible_v<T>);

public:
	// Room for n values; what the ring holds stays, in order. Never shrinks.
	void grow_to(size_t n)
	{
		if (n <= this->capacity())
			return;
		uninitialized_room<T> bigger{std::unique_ptr<T[]>(new T[n]), n};
		const size_t held = this->fill_;
		for (size_t i = 0; i < held; ++i)
			bigger.values[i] = this->data_.values[(this->read_ + i) % this->capacity()];
		this->data_ = std::move(bigger);
		this->read_ = 0;
	}
	// Gives the room back; the ring must be empty.
	void release() noexcept
	{
		if (this->fill_ == 0 && this->capacity() > 0) {
			this->clear();
			this->data_ = {};
		}
	}
};

} // namespace qarn
