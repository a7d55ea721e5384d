#pragma once

// The playback orders the playback service knows, and their names on the
// wire. Reading never fails: a value that names no order is LINEAR.
// Threads: constant tables, read from any thread.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <string_view>

namespace qarn {

enum class qarn_playback_order : int32_t {
	LINEAR = 0,
	SHUFFLE = 1,
	SMART_SHUFFLE = 2,
};

struct qarn_playback_order_name {
	qarn_playback_order order;
	std::string_view name;
};

// The first entry is the default both ways.
inline constexpr std::array<qarn_playback_order_name, 3> qarn_playback_order_names{{
	{qarn_playback_order::LINEAR, "LINEAR"},
	{qarn_playback_order::SHUFFLE, "SHUFFLE"},
	{qarn_playback_order::SMART_SHUFFLE, "SMART_SHUFFLE"},
}};

std::string_view playback_order_name(qarn_playback_order order) noexcept;
qarn_playback_order playback_order_of(const nlohmann::json &value) noexcept;

void to_json(nlohmann::json &out, qarn_playback_order order);
void from_json(const nlohmann::json &in, qarn_playback_order &order);

} // namespace qarn
