#include "files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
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

bool remove_tree(const std::string &path, std::string &error)
{
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
	if (ec) {
		error = "remove " + path + ": " + ec.message();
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
