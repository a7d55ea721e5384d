#include "util/ffl.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

#include <cstring>
#include <tuple>

namespace qarn {

const char *path_basename(const char *path) noexcept
{
	if (path == nullptr)
		return nullptr;
	const size_t length = std::strlen(path);
	// The first character is never taken as a separator.
	for (size_t i = length; i > 1; --i) {
		const char c = path[i - 1];
		if (c == '/' || c == '\\')
			return path + i;
	}
	return path;
}

std::string qarn_ffl::to_string() const
{
	if (func == nullptr || file == nullptr || line == 0)
		return {};
	if (tag != nullptr)
		return fmt::sprintf("%s %s:%d [%s]", func, path_basename(file), line, tag);
	return fmt::sprintf("%s %s:%d", func, path_basename(file), line);
}

json_ptr qarn_ffl::to_json() const
{
	json_ptr obj{json_object_new_object()};
	json_object_object_add(obj.get(), "func", json_object_new_string(func ? func : ""));
	json_object_object_add(obj.get(), "file", json_object_new_string(file ? path_basename(file) : ""));
	json_object_object_add(obj.get(), "line", json_object_new_int(line));
	if (tag != nullptr)
		json_object_object_add(obj.get(), "tag", json_object_new_string(tag));
	return obj;
}

bool operator<(const qarn_ffl &a, const qarn_ffl &b) noexcept
{
	const auto key = [](const qarn_ffl &p) {
		return std::make_tuple(reinterpret_cast<uintptr_t>(p.file),
				       reinterpret_cast<uintptr_t>(p.func), p.line,
				       reinterpret_cast<uintptr_t>(p.tag));
	};
	return key(a) < key(b);
}

} // namespace qarn
