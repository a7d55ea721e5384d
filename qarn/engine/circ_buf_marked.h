#pragma once

// The two sides of a sample ring that carries at most one marker, the track
// boundary. Counts are counts of values, not frames.

#include <cstddef>
#include <span>
#include <utility>

namespace qarn {

template <typename T>
class circ_buf_marked_pull_interface {
public:
	virtual ~circ_buf_marked_pull_interface() = default;

	virtual size_t available() const noexcept = 0;
	// Values readable before the marker; all held values without one.
	virtual size_t left_to_marker() const noexcept = 0;
	// The marker stands at the read position.
	virtual bool is_on_marker() const noexcept = 0;
	// A marker is set, at the read position or after it.
	virtual bool has_marker() const noexcept = 0;
	virtual void clear_marker() noexcept = 0;
	// Copies up to n values that lie before the marker; returns the count.
	virtual size_t pull(T *dst, size_t n) = 0;
	// The longest contiguous readable run at the read position; it never
	// passes the ring's end, the held values or the marker.
	virtual std::span<const T> pull_ptr() const noexcept = 0;
	// Releases n values; more than are held is a broken invariant.
	virtual void pull_ptr_pulled(size_t n) = 0;
};

template <typename T>
class circ_buf_marked_push_interface {
public:
	virtual ~circ_buf_marked_push_interface() = default;

	virtual size_t free_space() const noexcept = 0;
	// Copies as many of the n values as fit; returns the count.
	virtual size_t push(const T *src, size_t n) = 0;
	// The longest contiguous free run at the write position.
	virtual std::span<T> push_ptr() noexcept = 0;
	// Adds n written values; more than the free room is a broken invariant.
	virtual void push_ptr_pushed(size_t n) = 0;
	// Reserves n values at the write position as at most two runs (the
	// second from the ring's start) and counts them as held at once.
	virtual std::pair<std::span<T>, std::span<T>> reserve(size_t n) = 0;
	// Sets the marker after the values held now, unless one is set already.
	virtual bool put_marker() noexcept = 0;
};

} // namespace qarn
