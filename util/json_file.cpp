/*
 * Stores JSON values as records in an already open file, and loads whole files that hold one JSON
 * text. Writer and reader share one layout and one length limit: the value {"a":1} becomes the
 * length 7 and then its 7 bytes of text. A whole file is measured first, read in one go and handed
 * to the same parser as the records. Failures come back as result chains, except from
 * json_load_file, which drops them and leaves just a null value.
 */
#include "util/json_file.h"

#include "util/errno_text.h"
#include "util/file.h"
#include "util/file_ops.h"
#include "util/json.h"
#include "util/stdio_ptr.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

namespace qarn {
namespace {

// The file buffer comes from malloc, so it must go back through free and not delete.
struct block_deleter {
	void operator()(char *p) const noexcept { std::free(p); }
};

} // namespace

[[nodiscard]] ret_t write_json_to_file(qarn_file_interface &file, json_object *value)
{
	if (value == nullptr) {
		const uint32_t zero = 0;
		return file.write(&zero, sizeof zero);
	}
	size_t length = 0;
	// The text belongs to value and stays valid until value is serialized again or released, so it
	// is written before either can happen.
	const char *text = json_object_to_json_string_length(value, JSON_C_TO_STRING_PLAIN, &length);
	// Reading refuses such a record, so it would only look stored.
	if (length > max_json_record_length)
		return QARN_RET(FAIL_BAD_DATA, "Json data length invalid: %llu",
				static_cast<unsigned long long>(length));
	// The limit of 10,000,000 makes this cast, and the one to int32_t below, lossless.
	const auto n = static_cast<uint32_t>(length);
	if (ret_t ret = file.write(&n, sizeof n))
		return ret_chain_move(std::move(ret), QARN_RET(FAIL_WRITE_FILE, ""));
	if (ret_t ret = file.write(text, static_cast<int32_t>(n)))
		return ret_chain_move(std::move(ret), QARN_RET(FAIL_WRITE_FILE, ""));
	return {};
}

[[nodiscard]] ret_t read_json_from_file(qarn_file_interface &file, json_ptr &target)
{
	uint32_t n = 0;
	if (ret_t ret = file.read(&n, sizeof n))
		return ret_chain_move(std::move(ret), QARN_RET(FAIL_BAD_DATA, ""));
	// Checked before allocating, so a damaged length cannot ask for gigabytes and n + 1 cannot
	// wrap.
	if (n == 0 || n > max_json_record_length)
		return QARN_RET(FAIL_BAD_DATA, "Json data length invalid: %llu",
				static_cast<unsigned long long>(n));
	std::unique_ptr<char[]> text{new (std::nothrow) char[n + 1]};
	if (!text)
		return QARN_RET(FAIL_BAD_DATA, "Json data length too large: %llu",
				static_cast<unsigned long long>(n));
	if (ret_t ret = file.read(text.get(), static_cast<int32_t>(n)))
		return ret;
	text[n] = '\0';

	const json_ptr parsed = json_parse_string(std::string_view(text.get(), n));
	if (!target)
		target = json_make_object();
	return json_objects_merge(target.get(), parsed.get());
}

[[nodiscard]] ret_t json_object_from_file_checking(const std::string &path, json_ptr &out)
{
	out.reset();
	// Keeps the message below from showing an error left by an earlier call.
	errno = 0;
	stdio_ptr file{qarn_fopen(path.c_str(), "rb")};
	if (!file)
		return QARN_RET(FAIL_OPEN_FILE,
				"json_object_from_file_checking: error opening file '%s': '%s'\n", path,
				errno_text(errno));

	// Only a regular file has a size worth trusting: a directory or a
	// device would report none, or an absurd one.
	struct stat info {};
	if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode))
		return QARN_RET(FAIL_READ_FILE, "json_object_from_file_checking: '%s' is not a regular file",
				path);
	if (fseeko(file.get(), 0, SEEK_END) != 0)
		return QARN_RET(FAIL_READ_FILE, "json_object_from_file_checking: cannot seek in '%s': '%s'",
				path, errno_text(errno));
	const off_t end = ftello(file.get());
	// SIZE_MAX itself is refused so that size + 1 below cannot wrap to 0.
	if (end < 0 || static_cast<unsigned long long>(end) >= SIZE_MAX)
		return QARN_RET(FAIL_READ_FILE,
				"json_object_from_file_checking: cannot tell the size of '%s'", path);
	const auto size = static_cast<size_t>(end);
	std::rewind(file.get());

	// Not qarn_malloc: a file too large for memory is bad input, not a bug.
	std::unique_ptr<char, block_deleter> text{static_cast<char *>(std::malloc(size + 1))};
	if (!text)
		return QARN_RET(FAIL_READ_FILE, "json_object_from_file_checking: '%s' too large: %llu",
				path, static_cast<unsigned long long>(size));
	const size_t got = std::fread(text.get(), 1, size, file.get());
	// A file cut short after it was measured gives fewer bytes.
	if (got != size)
		return QARN_RET(FAIL_READ_FILE, "fread with actual read sz:%u different from expected:%u",
				got, size);
	text.get()[size] = '\0';

	json_ptr value = json_parse_string(std::string_view(text.get(), size));
	// An empty file ends here, and so does one holding just null, which parses to a null holder.
	if (!value)
		return QARN_RET(FAIL_PARSE_ERROR, "");
	out = std::move(value);
	return {};
}

json_ptr json_load_file(const std::string &path)
{
	json_ptr value;
	(void)json_object_from_file_checking(path, value);
	return value;
}

} // namespace qarn
