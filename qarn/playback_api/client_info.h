#pragma once

// How this device describes itself to the playback service as a playback
// client: its kind, derived from the configured device type, its name and
// its description. Written to JSON only; nothing reads it back.
// Threads: plain values; the derivation logs on the caller's thread.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace qarn {

enum class qarn_client_type : int {
	Debug = 0,
	Desktop = 1,
	Embedded = 2,
	Mobile = 3,
	Stream = 4,
	Web = 5,
};

struct qarn_client_info {
	qarn_client_type type = qarn_client_type::Desktop;
	std::string name;
	std::string description;
};

// Compared exactly; a type outside the table is Desktop, after a WARN record.
qarn_client_type qarn_client_type_from_device_type(std::string_view device_type);

// A value outside the enumeration is written as "Debug".
void to_json(nlohmann::json &out, qarn_client_type type);
void to_json(nlohmann::json &out, const qarn_client_info &info);

} // namespace qarn
