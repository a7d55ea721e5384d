// A stream of bytes read in pieces: a file, a decompressed file or the body
// of an HTTP answer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vorn {

class byte_source {
public:
	virtual ~byte_source() = default;

	// Up to size bytes into buffer: their count, 0 at the end of the data,
	// -1 on failure with the reason in error().
	virtual ptrdiff_t read(char *buffer, size_t size) = 0;

	const std::string &error() const { return error_; }

protected:
	ptrdiff_t fail(std::string why)
	{
		error_ = std::move(why);
		return -1;
	}

private:
	std::string error_;
};

// The archive file at path, decompressed as its name says (".tar" plain,
// ".gz" or ".tgz" gzip, ".bz2" bzip2, ".xz" xz); none, with the reason in
// error, when it cannot be opened or its name matches no kind.
std::unique_ptr<byte_source> open_archive_file(const std::string &path, std::string &error);

} // namespace vorn
