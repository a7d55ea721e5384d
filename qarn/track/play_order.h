#pragma once

#include <cstdint>

namespace qarn {

// The stored numbering (protos/module-data); declared in module_data.pb.h.
enum PlayOrder : int;

// The play order a track was picked under, in the scheduler's numbering. It
// differs from the stored PlayOrder (where 1 is linear and 2 unknown), so
// values cross only through the conversions below. 1 has no meaning here.
enum class play_order_t : int32_t {
	unknown = -1,
	shuffled = 0,
	linear = 2,
	smart_shuffle = 3,
};

// "shuffled", "linear", "smart_shuffle", "unknown"; "undefined" otherwise.
const char *play_order_name(int32_t order) noexcept;

// Every value without a stored counterpart (1 and -1 included) is stored as
// PLAY_ORDER_UNKNOWN, and every stored value outside the table reads as -1.
PlayOrder play_order_to_data(int32_t order) noexcept;
int32_t play_order_from_data(int stored) noexcept;

} // namespace qarn
