#include "files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {

std::string last_error_text()
{
	return strerror(errno);
}

bool read_file(const std::string &path, std::string &content, std::string &error, size_t max_size)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		error = "open " + path + ": " + last_error_text();
		return false;
	}
	content.clear();
	char buffer[16384];
	for (;;) {
		const ssize_t n = read(fd, buffer, sizeof(buffer));
		if (n == 0)
			break;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			error = "read " + path + ": " + last_error_text();
			close(fd);
			return false;
		}
		if (content.size() + static_cast<size_t>(n) > max_size) {
			error = "read " + path + ": file too large";
			close(fd);
			return false;
		}
		content.append(buffer, static_cast<size_t>(n));
	}
	close(fd);
	return true;
}

bool write_file(const std::string &path, const std::string &content, mode_t mode, std::string &error)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0) {
		error = "open " + path + ": " + last_error_text();
		return false;
	}
	size_t done = 0;
	while (done < content.size()) {
		const ssize_t n = write(fd, content.data() + done, content.size() - done);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			error = "write " + path + ": " + last_error_text();
			close(fd);
			return false;
		}
		done += static_cast<size_t>(n);
	}
	if (close(fd) != 0) {
		error = "close " + path + ": " + last_error_text();
		return false;
	}
	return true;
}

bool make_directories(const std::string &path, std::string &error)
{
	std::error_code ec;
	std::filesystem::create_directories(path, ec);
	if (ec) {
		error = "mkdir " + path + ": " + ec.message();
		return false;
	}
	return true;
}

namespace {

int remove_entry(const char *path, const struct stat *, int type, struct FTW *)
{
	if (type == FTW_DP)
		rmdir(path);
	else
		unlink(path);
	return 0;
}

} // namespace

bool remove_tree(const std::string &path, std::string &error)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0) {
		if (errno == ENOENT)
			return true;
		error = "remove " + path + ": " + last_error_text();
		return false;
	}
	// A partition still mounted below the tree is left whole: its mount
	// point stays behind rather than its files being deleted.
	nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
	if (lstat(path.c_str(), &st) == 0) {
		error = "remove " + path + ": not everything could be removed";
		return false;
	}
	return true;
}

std::string without_line_end(std::string text)
{
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	return text;
}

} // namespace vorn
