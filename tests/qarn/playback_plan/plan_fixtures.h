#pragma once

// Plans as the tests write them: items named by letter, each a track of a
// given length, with next-index options and validity windows.

#include "qarn/playback_messages/playback_plan.h"
#include "qarn/timeline/timeline_entries.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace qarn::test {

constexpr duration_ns MIN = 60 * NS_PER_SEC;
// 2023-11-14T22:13:20Z.
constexpr time_point_ns NOW = 1700000000 * NS_PER_SEC;

struct item_spec {
	std::string id;
	std::vector<int32_t> next;
	duration_ns duration = 3 * MIN;
	std::optional<time_point_ns> valid_from = std::nullopt;
	std::optional<time_point_ns> valid_to = std::nullopt;
};

inline playback_item make_item(const item_spec &spec)
{
	playback_item item;
	item.id = spec.id;
	playable_track track;
	track.id = "track:" + spec.id;
	track.duration = spec.duration;
	item.what = track;
	for (int32_t next : spec.next)
		item.next_index_options.push_back(next_index_option{next, std::nullopt, std::nullopt});
	item.valid_from = spec.valid_from;
	item.valid_to = spec.valid_to;
	return item;
}

inline playback_plan make_plan(std::initializer_list<item_spec> items, std::optional<int32_t> current = 0,
			       int32_t version = 1)
{
	playback_plan plan;
	plan.version = version;
	plan.current_item_index = current;
	for (const item_spec &spec : items)
		plan.items.push_back(make_item(spec));
	return plan;
}

// The plan items the entries were made from, in order.
inline std::vector<std::string> item_ids(const qarn_timeline_entries &entries)
{
	std::vector<std::string> ids;
	for (const qarn_timeline_entry &entry : entries)
		ids.push_back(entry.item_id.value_or("-"));
	return ids;
}

} // namespace qarn::test
