#include "byte_source.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace vorn {
namespace {

constexpr size_t input_size = 64 * 1024;

class file_source final : public byte_source {
public:
	explicit file_source(int fd) : fd_(fd) {}
	~file_source() override { close(fd_); }
	file_source(const file_source &) = delete;
	file_source &operator=(const file_source &) = delete;

	ptrdiff_t read(char *buffer, size_t size) override
	{
		for (;;) {
			const ssize_t n = ::read(fd_, buffer, size);
			if (n >= 0)
				return n;
			if (errno != EINTR)
				return fail(std::string("read: ") + strerror(errno));
		}
	}

private:
	int fd_;
};

// Shared frame of the decompressors: compressed input is read from the file
// in pieces and the decoder fills the caller's buffer.
class decoder_source : public byte_source {
public:
	explicit decoder_source(std::unique_ptr<byte_source> input) : input_(std::move(input)), buffer_(input_size) {}

protected:
	// The unread compressed bytes, refilled from the file when used up; size
	// 0 at the end of the file. False on a read error.
	bool input(const unsigned char *&data, size_t &size)
	{
		if (offset_ == filled_ && !file_done_) {
			const ptrdiff_t n = input_->read(buffer_.data(), buffer_.size());
			if (n < 0) {
				fail(input_->error());
				return false;
			}
			file_done_ = n == 0;
			offset_ = 0;
			filled_ = static_cast<size_t>(n);
		}
		data = reinterpret_cast<const unsigned char *>(buffer_.data()) + offset_;
		size = filled_ - offset_;
		return true;
	}

	void consume(size_t n) { offset_ += n; }

private:
	std::unique_ptr<byte_source> input_;
	std::vector<char> buffer_;
	size_t offset_ = 0;
	size_t filled_ = 0;
	bool file_done_ = false;
};

// gzip and bzip2 files may hold several members one after the other; the end
// of the file after a whole member ends the data.
class gzip_source final : public decoder_source {
public:
	explicit gzip_source(std::unique_ptr<byte_source> input) : decoder_source(std::move(input))
	{
		ok_ = inflateInit2(&stream_, 15 + 16) == Z_OK;
	}
	~gzip_source() override { inflateEnd(&stream_); }
	gzip_source(const gzip_source &) = delete;
	gzip_source &operator=(const gzip_source &) = delete;

	ptrdiff_t read(char *buffer, size_t size) override
	{
		if (!ok_)
			return fail("gzip: cannot start decoder");
		stream_.next_out = reinterpret_cast<Bytef *>(buffer);
		stream_.avail_out = static_cast<uInt>(size);
		while (stream_.avail_out == size) {
			const unsigned char *data = nullptr;
			size_t available = 0;
			if (!input(data, available))
				return -1;
			if (available == 0) {
				if (member_ended_)
					break;
				return fail("gzip: unexpected end of data");
			}
			if (member_ended_) {
				inflateReset(&stream_);
				member_ended_ = false;
			}
			stream_.next_in = const_cast<Bytef *>(data);
			stream_.avail_in = static_cast<uInt>(available);
			const int rc = inflate(&stream_, Z_NO_FLUSH);
			consume(available - stream_.avail_in);
			if (rc == Z_STREAM_END)
				member_ended_ = true;
			else if (rc != Z_OK)
				return fail(std::string("gzip: ") + (stream_.msg != nullptr ? stream_.msg : "invalid data"));
		}
		return static_cast<ptrdiff_t>(size - stream_.avail_out);
	}

private:
	z_stream stream_{};
	bool ok_ = false;
	bool member_ended_ = false;
};

class bzip2_source final : public decoder_source {
public:
	explicit bzip2_source(std::unique_ptr<byte_source> input) : decoder_source(std::move(input))
	{
		ok_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
	}
	~bzip2_source() override
	{
		if (ok_)
			BZ2_bzDecompressEnd(&stream_);
	}
	bzip2_source(const bzip2_source &) = delete;
	bzip2_source &operator=(const bzip2_source &) = delete;

	ptrdiff_t read(char *buffer, size_t size) override
	{
		if (!ok_)
			return fail("bzip2: cannot start decoder");
		stream_.next_out = buffer;
		stream_.avail_out = static_cast<unsigned>(size);
		while (stream_.avail_out == size) {
			const unsigned char *data = nullptr;
			size_t available = 0;
			if (!input(data, available))
				return -1;
			if (available == 0) {
				if (member_ended_)
					break;
				return fail("bzip2: unexpected end of data");
			}
			if (member_ended_) {
				BZ2_bzDecompressEnd(&stream_);
				ok_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
				if (!ok_)
					return fail("bzip2: cannot start decoder");
				member_ended_ = false;
			}
			stream_.next_in = const_cast<char *>(reinterpret_cast<const char *>(data));
			stream_.avail_in = static_cast<unsigned>(available);
			const int rc = BZ2_bzDecompress(&stream_);
			consume(available - stream_.avail_in);
			if (rc == BZ_STREAM_END)
				member_ended_ = true;
			else if (rc != BZ_OK)
				return fail("bzip2: invalid data");
		}
		return static_cast<ptrdiff_t>(size - stream_.avail_out);
	}

private:
	bz_stream stream_{};
	bool ok_ = false;
	bool member_ended_ = false;
};

class xz_source final : public decoder_source {
public:
	explicit xz_source(std::unique_ptr<byte_source> input) : decoder_source(std::move(input))
	{
		ok_ = lzma_stream_decoder(&stream_, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK;
	}
	~xz_source() override { lzma_end(&stream_); }
	xz_source(const xz_source &) = delete;
	xz_source &operator=(const xz_source &) = delete;

	ptrdiff_t read(char *buffer, size_t size) override
	{
		if (!ok_)
			return fail("xz: cannot start decoder");
		stream_.next_out = reinterpret_cast<uint8_t *>(buffer);
		stream_.avail_out = size;
		while (stream_.avail_out == size && !finished_) {
			const unsigned char *data = nullptr;
			size_t available = 0;
			if (!input(data, available))
				return -1;
			stream_.next_in = data;
			stream_.avail_in = available;
			const lzma_ret rc = lzma_code(&stream_, available == 0 ? LZMA_FINISH : LZMA_RUN);
			consume(available - stream_.avail_in);
			if (rc == LZMA_STREAM_END)
				finished_ = true;
			else if (rc != LZMA_OK)
				return fail("xz: invalid or truncated data");
		}
		return static_cast<ptrdiff_t>(size - stream_.avail_out);
	}

private:
	lzma_stream stream_ = LZMA_STREAM_INIT;
	bool ok_ = false;
	bool finished_ = false;
};

} // namespace

std::unique_ptr<byte_source> open_archive_file(const std::string &path, std::string &error)
{
	enum class kind { plain, gzip, bzip2, xz };
	kind k;
	if (path.ends_with(".tar"))
		k = kind::plain;
	else if (path.ends_with(".gz") || path.ends_with(".tgz"))
		k = kind::gzip;
	else if (path.ends_with(".bz2"))
		k = kind::bzip2;
	else if (path.ends_with(".xz"))
		k = kind::xz;
	else {
		error = "Unsupported tar archive " + path;
		return nullptr;
	}

	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		error = "open " + path + ": " + strerror(errno);
		return nullptr;
	}
	auto file = std::make_unique<file_source>(fd);
	switch (k) {
	case kind::plain:
		return file;
	case kind::gzip:
		return std::make_unique<gzip_source>(std::move(file));
	case kind::bzip2:
		return std::make_unique<bzip2_source>(std::move(file));
	case kind::xz:
		return std::make_unique<xz_source>(std::move(file));
	}
	return nullptr;
}

} // namespace vorn
