/*
 * Converts between the scheduler's play orders, their names and the stored enumeration through one
 * row table. Values come in as plain integers, so those without a row reach a fallback.
 */
#include "qarn/track/play_order.h"

#include "protos/module-data/module_data.pb.h"

#include <array>

namespace qarn {
namespace {

struct play_order_row {
	play_order_t order;
	const char *name;
	PlayOrder stored;
};

// Pairs the numberings explicitly: the scheduler's linear is 2 but is stored as 1, and a plain
// cast would store it as unknown.
constexpr std::array<play_order_row, 4> play_order_rows{{
	{play_order_t::shuffled, "shuffled", PLAY_ORDER_SHUFFLE},
	{play_order_t::linear, "linear", PLAY_ORDER_LINEAR},
	{play_order_t::smart_shuffle, "smart_shuffle", PLAY_ORDER_SMART_SHUFFLE},
	{play_order_t::unknown, "unknown", PLAY_ORDER_UNKNOWN},
}};

} // namespace

const char *play_order_name(int32_t order) noexcept
{
	for (const play_order_row &row : play_order_rows)
		if (static_cast<int32_t>(row.order) == order)
			return row.name;
	// Differs from "unknown", which is the name of -1; 1 ends here.
	return "undefined";
}

PlayOrder play_order_to_data(int32_t order) noexcept
{
	for (const play_order_row &row : play_order_rows)
		if (static_cast<int32_t>(row.order) == order)
			return row.stored;
	return PLAY_ORDER_UNKNOWN;
}

int32_t play_order_from_data(int stored) noexcept
{
	for (const play_order_row &row : play_order_rows)
		if (row.stored == stored)
			return static_cast<int32_t>(row.order);
	return static_cast<int32_t>(play_order_t::unknown);
}

} // namespace qarn
