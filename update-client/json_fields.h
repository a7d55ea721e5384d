// Reads a JSON object into a record the way the update client's files and
// replies are read: member names match field names whatever their letter
// case, unknown members are ignored, null and absent members leave the
// field alone, and a member of the wrong type is an error.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn {

using json = nlohmann::ordered_json;

// A field whose value is itself a record: reads value, or sets error.
using json_reader = std::function<bool(const json &value, std::string &error)>;

struct json_field {
	std::string_view name;
	std::variant<std::string *, int32_t *, bool *, std::vector<std::string> *, json_reader> target;
};

bool json_read_object(const json &value, std::span<const json_field> fields, std::string &error);

// The deepest nesting a text may have, a value in a container being a level
// deeper than the container ("[]" 1, "[[1]]" 3): far more than any file or
// reply the client reads, and far less than would hurt a reader.
constexpr int JSON_MAX_DEPTH = 32;

// Parses text as JSON, every text the client reads; error holds the
// parser's reason on failure; nothing throws. A text nested deeper than
// JSON_MAX_DEPTH is refused as it is read, and so are a NUL byte anywhere
// and a number beyond a double's range.
bool json_parse(std::string_view text, json &value, std::string &error);

} // namespace vorn
