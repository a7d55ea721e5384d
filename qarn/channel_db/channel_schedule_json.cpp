// The schedule channel's views: the full and the short JSON object, and the
// table rows of the slots open at a time for the local web interface.

#include "qarn/channel_db/channel_json.h"
#include "qarn/channel_db/channel_schedule.h"
#include "qarn/collection_db/collection_interface.h"
#include "util/json.h"
#include "util/string.h"
#include "util/thread_role.h"
#include "util/time.h"

namespace qarn {

// Track totals run over distinct collection objects, not over slots, so sharing does not inflate
// them: two slots holding the same 40-track collection object give num_slots 2, num_collections 1
// and total_tracks 40.
json_ptr qarn_channel_schedule::get_json()
{
	QARN_ASSERT_APPLICATION_THREAD();
	const auto collections = distinct_collections(qarn_now(), 0);
	int32_t total = 0;
	int32_t offline = 0;
	for (const auto &c : collections) {
		total += c->get_num_tracks();
		offline += c->num_offline();
	}
	json_ptr out = json_make_object();
	json_add_string(out.get(), "name", name);
	json_add_string(out.get(), "id", id);
	json_put(out.get(), "time_last_fetched", json_new_time_utc(time_last_fetched));
	json_put(out.get(), "time_last_accessed", json_new_time_utc(time_last_accessed));
	json_add_cstr(out.get(), "type", channel_type_name(get_type()));
	json_add_string(out.get(), "image_url", image_url);
	json_ptr list(json_object_new_array());
	// json_object_array_add takes over the reference, hence release(): a json_ptr that kept it
	// would free the slot's object while the array still pointed at it.
	for (const auto &slot : slots)
		json_object_array_add(list.get(), slot->get_json().release());
	json_put(out.get(), "slots", std::move(list));
	json_add_int(out.get(), "num_slots", static_cast<int32_t>(slots.size()));
	json_add_int(out.get(), "num_collections", static_cast<int32_t>(collections.size()));
	json_add_int(out.get(), "total_tracks", total);
	json_add_int(out.get(), "total_offline_tracks", offline);
	json_put(out.get(), "channel_updated_at", json_new_time_utc(channel_updated_at));
	json_add_int(out.get(), "prefetch_slot_index", static_cast<int32_t>(prefetch_slot_index));
	return out;
}

// Counts as get_json does, but leaves out the slots and adds the duration and size of the cached
// audio.
json_ptr qarn_channel_schedule::get_summary_json()
{
	QARN_ASSERT_APPLICATION_THREAD();
	int32_t total = 0;
	int32_t offline = 0;
	duration_ns offline_duration = 0;
	uint64_t kibibytes = 0;
	for (const auto &c : distinct_collections(qarn_now(), 0)) {
		total += c->get_num_tracks();
		offline += c->num_offline();
		offline_duration += c->duration_offline();
		kibibytes += c->get_offline_tracks_kibibytes();
	}
	json_ptr out = json_make_object();
	json_add_string(out.get(), "name", name);
	json_add_string(out.get(), "id", id);
	json_add_cstr(out.get(), "type", channel_type_name(get_type()));
	json_add_string(out.get(), "image_url", image_url);
	json_add_int(out.get(), "total_tracks", total);
	json_add_int(out.get(), "total_offline_tracks", offline);
	// The cast comes before the division to keep the fraction: 1,500,000,000 ns gives 1.5.
	json_add_double(out.get(), "total_offline_duration_s", static_cast<double>(offline_duration) / NS_PER_SEC);
	json_object_object_add(out.get(), "total_offline_kibibytes",
			       json_object_new_int64(static_cast<int64_t>(kibibytes)));
	return out;
}

// Yields bare table rows, one per slot open at the given time, for a caller that supplies the
// table around them; with no slot open the string is empty.
std::string qarn_channel_schedule::get_html(time_point_ns at)
{
	QARN_ASSERT_APPLICATION_THREAD();
	// Every text here comes from the back end: escaped in the page, and in
	// the link target too; a title is isolated from the text around it.
	std::string html;
	for (auto &slot : slots) {
		if (!slot->is_active_at(at))
			continue;
		const rrule_window window = slot->get_window(at);
		html += "<tr class='active'>\n";
		html += "<td>" + html_text(format_time_in_zone(zone(), window.start)) + "</td><td>" +
			html_text(format_time_in_zone(zone(), window.end)) + "</td><td>" +
			html_text(slot->get_rrule().to_string()) + "</td><td>\n";
		html += "<ul>";
		for (int32_t i = 0; i < slot->num_collections(); ++i) {
			std::shared_ptr<qarn_collection> c;
			// A collection the slot cannot hand out is left off the list, so a row may show fewer
			// items than the slot has collections, or an empty list.
			if (!slot->try_get_collection(i, c))
				continue;
			// Percent-encoding must come before the attribute escaping. The other way round, the
			// entities written for characters such as & would themselves be percent-encoded and
			// the link would name a different id.
			html += "<li><a href=\"/collection/" + html_attr(percent_encode(c->get_id())) + ".html\">" +
				html_text(c->get_title()) + "</a></li>\n";
		}
		html += "</ul>";
		html += "</td></tr>\n";
	}
	return html;
}

} // namespace qarn
