#pragma once

// The scalar forms of the playback service's messages, read with the JSON
// library's own errors so that the first bad value names itself: a missing
// key, a wrong type, a number out of range, a time that does not read.
// Threads: none of its own; pure functions.

#include "util/clock.h"

#include "util/nlohmann_json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarn::wire {

using json = nlohmann::json;

// No list of a reply holds more: a larger one fails the read instead of
// filling the player's memory.
constexpr size_t LIST_MAX = 10000;

[[noreturn]] void type_error(const json &value, const std::string &expected);

const json &member(const json &object, const char *key);
std::string text(const json &object, const char *key);
// Any number, a fraction cut toward zero, or a boolean as 0 or 1; a number
// outside 32 bits fails.
int32_t int32(const json &value);
// Whole milliseconds (any number, not a boolean) as nanoseconds; a count
// nanoseconds cannot hold fails.
duration_ns milliseconds(const json &value);
// A length or a progress in whole milliseconds, from 0 to LENGTH_MAX_MS: a
// negative or huge one would start entries before the engine's start or at
// the end of time, so it fails the read.
constexpr int64_t LENGTH_MAX_MS = 24 * 3600 * 1000LL;
duration_ns length_milliseconds(const json &value);
// Nanoseconds as whole milliseconds, cut toward zero.
int64_t to_milliseconds(duration_ns d) noexcept;
// A UTC time text; one that does not read fails, it never reads as 0.
time_point_ns time(const json &value);
bool boolean(const json &value);
// The array itself, refused when it is no array or longer than LIST_MAX.
const json &list(const json &value);

// The key must be there; null reads as absent.
template <typename T, typename Read>
std::optional<T> optional(const json &object, const char *key, Read read)
{
	const json &value = member(object, key);
	if (value.is_null())
		return std::nullopt;
	return read(value);
}

template <typename T>
std::vector<T> list_of(const json &value)
{
	std::vector<T> out;
	for (const json &element : list(value))
		out.push_back(element.get<T>());
	return out;
}

template <typename T>
json nullable(const std::optional<T> &value)
{
	return value ? json(*value) : json(nullptr);
}

json time_text(time_point_ns t);
json optional_time_text(const std::optional<time_point_ns> &t);

} // namespace qarn::wire
