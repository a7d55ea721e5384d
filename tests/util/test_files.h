#pragma once

#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qarn_test {

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds.
class temp_dir {
public:
	temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
	~temp_dir();

	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// A 64 KiB tmpfs mounted on a fresh directory, for running out of space.
// Mounting needs root; mounted() tells whether it worked and why_not() why not.
class small_tmpfs {
public:
	small_tmpfs();
	// Mounted on an existing directory, which stays when it is unmounted.
	explicit small_tmpfs(const std::string &mount_point);
	small_tmpfs(const small_tmpfs &) = delete;
	small_tmpfs &operator=(const small_tmpfs &) = delete;
	~small_tmpfs();

	bool mounted() const { return mounted_; }
	const std::string &why_not() const { return why_not_; }
	const std::string &path() const { return mount_point_; }
	std::string operator/(const std::string &name) const { return mount_point_ + "/" + name; }

	// Fills the file system to the last byte with a file named "filler".
	void fill();
	// Makes the mount read-only (files in it then refuse every change).
	bool remount_read_only();

private:
	void mount_now();

	std::optional<temp_dir> own_dir_;
	std::string mount_point_;
	bool mounted_ = false;
	std::string why_not_;
};

// A test whose file system runs full; skipped where it cannot be mounted.
class full_disk_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!disk.mounted())
			GTEST_SKIP() << "needs a 64 KiB tmpfs to run out of space: " << disk.why_not();
	}

	small_tmpfs disk;
};

// The message of a failure; empty for success.
std::string message_of(const qarn::ret_t &ret);
// A JSON value in its plain text form.
std::string plain_json(json_object *value);
std::string plain_json(const qarn::json_ptr &value);

void write_raw(const std::string &path, const std::string &bytes);
std::string read_raw(const std::string &path);
bool exists(const std::string &path);

} // namespace qarn_test
