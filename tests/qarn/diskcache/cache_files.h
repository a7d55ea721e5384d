#pragma once

// Scratch places for disk cache tests: a directory of their own, a small
// tmpfs where the disk must run full (mounting needs root), and the files'
// raw bytes.

#include "tests/qarn/track/record_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace qarn::test {

class scratch_dir {
public:
	scratch_dir()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "diskcache_XXXXXX").string();
		EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
		path_ = pattern;
	}
	scratch_dir(const scratch_dir &) = delete;
	scratch_dir &operator=(const scratch_dir &) = delete;
	~scratch_dir()
	{
		std::error_code ignored;
		std::filesystem::remove_all(path_, ignored);
	}

	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// A tmpfs of the given size on a scratch directory of its own.
class scratch_tmpfs {
public:
	explicit scratch_tmpfs(const std::string &size)
	{
		if (::geteuid() != 0) {
			why_not_ = "not running as root";
		} else if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
			why_not_ = std::string("mount -t tmpfs failed: ") + std::strerror(errno);
		} else {
			mounted_ = true;
		}
	}
	scratch_tmpfs(const scratch_tmpfs &) = delete;
	scratch_tmpfs &operator=(const scratch_tmpfs &) = delete;
	~scratch_tmpfs()
	{
		if (mounted_ && ::umount2(dir_.path().c_str(), 0) != 0)
			::umount2(dir_.path().c_str(), MNT_DETACH);
	}

	bool remount_read_only()
	{
		return ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
	}

	bool mounted() const { return mounted_; }
	const std::string &why_not() const { return why_not_; }
	const std::string &path() const { return dir_.path(); }

private:
	scratch_dir dir_;
	bool mounted_ = false;
	std::string why_not_;
};

inline void write_bytes(const std::string &path, const std::string &bytes)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_bytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The header bytes as the format's table lays them out, built field by
// field, not from the record type under test.
struct header_fields {
	std::string magic = "DCHE";
	int32_t version = 4123;
	int32_t resource_size = 10000;
	int32_t block_size = 4096;
	int32_t part_index = 0;
	int32_t bitrate = 2;
	int32_t resource_type = 0;
	std::string cache_key = "k7";
	std::string track_id = "track>1?";
	std::string item_id = "PART0000";
	int32_t map_size = 1;

	std::string bytes() const
	{
		std::string out = magic + le32(version) + le32(resource_size) + le32(block_size) + le32(part_index) +
				  le32(bitrate) + le32(resource_type) + text_field(cache_key, 41) +
				  text_field(track_id, 129) + text_field(item_id, 41) + std::string(1, '\0');
		if (version >= 4123)
			out += le32(map_size);
		return out;
	}
};

} // namespace qarn::test
