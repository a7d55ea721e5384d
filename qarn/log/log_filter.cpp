#include "qarn/log/log_filter.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

namespace qarn {

log_severity log_filter_threshold(std::string_view value, std::string_view full) noexcept
{
	if (full == "true")
		return log_severity::DEBUG;
	if (value == "true")
		return log_severity::INFO;
	return log_severity_short_names().value_of(value);
}

json_ptr tag_mask_to_json(uint64_t mask)
{
	json_ptr list{json_object_new_array()};
	for (unsigned bit = 0; bit < 64; ++bit) {
		const log_tag tag = log_tag_bit(bit);
		if ((mask & tag) == 0)
			continue;
		const std::string &name = log_tags().name_of(tag);
		const std::string text = name == "unknown" ? fmt::sprintf("1 << %d", bit) : name;
		json_object_array_add(list.get(), json_object_new_string(text.c_str()));
	}
	return list;
}

} // namespace qarn
