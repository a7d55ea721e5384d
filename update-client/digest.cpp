#include "digest.h"

#include "files.h"
#include "log.h"

#include <mbedtls/sha256.h>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {
namespace {

constexpr size_t read_size = 64 * 1024;

class sha256_context {
public:
	sha256_context()
	{
		mbedtls_sha256_init(&ctx_);
		mbedtls_sha256_starts_ret(&ctx_, 0);
	}
	~sha256_context() { mbedtls_sha256_free(&ctx_); }
	sha256_context(const sha256_context &) = delete;
	sha256_context &operator=(const sha256_context &) = delete;

	void update(const void *data, size_t size)
	{
		mbedtls_sha256_update_ret(&ctx_, static_cast<const unsigned char *>(data), size);
	}

	std::string finish_hex()
	{
		unsigned char digest[32];
		mbedtls_sha256_finish_ret(&ctx_, digest);
		static constexpr char hex[] = "0123456789abcdef";
		std::string text;
		for (unsigned char byte : digest) {
			text += hex[byte >> 4];
			text += hex[byte & 0x0f];
		}
		return text;
	}

private:
	mbedtls_sha256_context ctx_;
};

// Digests up to limit bytes of the file (all of it when limit is negative);
// an end of file before limit is a failure.
std::string digest_file(const std::string &path, int64_t limit)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		vlog("open %s: %s", path.c_str(), last_error_text().c_str());
		return {};
	}
	sha256_context sha;
	std::vector<char> buffer(read_size);
	int64_t left = limit;
	while (limit < 0 || left > 0) {
		const size_t wanted = limit < 0 ? buffer.size() : static_cast<size_t>(std::min<int64_t>(left, buffer.size()));
		const ssize_t n = read(fd, buffer.data(), wanted);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			vlog("read %s: %s", path.c_str(), last_error_text().c_str());
			close(fd);
			return {};
		}
		if (n == 0) {
			if (limit < 0)
				break;
			vlog("read %s: EOF", path.c_str());
			close(fd);
			return {};
		}
		sha.update(buffer.data(), static_cast<size_t>(n));
		left -= n;
	}
	close(fd);
	return sha.finish_hex();
}

} // namespace

std::string sha256_hex(std::string_view data)
{
	sha256_context sha;
	sha.update(data.data(), data.size());
	return sha.finish_hex();
}

std::string sha256Sum(const std::string &path)
{
	return digest_file(path, -1);
}

std::string sha256SumSize(const std::string &path, int64_t size)
{
	if (size < 0) {
		vlog("invalid size %lld for %s", static_cast<long long>(size), path.c_str());
		return {};
	}
	return digest_file(path, size);
}

int64_t getFileSize(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		vlog("Cannot open %s\n", path.c_str());
		return 0;
	}
	struct stat st;
	const bool ok = fstat(fd, &st) == 0;
	close(fd);
	if (!ok) {
		vlog("Cannot stat %s\n", path.c_str());
		return 0;
	}
	return st.st_size;
}

} // namespace vorn
