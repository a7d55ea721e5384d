/*
 * Gives tests a scratch directory, a tiny file system to fill or make read-only, and helpers for
 * raw files and JSON text. Directory and mount last as long as their objects. If mounting fails,
 * construction still succeeds and why_not_ keeps the reason.
 */
#include "test_files.h"

#include <json-c/json_object.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qarn_test {

temp_dir::temp_dir()
{
	const char *base = std::getenv("TMPDIR");
	// An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so pattern then
	// holds the real name.
	std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qarn-files-XXXXXX";
	if (mkdtemp(pattern.data()) == nullptr)
		throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
	path_ = pattern;
}

temp_dir::~temp_dir()
{
	std::error_code ignored;
	// A test may leave entries it made unwritable.
	std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
				     std::filesystem::perm_options::add, ignored);
	std::filesystem::remove_all(path_, ignored);
}

// own_dir_ has to be constructed before mount_point_, which reads its path.
small_tmpfs::small_tmpfs() : own_dir_(std::in_place), mount_point_(own_dir_->path())
{
	mount_now();
}

small_tmpfs::small_tmpfs(const std::string &mount_point) : mount_point_(mount_point)
{
	mount_now();
}

void small_tmpfs::mount_now()
{
	if (geteuid() != 0) {
		why_not_ = "not running as root";
		return;
	}
	if (mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=64k") != 0) {
		why_not_ = std::string("mount -t tmpfs -o size=64k failed: ") + std::strerror(errno);
		return;
	}
	mounted_ = true;
}

// This body runs before own_dir_ is destroyed, so the directory is unmounted before its removal. A
// busy mount is detached lazily.
small_tmpfs::~small_tmpfs()
{
	if (mounted_ && umount2(mount_point_.c_str(), 0) != 0)
		umount2(mount_point_.c_str(), MNT_DETACH);
}

void small_tmpfs::fill()
{
	std::FILE *filler = std::fopen((path() + "/filler").c_str(), "wb");
	ASSERT_NE(filler, nullptr);
	// Without buffering each byte reaches the file system at once, so the loop ends when it is
	// full.
	std::setvbuf(filler, nullptr, _IONBF, 0);
	const char byte = 'f';
	while (std::fwrite(&byte, 1, 1, filler) == 1) {
	}
	std::fclose(filler);
}

bool small_tmpfs::remount_read_only()
{
	return mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k") == 0;
}

void write_raw(const std::string &path, const std::string &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << bytes;
	// Flushing here brings out write errors that the destructor of the stream would swallow.
	if (!out.flush())
		throw std::runtime_error("cannot write " + path);
}

std::string read_raw(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("cannot read " + path);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

bool exists(const std::string &path)
{
	struct stat status {};
	// lstat does not follow links, so a dangling symbolic link exists too.
	return lstat(path.c_str(), &status) == 0;
}

std::string message_of(const qarn::ret_t &ret)
{
	return ret ? ret->get_message() : std::string();
}

std::string plain_json(json_object *value)
{
	return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
}

std::string plain_json(const qarn::json_ptr &value)
{
	return plain_json(value.get());
}

} // namespace qarn_test
