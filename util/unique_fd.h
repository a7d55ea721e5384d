#pragma once

#include <unistd.h>

#include <utility>

namespace qarn {

// Owns one file descriptor; close() gives the caller the outcome that the
// destructor has to drop.
class unique_fd {
public:
	unique_fd() noexcept = default;
	explicit unique_fd(int fd) noexcept : fd_(fd) {}
	unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
	unique_fd &operator=(unique_fd &&other) noexcept
	{
		if (this != &other) {
			close();
			fd_ = std::exchange(other.fd_, -1);
		}
		return *this;
	}
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	~unique_fd() { close(); }

	bool is_valid() const noexcept { return fd_ >= 0; }
	int get() const noexcept { return fd_; }
	int release() noexcept { return std::exchange(fd_, -1); }

	// 0 or -1 with errno set, as close(2); a closed holder gives 0.
	int close() noexcept
	{
		if (fd_ < 0)
			return 0;
		return ::close(std::exchange(fd_, -1));
	}

private:
	int fd_ = -1;
};

} // namespace qarn
