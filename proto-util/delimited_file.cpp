/*
 * Reads files of length-prefixed records and repairs their ends before more is appended. The
 * reader passes its position through read_delimited, so a caller can save it and resume from it
 * with open. The free functions look at byte counts alone: one walks them to turn an offset into a
 * record boundary, another runs the file through framing_scanner and truncates it after the last
 * whole record. Opening for append makes that cut first.
 */
#include "proto-util/delimited_file.h"

#include "proto-util/delimited.h"
#include "qarn/log/log.h"

#include <google/protobuf/message.h>

#include <cerrno>
#include <fstream>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qarn {

namespace {

// Owns the descriptor so that early returns after the open close it too. A negative value from a
// failed open is not closed.
class unique_fd {
public:
	explicit unique_fd(int fd) noexcept : fd_(fd) {}
	~unique_fd()
	{
		if (fd_ >= 0)
			::close(fd_);
	}
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	int get() const noexcept { return fd_; }

private:
	int fd_;
};

void log_dropped_tail(const std::string &path, uint64_t start, uint64_t size)
{
	QARN_LOG(LOG_FILE, log_severity::WARN)
		.append_cstr("Dropped a record cut short at the end of ")
		.append_string(path)
		.append_cstr(", offset ")
		.append_string(std::to_string(start))
		.append_cstr(" of ")
		.append_string(std::to_string(size));
}

// Length of the whole records at the start of the file's bytes, fed in
// chunks; only byte counts are looked at.
class framing_scanner {
public:
	// Progress is kept in the members, so a chunk may end inside a byte count or a payload. For
	// the bytes AC 02 the count is 44 + 2 * 128 = 300, and whole_ moves to 302 only once those 300
	// payload bytes have passed.
	void feed(const unsigned char *p, size_t n)
	{
		while (n > 0) {
			if (skip_ > 0) {
				const uint64_t step = std::min<uint64_t>(skip_, n);
				skip_ -= step;
				p += step;
				n -= step;
				offset_ += step;
				if (skip_ == 0)
					whole_ = offset_;
				continue;
			}
			if (broken_)
				return;
			const unsigned char c = *p++;
			--n;
			++offset_;
			// The fifth byte may add only three bits, which keeps a count below 2 GiB. After a bad
			// one no boundary can be found, so whole_ stays at the end of the record before it.
			if (varint_bytes_ == 4 && (c & 0xF8) != 0) {
				broken_ = true;
				return;
			}
			size_ |= static_cast<uint64_t>(c & 0x7F) << (7 * varint_bytes_);
			++varint_bytes_;
			if (c & 0x80)
				continue;
			skip_ = size_;
			size_ = 0;
			varint_bytes_ = 0;
			// An empty record never enters the payload branch, so its end is noted here.
			if (skip_ == 0)
				whole_ = offset_;
		}
	}

	uint64_t whole_length() const noexcept { return whole_; }

private:
	uint64_t offset_ = 0;
	uint64_t whole_ = 0;
	uint64_t skip_ = 0;
	uint64_t size_ = 0;
	int varint_bytes_ = 0;
	bool broken_ = false;
};

} // namespace

ret_t delimited_file_reader::open(const std::string &path, uint64_t offset)
{
	path_ = path;
	in_.close();
	in_.clear();
	in_.open(path, std::ios::in | std::ios::binary);
	struct stat st;
	if (!in_.is_open() || ::stat(path.c_str(), &st) != 0)
		return QARN_RET(FAIL_OPEN_FILE, "Failed to open '%s': %s", path, std::strerror(errno));

	size_ = static_cast<uint64_t>(st.st_size);
	// An offset past the end is clamped, so the first read reports the end of the file.
	position_ = std::min(offset, size_);
	in_.seekg(static_cast<std::streamoff>(position_));
	if (!in_)
		return QARN_RET(FAIL_OPEN_FILE, "Failed to seek in '%s'", path);
	return {};
}

ret_t delimited_file_reader::read(google::protobuf::Message &message)
{
	const uint64_t start = position_;
	switch (read_delimited(message, in_, position_)) {
	case delimited_read_status::record:
		return {};
	case delimited_read_status::bad_record:
		return QARN_RET(FAIL_READ_FILE, "Failed to read proto message from stream");
	case delimited_read_status::truncated:
	case delimited_read_status::bad_size:
		log_dropped_tail(path_, start, size_);
		// After a bad count the stream may still have bytes; eofbit makes later reads report the
		// end instead of parsing from the middle of a record.
		position_ = std::max(position_, size_);
		in_.setstate(std::ios::eofbit);
		break;
	case delimited_read_status::end:
		break;
	}
	return QARN_RET(FAIL_END_OF_FILE, "Reached end of protobuf file");
}

[[nodiscard]] ret_t delimited_file_record_start(const std::string &path, uint64_t offset, uint64_t &start)
{
	start = 0;
	std::ifstream in(path, std::ios::in | std::ios::binary);
	if (!in.is_open())
		return QARN_RET(FAIL_OPEN_FILE, "Failed to open '%s': %s", path, std::strerror(errno));
	uint64_t pos = 0;
	// With payloads of 10 and 20 bytes the records start at 0 and 11, so offset 5 gives 11, while
	// 0 and 11 stay as they are.
	while (pos < offset) {
		uint64_t size = 0;
		int shift = 0;
		int c = 0;
		do {
			c = in.get();
			// The framing ends (or breaks) here: nothing whole lies beyond.
			if (c == std::char_traits<char>::eof() || shift > 28) {
				// A get() at the end sets failbit, and seekg would fail while it is set.
				in.clear();
				in.seekg(0, std::ios::end);
				start = static_cast<uint64_t>(in.tellg());
				return {};
			}
			size |= static_cast<uint64_t>(c & 0x7F) << shift;
			shift += 7;
			++pos;
		} while (c & 0x80);
		pos += size;
		in.seekg(static_cast<std::streamoff>(pos));
	}
	start = pos;
	return {};
}

[[nodiscard]] ret_t delimited_file_cut_torn_tail(const std::string &path, uint64_t *whole_length)
{
	if (whole_length)
		*whole_length = 0;
	unique_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
	if (fd.get() < 0) {
		if (errno == ENOENT)
			return {};
		return QARN_RET(FAIL_OPEN_FILE, "Failed to open '%s': %s", path, std::strerror(errno));
	}

	framing_scanner scanner;
	uint64_t size = 0;
	unsigned char buffer[64 * 1024];
	for (;;) {
		const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return QARN_RET(FAIL_READ_FILE, "Failed to read '%s': %s", path,
					std::strerror(errno));
		}
		if (n == 0)
			break;
		scanner.feed(buffer, static_cast<size_t>(n));
		size += static_cast<uint64_t>(n);
	}

	const uint64_t whole = scanner.whole_length();
	// Set before the cut, so the caller has the length even when ftruncate fails.
	if (whole_length)
		*whole_length = whole;
	if (whole == size)
		return {};

	log_dropped_tail(path, whole, size);
	if (::ftruncate(fd.get(), static_cast<off_t>(whole)) != 0)
		return QARN_RET(FAIL_WRITE_FILE, "Failed to cut '%s' to %llu bytes: %s", path,
				static_cast<unsigned long long>(whole), std::strerror(errno));
	return {};
}

[[nodiscard]] ret_t delimited_file_open_append(const std::string &path, std::ofstream &out)
{
	// A torn tail that cannot be cut is still appended after: the records
	// written now are lost to the reader, but no worse than before.
	ret_t ret = delimited_file_cut_torn_tail(path);
	if (ret)
		QARN_LOG_RET(ret, LOG_FILE, log_severity::WARN);

	out.open(path, std::ios::out | std::ios::binary | std::ios::app);
	if (!out.is_open())
		return QARN_RET(FAIL_OPEN_FILE, "Failed to open '%s' for appending", path);
	return {};
}

} // namespace qarn
