#include "extract.h"

#include "command.h"
#include "files.h"
#include "fixed.h"
#include "log.h"
#include "tar_reader.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {
namespace {

constexpr size_t copy_buffer_size = 64 * 1024;

// An open directory descriptor, closed when dropped.
class dir_fd {
public:
	explicit dir_fd(int fd = -1) : fd_(fd) {}
	~dir_fd()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	dir_fd(dir_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
	dir_fd &operator=(dir_fd &&other) noexcept
	{
		std::swap(fd_, other.fd_);
		return *this;
	}
	int get() const { return fd_; }
	bool valid() const { return fd_ >= 0; }

private:
	int fd_;
};

// Splits an entry name into its components; false for names that could
// reach outside the target directory.
bool split_name(const std::string &name, std::vector<std::string> &components, std::string &error)
{
	if (name.empty()) {
		error = "empty entry name";
		return false;
	}
	if (name[0] == '/') {
		error = "absolute entry name refused";
		return false;
	}
	size_t start = 0;
	while (start <= name.size()) {
		size_t end = name.find('/', start);
		if (end == std::string::npos)
			end = name.size();
		const std::string part = name.substr(start, end - start);
		if (part == "..") {
			error = "entry name with \"..\" refused";
			return false;
		}
		if (!part.empty() && part != ".")
			components.push_back(part);
		start = end + 1;
	}
	return true;
}

// Opens a directory below parent without following a symbolic link;
// creates it with mode first when create is set.
dir_fd open_below(int parent, const std::string &name, bool create, mode_t mode)
{
	if (create && mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST)
		return dir_fd();
	return dir_fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Walks to the directory that holds the last of count components.
dir_fd walk(const dir_fd &root, const std::vector<std::string> &components, size_t count, bool create,
	    mode_t mode)
{
	dir_fd current(dup(root.get()));
	for (size_t i = 0; i < count && current.valid(); ++i)
		current = open_below(current.get(), components[i], create, mode);
	return current;
}

bool write_entry_data(tar_reader &reader, int fd, std::vector<char> &buffer, std::string &error)
{
	for (;;) {
		const ptrdiff_t n = reader.read(buffer.data(), buffer.size());
		if (n == 0)
			return true;
		if (n < 0) {
			error = reader.error();
			return false;
		}
		size_t done = 0;
		while (done < static_cast<size_t>(n)) {
			const ssize_t w = write(fd, buffer.data() + done, static_cast<size_t>(n) - done);
			if (w < 0) {
				if (errno == EINTR)
					continue;
				error = std::string("write: ") + strerror(errno);
				return false;
			}
			done += static_cast<size_t>(w);
		}
	}
}

bool extract_file(const dir_fd &root, const std::vector<std::string> &components, const tar_entry &entry,
		  tar_reader &reader, std::vector<char> &buffer, std::string &error)
{
	if (components.empty()) {
		error = "entry names no file";
		return false;
	}
	const dir_fd parent = walk(root, components, components.size() - 1, false, 0);
	if (!parent.valid()) {
		error = std::string("open parent: ") + strerror(errno);
		return false;
	}
	const int fd = openat(parent.get(), components.back().c_str(),
			      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
	if (fd < 0) {
		error = std::string("open: ") + strerror(errno);
		return false;
	}
	bool ok = write_entry_data(reader, fd, buffer, error);
	if (ok && fchmod(fd, entry.mode & 0777) != 0) {
		error = std::string("chmod: ") + strerror(errno);
		ok = false;
	}
	if (close(fd) != 0 && ok) {
		error = std::string("close: ") + strerror(errno);
		ok = false;
	}
	return ok;
}

bool extract_directory(const dir_fd &root, const std::vector<std::string> &components, const tar_entry &entry,
		       std::string &error)
{
	const dir_fd made = walk(root, components, components.size(), true, entry.mode & 0777);
	if (!made.valid()) {
		error = std::string("mkdir: ") + strerror(errno);
		return false;
	}
	return true;
}

} // namespace

bool extractTarStream(const std::string &directory, byte_source &stream)
{
	std::string error;
	if (!make_directories(directory, error)) {
		vlog("%s", error.c_str());
		return false;
	}
	const dir_fd root(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!root.valid()) {
		vlog("open %s: %s", directory.c_str(), last_error_text().c_str());
		return false;
	}

	tar_reader reader(stream);
	std::vector<char> buffer(copy_buffer_size);
	tar_entry entry;
	for (;;) {
		switch (reader.next(entry)) {
		case tar_reader::status::end:
			return true;
		case tar_reader::status::failed:
			vlog("%s", reader.error().c_str());
			return false;
		case tar_reader::status::entry:
			break;
		}

		const std::string path = directory + "/" + entry.name;
		std::vector<std::string> components;
		if (!split_name(entry.name, components, error)) {
			vlog("%s: %s", path.c_str(), error.c_str());
			return false;
		}

		switch (entry.type) {
		case '0':
		case '\0':
			if (entry.type == '0' || !entry.name.ends_with("/")) {
				vlog("Untarring : %s", path.c_str());
				if (!extract_file(root, components, entry, reader, buffer, error)) {
					vlog("%s: %s", path.c_str(), error.c_str());
					return false;
				}
				break;
			}
			[[fallthrough]];
		case '5':
			vlog("Creating directory : %s", path.c_str());
			if (!extract_directory(root, components, entry, error)) {
				vlog("%s: %s", path.c_str(), error.c_str());
				return false;
			}
			break;
		default:
			vlog("Unable to untar type : %c in file %s", entry.type, path.c_str());
			break;
		}
	}
}

bool extractArchiveFile(const std::string &directory, const std::string &archive)
{
	std::string error;
	const std::unique_ptr<byte_source> source = open_archive_file(archive, error);
	if (!source) {
		vlog("%s", error.c_str());
		return false;
	}
	return extractTarStream(directory, *source);
}

bool extractTarFile(const std::string &directory, const std::string &archive)
{
	std::string error;
	if (!make_directories(directory, error)) {
		vlog("%s", error.c_str());
		return false;
	}
	const char *option = nullptr;
	if (archive.ends_with(".tar"))
		option = "-xf";
	else if (archive.ends_with(".gz") || archive.ends_with(".tgz"))
		option = "-xzf";
	else if (archive.ends_with(".bz2"))
		option = "-xjf";
	else if (archive.ends_with(".xz"))
		option = "-xJf";
	if (option == nullptr) {
		vlog("Unsupported tar archive %s", archive.c_str());
		return false;
	}
	command_options options;
	options.timeout_secs = limits().long_tool_secs;
	return shellRunCommandEx(paths().tar, "EXTRACT_UNSAFE_SYMLINKS=1", {option, archive, "-C", directory}, options)
		.success;
}

} // namespace vorn
