/*
 * Both directions search one constant table and fall back on its first entry, so moving that entry
 * changes what unmatched input becomes. The JSON converters only wrap the two lookups.
 */
#include "qarn/playback_messages/playback_order.h"

#include "util/nlohmann_json.h"

namespace qarn {

std::string_view playback_order_name(qarn_playback_order order) noexcept
{
	for (const qarn_playback_order_name &entry : qarn_playback_order_names)
		if (entry.order == order)
			return entry.name;
	return qarn_playback_order_names.front().name;
}

qarn_playback_order playback_order_of(const nlohmann::json &value) noexcept
{
	// The match is exact: "shuffle" in lower case or the number 1 gives LINEAR.
	if (value.is_string()) {
		const auto &text = value.get_ref<const std::string &>();
		for (const qarn_playback_order_name &entry : qarn_playback_order_names)
			if (entry.name == text)
				return entry.order;
	}
	return qarn_playback_order_names.front().order;
}

void to_json(nlohmann::json &out, qarn_playback_order order)
{
	out = playback_order_name(order);
}

void from_json(const nlohmann::json &in, qarn_playback_order &order)
{
	order = playback_order_of(in);
}

} // namespace qarn
