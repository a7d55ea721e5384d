#include "util/dir_walk.h"

#include "util/errno_text.h"
#include "util/file_ops.h"

#include <array>
#include <cerrno>
#include <dirent.h>
#include <memory>
#include <unistd.h>

namespace qarn {
namespace {

struct dir_closer {
	void operator()(DIR *dir) const noexcept { closedir(dir); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

bool is_dot_entry(const char *name)
{
	return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The callback's own records may be shared with its caller, so the walk
// chains copies and keeps every record of its result to itself.
[[nodiscard]] ret_t chain_callback_result(ret_t &&result, const ret_t &callback_result)
{
	return ret_chain_move(std::move(result), ret_clone(callback_result));
}

// readdir's NULL is both the end and a failure (EOVERFLOW where a 32-bit
// build lacks large-file offsets, EIO, EBADF); only errno tells them apart,
// and a failure must not read as a shorter directory.
const dirent *next_entry(DIR *dir, const std::string &directory, ret_t &result)
{
	errno = 0;
	const dirent *entry = readdir(dir);
	if (entry == nullptr && errno != 0) {
		const int err = errno;
		result = ret_chain_move(std::move(result),
					QARN_RET(FAIL_READ_FILE, "Cannot read directory '%s': %d (%s)", directory, err,
						 errno_text(err)));
	}
	return entry;
}

struct get_files_ctx {
	std::vector<std::string> *files;
	bool full_paths;

	void add(const std::string &path, const std::string &name) const
	{
		files->push_back(full_paths ? path : name);
	}
};

} // namespace

[[nodiscard]] ret_t recurse_directory_max(const std::string &directory, const recurse_callback &callback,
			    recurse_tally &tally, int depth_limit)
{
	ret_t result;
	dir_ptr dir{opendir(directory.c_str())};
	if (!dir) {
		const int err = errno;
		return QARN_RET(FAIL_OPEN_FILE, "Cannot open directory '%s': %d (%s)", directory, err,
				errno_text(err));
	}

	bool go_on = true;
	while (go_on) {
		const dirent *entry = next_entry(dir.get(), directory, result);
		if (entry == nullptr)
			break;
		if (entry->d_name[0] == '\0')
			continue;

		const std::string name = entry->d_name;
		const std::string path = directory + "/" + name;
		recurse_file_info info;
		switch (entry->d_type) {
		case DT_DIR:
			if (is_dot_entry(entry->d_name))
				continue;
			if (depth_limit <= 0) {
				// What this directory gathered is dropped: the depth error
				// stands alone for the level that met it.
				result = QARN_RET(FAIL, "Maximum recurence depth met at '%s'", path);
				go_on = false;
				continue;
			}
			info.is_dir = true;
			result = ret_chain_move(std::move(result),
						recurse_directory_max(path, callback, tally, depth_limit - 1));
			break;
		case DT_BLK:
		case DT_SOCK:
			continue;
		default:
			break;
		}

		ret_t callback_result = callback(path, name, info, &go_on);
		if (ret_has_code(callback_result, FAIL_DELETED))
			continue;
		++tally.kept;
		result = chain_callback_result(std::move(result), callback_result);
	}

	if (closedir(dir.release()) != 0) {
		const int err = errno;
		result = ret_chain_move(std::move(result),
					QARN_RET(FAIL, "Unable to close directory handle %s: errno=%d (%s)", directory,
						 err, errno_text(err)));
	}
	return result;
}

[[nodiscard]] ret_t recurse_directory(const std::string &directory, const recurse_callback &callback, recurse_tally &tally)
{
	return recurse_directory_max(directory, callback, tally, default_recurse_depth);
}

[[nodiscard]] ret_t list_directory(const std::string &directory, const list_callback &callback)
{
	ret_t result;
	dir_ptr dir{opendir(directory.c_str())};
	if (!dir) {
		const int err = errno;
		return QARN_RET(FAIL_OPEN_FILE, "Cannot open directory '%s': %d (%s)", directory, err,
				errno_text(err));
	}

	bool go_on = true;
	while (go_on) {
		const dirent *entry = next_entry(dir.get(), directory, result);
		if (entry == nullptr)
			break;
		if (entry->d_name[0] == '\0' || is_dot_entry(entry->d_name))
			continue;
		const std::string name = entry->d_name;
		result = chain_callback_result(std::move(result), callback(directory + "/" + name, name, &go_on));
	}

	if (closedir(dir.release()) != 0) {
		const int err = errno;
		result = ret_chain_move(std::move(result),
					QARN_RET(FAIL, "Unable to close directory handle %s: errno=%d (%s)", directory,
						 err, errno_text(err)));
	}
	return result;
}

[[nodiscard]] ret_t list_directory_paths(const std::string &directory, std::vector<std::string> &files, bool recursive,
			   bool full_paths)
{
	const get_files_ctx ctx{&files, full_paths};
	if (!recursive)
		return list_directory(directory, [&ctx](const std::string &path, const std::string &name, bool *) {
			ctx.add(path, name);
			return ret_t{};
		});

	recurse_tally scratch;
	return recurse_directory_max(
		directory,
		[&ctx](const std::string &path, const std::string &name, const recurse_file_info &info, bool *) {
			if (!info.is_dir)
				ctx.add(path, name);
			return ret_t{};
		},
		scratch, default_recurse_depth);
}

[[nodiscard]] ret_t rmdir_recursive(const std::string &directory)
{
	recurse_tally scratch;
	ret_t result = recurse_directory_max(
		directory,
		[](const std::string &path, const std::string &, const recurse_file_info &info, bool *) {
			// By now the walk has emptied a subdirectory; this walks it
			// once more and removes it.
			return info.is_dir ? rmdir_recursive(path) : checked_unlink(path);
		},
		scratch, default_recurse_depth);

	// A missing directory counts as removed.
	static constexpr std::array<ret_code_t, 2> ignored{FAIL_NOT_FOUND, FAIL_OPEN_FILE};
	result = ret_drop_codes(std::move(result), ignored);
	if (result)
		return result;

	errno = 0;
	if (::rmdir(directory.c_str()) != 0 && errno != ENOENT) {
		const int err = errno;
		return QARN_RET(FAIL, "Failed to remove directory '%s': errno=%d (%s)", directory, err,
				errno_text(err));
	}
	return {};
}

} // namespace qarn
